// The block-written gzip stream: read whole by any gzip reader, and member by member in
// parallel from the sizes its headers carry.
#include "gzip_block.h"
#include "gunzip.h"
#include "support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::gunzip;
using testing_support::TempDir;

// Samples that compress as an image run does: a smooth part with noise in the low bits.
std::string sample_bytes(std::size_t n) {
    // A fixed linear congruential generator supplies three bits of noise. The base rises by one
    // every 97 bytes and wraps at 200, so the largest byte is 206 and the same n always gives the
    // same bytes.
    std::string s(n, '\0');
    std::uint32_t r = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        r = r * 1103515245u + 12345u;
        s[i] = static_cast<char>((i / 97) % 200 + ((r >> 16) & 7));
    }
    return s;
}

// Feeds the data in slices of 777 bytes by default, which does not divide any block size tested,
// so blocks must be assembled across write calls. The sink appends to a string and never fails.
std::string compress(const std::string& data, fmri::GzipBlockSettings settings, std::size_t piece = 777) {
    std::string out;
    fmri::GzipBlockWriter w([&](const void* p, std::size_t n) {
        out.append(static_cast<const char*>(p), n);
        return true;
    }, settings);
    for (std::size_t at = 0; at < data.size(); at += piece)
        EXPECT_TRUE(w.write(data.data() + at, std::min(piece, data.size() - at)));
    // finish must succeed; if it does not, the writer's error text is printed.
    EXPECT_TRUE(w.finish()) << w.error();
    return out;
}

TEST(GzipBlockWriter, RoundTripsAtSeveralBlockSizes) {
    const std::string data = sample_bytes(300000);
    // memory defaults to 32 MiB. The cases cover threads 0 and 8, levels 0 to 12, blocks from 1000
    // bytes up to more than the whole input, and one case with a 2500-byte memory limit.
    struct Case {
        std::size_t block;
        unsigned threads;
        int level;
        std::size_t memory = 32 << 20;
    } cases[] = {{1000, 1, 2}, {4099, 3, 2}, {65536, 2, 0}, {1 << 20, 0, 1}, {100000, 2, 12},
                 {1000, 8, 1, 2500}};  // room for one block in flight: one thread
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", threads " << c.threads << ", level " << c.level);
        fmri::GzipBlockSettings s;
        s.block_bytes = c.block;
        s.threads = c.threads;
        s.level = c.level;
        s.memory_bytes = c.memory;
        const std::string gz = compress(data, s);
        TempDir dir;
        testing_support::write_file(dir / "x.gz", gz);
        // The whole output must first decompress as one ordinary gzip file.
        EXPECT_EQ(gunzip(dir / "x.gz"), data);

        // Member by member, in parallel, from the index alone.
        auto p = reinterpret_cast<const unsigned char*>(gz.data());
        auto blocks = fmri::gzip_block_index(p, gz.size());
        // One member per block, rounded up. For example, 300000 bytes at 4099 per block gives 74
        // members, the last holding 773 bytes; a 1 MiB block gives 1.
        ASSERT_EQ(blocks.size(), (data.size() + c.block - 1) / c.block);
        std::vector<std::vector<unsigned char>> parts(blocks.size());
        // ok is a vector of char rather than a vector of bool, so each slot is its own byte and
        // threads writing different slots do not share storage.
        std::vector<char> ok(blocks.size(), 0);
        std::vector<std::thread> threads;
        const std::size_t nthreads = 4;
        // Thread t takes members t, t+4, t+8 and so on. Each thread writes only its own parts[i]
        // and ok[i], so no locking is needed.
        for (std::size_t t = 0; t < nthreads; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < blocks.size(); i += nthreads)
                    ok[i] = fmri::inflate_gzip_block(p, blocks[i], parts[i]);
            });
        for (auto& t : threads) t.join();
        std::string joined;
        // Members are joined in index order, and the result must equal the input.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            ASSERT_TRUE(ok[i]) << "block " << i;
            joined.append(parts[i].begin(), parts[i].end());
        }
        EXPECT_EQ(joined, data);
    }
}

TEST(GzipBlockWriter, EmptyStreamIsOneValidMember) {
    // With no data, finish still emits one member, which gzip reads as empty and the index lists
    // as one block.
    const std::string gz = compress("", {});
    TempDir dir;
    testing_support::write_file(dir / "x.gz", gz);
    EXPECT_EQ(gunzip(dir / "x.gz"), "");
    EXPECT_EQ(fmri::gzip_block_index(reinterpret_cast<const unsigned char*>(gz.data()), gz.size()).size(), 1u);
}

TEST(GzipBlockWriter, FailuresAreReported) {
    fmri::GzipBlockSettings s;
    s.block_bytes = 100;
    // The sink fails every write with ENOSPC. The writer's error text must carry the system
    // message for that errno.
    fmri::GzipBlockWriter w([](const void*, std::size_t) {
        errno = ENOSPC;
        return false;
    }, s);
    const std::string data = sample_bytes(5000);
    bool ok = true;
    // The loop stops at the first failed write. Because of the short-circuit, finish runs only if
    // every write succeeded; the combined result must be false either way.
    for (std::size_t at = 0; at < data.size() && ok; at += 100) ok = w.write(data.data() + at, 100);
    EXPECT_FALSE(ok && w.finish());
    EXPECT_NE(w.error().find("No space left"), std::string::npos) << w.error();

    // Level 12 round-trips above, while level 13 is refused at the first write with a non-empty
    // message.
    s.level = 13;
    fmri::GzipBlockWriter bad([](const void*, std::size_t) { return true; }, s);
    EXPECT_FALSE(bad.write("x", 1));
    EXPECT_FALSE(bad.error().empty());
}

// A stream from another writer carries no sizes; a damaged member fails its check.
TEST(GzipBlockIndex, OtherStreamsAndDamage) {
    TempDir dir;
    const std::string data = sample_bytes(50000);
    // zlib's gzopen writes an ordinary gzip file at level 1. Its header carries no member sizes,
    // so the index comes back empty.
    gzFile g = gzopen((dir / "z.gz").c_str(), "wb1");
    gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
    gzclose(g);
    const std::string other = testing_support::read_file(dir / "z.gz");
    EXPECT_TRUE(fmri::gzip_block_index(reinterpret_cast<const unsigned char*>(other.data()), other.size()).empty());

    fmri::GzipBlockSettings s;
    s.block_bytes = 10000;
    std::string gz = compress(data, s);
    auto blocks = fmri::gzip_block_index(reinterpret_cast<const unsigned char*>(gz.data()), gz.size());
    // 50000 bytes at 10000 per block gives exactly 5 members.
    ASSERT_EQ(blocks.size(), 5u);
    // Flips one bit in the middle of member 2. That member must fail its check while member 1
    // still inflates.
    gz[blocks[2].offset + blocks[2].size / 2] ^= 0x20;
    std::vector<unsigned char> out;
    EXPECT_FALSE(fmri::inflate_gzip_block(reinterpret_cast<const unsigned char*>(gz.data()), blocks[2], out));
    EXPECT_TRUE(fmri::inflate_gzip_block(reinterpret_cast<const unsigned char*>(gz.data()), blocks[1], out));
    // Cutting the last byte truncates the final member, and the whole index is refused, not just
    // that member.
    EXPECT_TRUE(fmri::gzip_block_index(reinterpret_cast<const unsigned char*>(gz.data()), gz.size() - 1).empty());
}

// Little-endian 32-bit read and write, the byte order gzip uses for its header and trailer fields.
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Members whose stated sizes say something else than their deflate data: the size of the
// next member added to one (which then hides it), or bytes put before one's trailer. Only a
// reader that consumes each member whole reads these as gzip does: the first as both
// members' data, the second as damage.
TEST(GzipBlockIndex, StatedSizeMustEndTheDeflateData) {
    // All three members hold identical bytes, so whichever member index[1] names, its output must
    // equal block.
    const std::string block = sample_bytes(10000);
    fmri::GzipBlockSettings s;
    s.block_bytes = block.size();
    const std::string gz = compress(block + block + block, s);
    auto at = [](const std::string& g) { return reinterpret_cast<const unsigned char*>(g.data()); };
    const auto blocks = fmri::gzip_block_index(at(gz), gz.size());
    ASSERT_EQ(blocks.size(), 3u);
    struct Case {
        const char* name;
        std::string stream;
    } cases[] = {{"a member hidden in the one before", gz}, {"padding before a trailer", gz}};
    // Adds member 1's size to the stated size at byte 16 of member 0's header, so the index takes
    // member 0 to span member 1 as well.
    put32(cases[0].stream, blocks[0].offset + 16, get32(gz, blocks[0].offset + 16) + blocks[1].size);
    // Inserts four zero bytes just before member 0's 8-byte trailer, then grows its stated size by
    // 4. The sizes still chain, but the deflate data no longer ends where the trailer begins.
    cases[1].stream.insert(blocks[0].offset + blocks[0].size - 8, 4, '\0');
    put32(cases[1].stream, blocks[0].offset + 16, get32(gz, blocks[0].offset + 16) + 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = fmri::gzip_block_index(at(c.stream), c.stream.size());
        // The index still yields at least two members, so the refusal must come from inflating,
        // not from indexing.
        ASSERT_GE(index.size(), 2u);
        std::vector<unsigned char> out;
        fmri::GzipBlockInflater inflater;
        // Both the free function and a reusable inflater must refuse member 0. The same inflater
        // must then still decode member 1, leaving out with exactly one block's bytes.
        EXPECT_FALSE(fmri::inflate_gzip_block(at(c.stream), index[0], out));
        EXPECT_FALSE(inflater.inflate(at(c.stream), index[0], out));
        EXPECT_TRUE(inflater.inflate(at(c.stream), index[1], out));
        EXPECT_EQ(std::string(out.begin(), out.end()), block);
    }
}

}  // namespace
