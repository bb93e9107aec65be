// A gzip stream written as independently compressed blocks: each block is a complete gzip
// member, so every gzip reader reads the whole stream, while a reader that knows the layout
// can find each member from the size its header carries and inflate the members in
// parallel. Blocks are compressed on worker threads (one per core the process may run on,
// as many as the memory allowed for blocks in flight holds) while the caller produces the
// next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libdeflate_decompressor;

namespace fmri {

// The extra-field subfield that carries a member's total size in bytes (header, deflate
// data and trailer), little-endian in four bytes.
inline constexpr unsigned char gzip_block_id1 = 'F', gzip_block_id2 = 'B';

struct GzipBlockSettings {
    // libdeflate's levels, 0 (stored) to 12. Level 1, the fastest that compresses: on a
    // 934 MB int16 run its file was 0.8 % larger than zlib's level 1 (level 2: 2.4 %
    // smaller, at 1.5 times the CPU time).
    int level = 1;
    // Uncompressed bytes per member: large enough that the per-member restart costs well
    // under 1 % of the ratio, small enough that a block per core stays far below the
    // memory the programs allow themselves.
    std::size_t block_bytes = 1 << 20;
    // 0: one per core the process may run on.
    unsigned threads = 0;
    // Blocks waiting or being compressed hold about twice their size each; their number,
    // and so the threads used, is capped to keep them within this.
    std::size_t memory_bytes = 32 << 20;
};

// Cores this process may run on (sched_getaffinity), at least 1.
unsigned available_cores();

class GzipBlockWriter {
public:
    // Compressed members go to `sink` in order; a false return from it is a failed write
    // (errno then set), reported by write() and finish().
    using Sink = std::function<bool(const void*, std::size_t)>;
    explicit GzipBlockWriter(Sink sink, GzipBlockSettings settings = {});
    ~GzipBlockWriter();
    GzipBlockWriter(const GzipBlockWriter&) = delete;
    GzipBlockWriter& operator=(const GzipBlockWriter&) = delete;

    // False after the first failure, and on every later call; error() says what failed.
    bool write(const void* data, std::size_t n);
    // Compresses what is left and hands every member to the sink. A stream given no bytes
    // at all is one empty member, still a valid gzip file.
    bool finish();
    const std::string& error() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// One member of a block-written stream, as found from the sizes its headers carry.
struct GzipBlock {
    std::size_t offset = 0;  // of the member in the stream
    std::size_t size = 0;    // of the whole member
    std::uint32_t crc = 0;   // of its uncompressed bytes, from its trailer
    std::uint32_t uncompressed = 0;
};

// The members of a stream written by GzipBlockWriter; empty when any member does not carry
// its size (a stream from another writer) or the sizes do not tile the stream exactly.
std::vector<GzipBlock> gzip_block_index(const unsigned char* stream, std::size_t n);

// Inflates one member whole into `out` (sized from its trailer), checking its CRC and
// length; false when the member is damaged or is not one member alone: its deflate data
// must end exactly where its stated size puts the trailer, as a gzip reader that knows
// nothing of the sizes would find it.
bool inflate_gzip_block(const unsigned char* stream, const GzipBlock& block, std::vector<unsigned char>& out);

// The same for many members in turn, with one decompressor: setting one up costs more than
// inflating a small member.
class GzipBlockInflater {
public:
    GzipBlockInflater();
    ~GzipBlockInflater();
    GzipBlockInflater(const GzipBlockInflater&) = delete;
    GzipBlockInflater& operator=(const GzipBlockInflater&) = delete;
    bool inflate(const unsigned char* stream, const GzipBlock& block, std::vector<unsigned char>& out);

private:
    libdeflate_decompressor* d_;
};

}  // namespace fmri
