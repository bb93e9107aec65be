#include "gzip_block.h"

#include <libdeflate.h>
#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace fmri {

namespace {

constexpr std::size_t member_header_bytes = 20;  // 10 fixed, XLEN, the 8-byte subfield
constexpr std::size_t member_trailer_bytes = 8;  // CRC-32, length mod 2^32

// Little-endian, the order gzip uses for every multi-byte field.
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get32(const unsigned char* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// One block: in holds the uncompressed bytes and out the finished member. done and failed are
// written under the state mutex and read by drain.
struct Job {
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    bool done = false;
    bool failed = false;
};

// One complete member holding `in`; false when it cannot be held (a block whose compressed
// size does not fit the four bytes of its size field).
bool compress_member(libdeflate_compressor* c, Job& job) {
    const std::size_t bound = libdeflate_deflate_compress_bound(c, job.in.size());
    // Sized for the worst case so compression cannot run out of room, then trimmed to the real
    // size at the end.
    job.out.resize(member_header_bytes + bound + member_trailer_bytes);
    unsigned char* h = job.out.data();
    // The first sixteen header bytes never vary. The last four of the twenty, the member's total
    // size, are written only after compression.
    const unsigned char fixed[16] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 3, 8, 0, gzip_block_id1, gzip_block_id2, 4, 0};
    std::memcpy(h, fixed, sizeof fixed);
    std::size_t n = libdeflate_deflate_compress(c, job.in.data(), job.in.size(), h + member_header_bytes, bound);
    // libdeflate returns 0 when the output does not fit the bound it was given.
    if (n == 0) return false;
    const std::size_t total = member_header_bytes + n + member_trailer_bytes;
    if (total > UINT32_MAX) return false;
    put32(h + 16, static_cast<std::uint32_t>(total));
    unsigned char* t = h + member_header_bytes + n;
    put32(t, libdeflate_crc32(0, job.in.data(), job.in.size()));
    put32(t + 4, static_cast<std::uint32_t>(job.in.size()));
    job.out.resize(total);
    return true;
}

}  // namespace

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the affinity mask cannot be read, one core is assumed.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Shared by the caller's thread and the workers. The queues, stopping and each job's flags are
// guarded by m; current, error and finished are touched only by the caller.
struct GzipBlockWriter::State {
    Sink sink;
    GzipBlockSettings settings;
    std::vector<unsigned char> current;
    std::string error;
    bool finished = false;
    // The most jobs drain leaves pending: memory_bytes over twice block_bytes, at least 1.
    std::size_t max_pending = 1;

    std::mutex m;
    std::condition_variable work, done;
    std::deque<std::shared_ptr<Job>> pending;  // in stream order, handed to the sink from the front
    std::deque<std::shared_ptr<Job>> todo;     // not yet taken by a worker
    bool stopping = false;
    std::vector<std::thread> workers;

    void worker() {
        // Each worker owns its compressor. A null one, such as from a level libdeflate rejects,
        // makes every job it takes fail, but the worker keeps running.
        libdeflate_compressor* c = libdeflate_alloc_compressor(settings.level);
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m);
                work.wait(lock, [&] { return stopping || !todo.empty(); });
                if (todo.empty()) break;
                job = todo.front();
                todo.pop_front();
            }
            bool ok = c && compress_member(c, *job);
            // The input is freed as soon as it is compressed, so a job waiting in pending holds
            // only its output.
            job->in = {};
            {
                std::lock_guard lock(m);
                job->done = true;
                job->failed = !ok;
            }
            done.notify_all();
        }
        libdeflate_free_compressor(c);
    }

    // Hands finished members to the sink from the front while more than `keep` are queued.
    bool drain(std::size_t keep) {
        for (;;) {
            std::shared_ptr<Job> front;
            {
                std::unique_lock lock(m);
                if (pending.size() <= keep) return true;
                front = pending.front();
                // Only the front job is waited for, so members reach the sink in stream order even
                // when later ones finish first.
                done.wait(lock, [&] { return front->done; });
                pending.pop_front();
            }
            // Once an error is recorded, finished members are still taken off the queue but are
            // not written.
            if (!error.empty()) continue;
            if (front->failed) {
                error = "cannot compress a block";
                continue;
            }
            // A failing sink that left errno at 0 is reported as EIO.
            if (!sink(front->out.data(), front->out.size()))
                error = std::string("cannot write: ") + std::strerror(errno ? errno : EIO);
        }
    }

    void submit() {
        auto job = std::make_shared<Job>();
        // The swap moves the bytes without copying and leaves current empty; the reserve below
        // restores its capacity.
        job->in.swap(current);
        {
            std::lock_guard lock(m);
            pending.push_back(job);
            // The same job goes on both queues. Workers may finish jobs in any order, while
            // pending keeps the order for the sink.
            todo.push_back(job);
        }
        work.notify_one();
        current.reserve(settings.block_bytes);
    }

    void stop() {
        {
            std::lock_guard lock(m);
            stopping = true;
            // Queued jobs are dropped uncompressed. finish therefore drains everything before
            // calling stop; the destructor alone discards unfinished work.
            todo.clear();
        }
        work.notify_all();
        for (auto& t : workers) t.join();
        workers.clear();
    }
};

GzipBlockWriter::GzipBlockWriter(Sink sink, GzipBlockSettings settings) : s_(std::make_unique<State>()) {
    s_->sink = std::move(sink);
    // A block size of 0 would make write take nothing forever and divide by zero below, so it
    // becomes 1.
    if (settings.block_bytes == 0) settings.block_bytes = 1;
    if (settings.threads == 0) settings.threads = available_cores();
    // With the defaults, 32 MiB over twice 1 MiB allows 16 jobs, and the thread count is capped at
    // 16.
    const std::size_t most = std::max<std::size_t>(1, settings.memory_bytes / (2 * settings.block_bytes));
    s_->max_pending = most;
    settings.threads = static_cast<unsigned>(std::min<std::size_t>(settings.threads, most));
    s_->settings = settings;
    // A bad level is recorded at once, and write and finish then report it.
    if (settings.level < 0 || settings.level > 12) s_->error = "compression level outside 0 to 12";
    s_->current.reserve(settings.block_bytes);
    // Workers hold a raw State pointer. This is sound because the destructor joins them through
    // stop before s_ is freed.
    for (unsigned i = 0; i < settings.threads; ++i) s_->workers.emplace_back([st = s_.get()] { st->worker(); });
}

GzipBlockWriter::~GzipBlockWriter() { s_->stop(); }

const std::string& GzipBlockWriter::error() const { return s_->error; }

bool GzipBlockWriter::write(const void* data, std::size_t n) {
    State& s = *s_;
    if (s.finished || !s.error.empty()) return false;
    auto p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        // Fills current only up to block_bytes, so a large write is split into several blocks,
        // each submitted as soon as it is full.
        std::size_t take = std::min(n, s.settings.block_bytes - s.current.size());
        s.current.insert(s.current.end(), p, p + take);
        p += take;
        n -= take;
        if (s.current.size() == s.settings.block_bytes) {
            s.submit();
            // One block compressing per worker and one waiting for each: the producer
            // never waits on a core that could be busy, and memory stays a few blocks.
            if (!s.drain(std::min(2 * s.workers.size(), s.max_pending))) return false;
            if (!s.error.empty()) return false;
        }
    }
    return true;
}

bool GzipBlockWriter::finish() {
    State& s = *s_;
    // A second call changes nothing and repeats the first answer.
    if (s.finished) return s.error.empty();
    s.finished = true;
    // Write's drain keeps at least one job pending, so an empty current and an empty pending
    // together mean no block was ever submitted. One empty member then keeps the output valid
    // gzip.
    if (s.error.empty() && (!s.current.empty() || s.pending.empty())) s.submit();
    s.drain(0);
    s.stop();
    return s.error.empty();
}

std::vector<GzipBlock> gzip_block_index(const unsigned char* stream, std::size_t n) {
    std::vector<GzipBlock> blocks;
    std::size_t at = 0;
    while (at < n) {
        const unsigned char* h = stream + at;
        // Every member must carry this writer's fixed header. One that does not, or a tail too
        // short for a header and trailer, discards the whole index.
        if (n - at < member_header_bytes + member_trailer_bytes || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 ||
            h[3] != 4 || h[10] != 8 || h[11] != 0 || h[12] != gzip_block_id1 || h[13] != gzip_block_id2 ||
            h[14] != 4 || h[15] != 0)
            return {};
        GzipBlock b;
        b.offset = at;
        b.size = get32(h + 16);
        // A size below header plus trailer, or one past the end, means the sizes do not tile the
        // stream. With n 100 and a first size of 60, the remaining 40 bytes must form a valid
        // member themselves.
        if (b.size < member_header_bytes + member_trailer_bytes || b.size > n - at) return {};
        // CRC and length come from the last eight bytes before the stated end, without inflating
        // anything.
        b.crc = get32(h + b.size - 8);
        b.uncompressed = get32(h + b.size - 4);
        blocks.push_back(b);
        at += b.size;
    }
    return blocks;
}

GzipBlockInflater::GzipBlockInflater() : d_(libdeflate_alloc_decompressor()) {}

GzipBlockInflater::~GzipBlockInflater() { libdeflate_free_decompressor(d_); }

bool GzipBlockInflater::inflate(const unsigned char* stream, const GzipBlock& block, std::vector<unsigned char>& out) {
    if (!d_ || block.size < member_header_bytes + member_trailer_bytes) return false;
    // out gets exactly the trailer's length, so data that inflates larger fails instead of growing
    // it.
    out.resize(block.uncompressed);
    const std::size_t deflated = block.size - member_header_bytes - member_trailer_bytes;
    std::size_t used = 0, got = 0;
    const auto r = libdeflate_deflate_decompress_ex(d_, stream + block.offset + member_header_bytes, deflated,
                                                    out.data(), out.size(), &used, &got);
    // Bytes between the end of the deflate data and the stated trailer would be read by
    // gzip as the trailer (failing) or as further members (data this member never shows).
    return r == LIBDEFLATE_SUCCESS && used == deflated && got == block.uncompressed &&
           libdeflate_crc32(0, out.data(), out.size()) == block.crc;
}

bool inflate_gzip_block(const unsigned char* stream, const GzipBlock& block, std::vector<unsigned char>& out) {
    // Allocates a decompressor per call; GzipBlockInflater reuses one across members.
    GzipBlockInflater inflater;
    return inflater.inflate(stream, block, out);
}

}  // namespace fmri
