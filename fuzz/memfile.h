// Inputs for harnesses whose readers take a file name: an in-memory file, rewritten for
// each input, reached through a link whose name ends as the reader requires. Nothing is
// written to disk, so a run of millions of inputs costs no more than the reading.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

namespace fuzz_support {

class MemoryFile {
public:
    explicit MemoryFile(const std::string& name) {
        char dir[] = "/tmp/fmri-fuzz-XXXXXX";
        fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0 || !mkdtemp(dir)) std::abort();
        dir_ = dir;
        path_ = dir_ + "/" + name;
        if (symlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), path_.c_str()) != 0) std::abort();
    }
    ~MemoryFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return path_; }

    void set(const void* data, std::size_t n) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t done = 0; done < n;) {
            const ssize_t k = pwrite(fd_, p + done, n - done, static_cast<off_t>(done));
            if (k <= 0) std::abort();
            done += static_cast<std::size_t>(k);
        }
    }
    void set(const std::vector<unsigned char>& bytes) { set(bytes.data(), bytes.size()); }

private:
    int fd_ = -1;
    std::string dir_, path_;
};

namespace detail {

// The smallest window and state zlib offers: each input makes a compressor of its own, and
// a large one would cost more than the reading under test.
inline std::vector<unsigned char> deflate(const std::uint8_t* data, std::size_t n, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 1, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(n)) + 32);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (::deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline void put32(std::vector<unsigned char>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(x >> (8 * i));
}

}  // namespace detail

// The bytes as one gzip member, as any gzip writer would make them.
inline std::vector<unsigned char> gzip(const std::uint8_t* data, std::size_t n) {
    return detail::deflate(data, n, 9 + 16);
}

// The bytes as the suite's block writer lays them out (common/gzip_block.h): a member per
// `block` bytes, each carrying its whole size in the FB extra field. Made here, on this
// thread, so that a fixed-seed pass gives the same inputs every time.
inline std::vector<unsigned char> gzip_blocks(const std::uint8_t* data, std::size_t n, std::size_t block) {
    std::vector<unsigned char> out;
    std::size_t at = 0;
    do {
        const std::size_t k = std::min(block, n - at);
        const std::vector<unsigned char> body = detail::deflate(data + at, k, -9);
        const std::size_t start = out.size();
        const unsigned char head[20] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 3, 8, 0, 'F', 'B', 4, 0, 0, 0, 0, 0};
        out.insert(out.end(), head, head + sizeof head);
        out.insert(out.end(), body.begin(), body.end());
        out.resize(out.size() + 8);
        detail::put32(out, start + 16, static_cast<std::uint32_t>(out.size() - start));
        detail::put32(out, out.size() - 8, static_cast<std::uint32_t>(crc32(0, data + at, static_cast<uInt>(k))));
        detail::put32(out, out.size() - 4, static_cast<std::uint32_t>(k));
        at += k;
    } while (at < n);
    return out;
}

}  // namespace fuzz_support
