#include "constant_gzip.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <zlib.h>

namespace fmri {

namespace {

static_assert(sizeof(z_off_t) >= 8, "run lengths past 2 GiB need a 64-bit z_off_t");

constexpr std::size_t out_piece = 1 << 16;

unsigned reversed(unsigned code, int bits) {
    unsigned r = 0;
    for (int i = 0; i < bits; ++i) r |= ((code >> i) & 1u) << (bits - 1 - i);
    return r;
}

// Deflate's bits go least significant first, Huffman codes most significant bit first:
// codes are stored already reversed.
class BitOut {
public:
    explicit BitOut(const ConstantGzipSink& sink) : sink_(sink) { buf_.reserve(out_piece); }

    void put(std::uint64_t bits, int n) {
        acc_ |= bits << fill_;
        fill_ += n;
        if (fill_ >= 32) {
            for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>(acc_ >> (8 * i)));
            acc_ >>= 32;
            fill_ -= 32;
        }
    }
    void align() {
        while (fill_ > 0) {
            byte(static_cast<unsigned char>(acc_));
            acc_ >>= 8;
            fill_ = fill_ > 8 ? fill_ - 8 : 0;
        }
        acc_ = 0;
    }
    // Whole bytes; only after align().
    void bytes(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) byte(p[i]);
    }
    void le32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>(v >> (8 * i)));
    }
    bool flush() {
        if (ok_ && !buf_.empty()) ok_ = sink_(buf_.data(), buf_.size());
        buf_.clear();
        return ok_;
    }
    bool ok() const { return ok_; }

private:
    void byte(unsigned char b) {
        buf_.push_back(b);
        if (buf_.size() == out_piece) flush();
    }
    const ConstantGzipSink& sink_;
    std::vector<unsigned char> buf_;
    std::uint64_t acc_ = 0;
    int fill_ = 0;
    bool ok_ = true;
};

struct Code {
    unsigned bits = 0;  // reversed
    int length = 0;
};

// The fixed Huffman code of a literal/length symbol.
Code fixed_code(unsigned sym) {
    if (sym < 144) return {reversed(0x30 + sym, 8), 8};
    if (sym < 256) return {reversed(0x190 + sym - 144, 9), 9};
    if (sym < 280) return {reversed(sym - 256, 7), 7};
    return {reversed(0xC0 + sym - 280, 8), 8};
}

constexpr unsigned length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// The four bytes before are the value itself: distance 4 is distance code 3, no extra bits.
const unsigned dist4_bits = reversed(3, 5);

void literal(BitOut& out, unsigned char b) {
    const Code c = fixed_code(b);
    out.put(c.bits, c.length);
}

void match_dist4(BitOut& out, unsigned length) {
    int i = 28;
    while (length_base[i] > length) --i;
    const Code c = fixed_code(257 + static_cast<unsigned>(i));
    out.put(c.bits, c.length);
    if (length_extra[i] > 0) out.put(length - length_base[i], length_extra[i]);
    out.put(dist4_bits, 5);
}

// CRC-32 of a value repeated `count` times. For a fixed count the CRC is affine in the
// value's 32 bits, so each count met is worked out once, from 33 doublings, and every run
// of that count then costs at most 32 XORs and one combine.
class RunCrc {
public:
    std::uint32_t append(std::uint32_t crc, const Pattern4& p, std::uint64_t count) {
        const Entry& e = entry(count);
        std::uint32_t run = e.zero;
        for (int i = 0; i < 32; ++i)
            if ((p[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1u) run ^= e.bit[static_cast<std::size_t>(i)];
        return static_cast<std::uint32_t>(crc32_combine_op(crc, run, e.shift));
    }

private:
    struct Entry {
        std::uint32_t zero = 0;
        std::array<std::uint32_t, 32> bit{};  // each bit's part alone
        uLong shift = 0;                      // crc32_combine's operator for the run's length
    };

    static std::uint32_t repeated(const Pattern4& p, std::uint64_t count) {
        uLong doubled = crc32(0, p.data(), 4);  // of 2^k copies
        uLong crc = 0;
        bool any = false;
        for (std::uint64_t k = 0, len = 4; count; ++k, len *= 2, count >>= 1) {
            if (count & 1) {
                crc = any ? crc32_combine(crc, doubled, static_cast<z_off_t>(len)) : doubled;
                any = true;
            }
            if (count > 1) doubled = crc32_combine(doubled, doubled, static_cast<z_off_t>(len));
        }
        return static_cast<std::uint32_t>(crc);
    }

    const Entry& entry(std::uint64_t count) {
        auto [it, fresh] = cache_.try_emplace(count);
        if (fresh) {
            Entry& e = it->second;
            e.zero = repeated(Pattern4{}, count);
            for (std::size_t i = 0; i < 32; ++i) {
                Pattern4 p{};
                p[i / 8] = static_cast<unsigned char>(1u << (i % 8));
                e.bit[i] = repeated(p, count) ^ e.zero;
            }
            e.shift = crc32_combine_gen(static_cast<z_off_t>(4 * count));
        }
        return it->second;
    }

    std::map<std::uint64_t, Entry> cache_;
};

// One run, in the fixed-Huffman block: the value as literals, copies of 258 bytes from 4
// back, a last shorter copy, or the last one or two bytes as literals (a copy is at least 3).
void code_run(BitOut& out, const Pattern4& p, std::uint64_t count) {
    for (unsigned char b : p) literal(out, b);
    const std::uint64_t rest = 4 * count - 4;
    const Code max_len = fixed_code(285);
    const std::uint64_t max_match = max_len.bits | (static_cast<std::uint64_t>(dist4_bits) << max_len.length);
    const int max_match_bits = max_len.length + 5;
    for (std::uint64_t n = rest / 258; n > 0; --n) out.put(max_match, max_match_bits);
    const auto tail = static_cast<unsigned>(rest % 258);
    if (tail >= 3)
        match_dist4(out, tail);
    else
        for (unsigned j = 0; j < tail; ++j) literal(out, p[(4 - tail + j) % 4]);
}

}  // namespace

bool write_constant_gzip(const ConstantGzipSink& sink, std::span<const unsigned char> header,
                         std::span<const Pattern4> planes, std::uint64_t plane_values) {
    BitOut out(sink);
    // No name, no time stamp (the same input gives the same bytes), OS Unix.
    static constexpr unsigned char gzip_head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    out.bytes(gzip_head, sizeof gzip_head);

    // The header as stored blocks, none of them the last.
    for (std::size_t at = 0; at < header.size();) {
        const std::size_t n = std::min<std::size_t>(header.size() - at, 0xffff);
        out.put(0, 3);
        out.align();
        const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                      static_cast<unsigned char>(~n), static_cast<unsigned char>(~n >> 8)};
        out.bytes(len, 4);
        out.bytes(header.data() + at, n);
        at += n;
    }
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, header.data(), static_cast<uInt>(header.size())));
    std::uint64_t total = header.size();

    // Every run in one final fixed-Huffman block; equal neighbours are one run, as a copy
    // may reach back across the planes.
    out.put(1 | (1 << 1), 3);
    RunCrc run_crc;
    for (std::size_t i = 0; i < planes.size();) {
        std::size_t j = i + 1;
        while (j < planes.size() && planes[j] == planes[i]) ++j;
        const std::uint64_t count = plane_values * (j - i);
        code_run(out, planes[i], count);
        crc = run_crc.append(crc, planes[i], count);
        total += 4 * count;
        i = j;
        if (!out.ok()) return false;
    }
    const Code eob = fixed_code(256);
    out.put(eob.bits, eob.length);
    out.align();
    out.le32(crc);
    out.le32(static_cast<std::uint32_t>(total));  // the length modulo 2^32, as gzip keeps it
    return out.flush();
}

}  // namespace fmri
