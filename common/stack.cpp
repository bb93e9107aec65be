#include "stack.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "run.h"

namespace fmri {

bool must_swap(SwapRule rule, bool bigin) {
    switch (rule) {
    case SwapRule::when_order_differs: return bigin != host_big_endian;
    case SwapRule::little_host_and_bigin: return !host_big_endian && bigin;
    case SwapRule::big_host_only: return host_big_endian;
    }
    return false;
}

void swabs(void* buf, std::size_t nbytes) {
    auto* b = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i + 1 < nbytes; i += 2) std::swap(b[i], b[i + 1]);
}

std::string image_name(const std::string& base, std::int64_t k) {
    char num[32];
    std::snprintf(num, sizeof num, ".%03" PRId64, k + 1);
    return base + num;
}

Geometry make_geometry(int npix) {
    Geometry g;
    g.npix = npix;
    g.npts = static_cast<std::int64_t>(npix) * npix;
    g.nbpi = 2 * g.npts;
    return g;
}

std::int64_t image_offset(const Geometry& g, std::int64_t k) {
    if (k < 0 || g.nbpi <= 0 || k > INT64_MAX / g.nbpi) return -1;
    return k * g.nbpi;
}

void TransferLog::file_failed(const std::string& name) {
    for (const auto& f : failed_files)
        if (f == name) return;
    failed_files.push_back(name);
}

int finish_status(const TransferLog& log) {
    if (log.clean()) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "Run incomplete: %" PRId64 " image(s) could not be read, %" PRId64
                         " image(s) could not be written",
                 log.failed_reads, log.failed_writes);
    for (const auto& f : log.failed_files) std::fprintf(stderr, "; writes to %s failed", f.c_str());
    std::fprintf(stderr, "\n");
    return 1;
}

StackReader::StackReader(std::string base, Geometry g, ReadStyle style, TransferLog& log)
    : base_(std::move(base)), g_(g), style_(style), log_(log) {
    if (style_.layout == Layout::onefile) {
        fin_ = FileHandle::open_read(base_);
        if (!fin_.is_open()) fatal("Can't open input file %s!\n", base_.c_str());
    }
}

void StackReader::read(std::int64_t k, sample_t* buf) {
    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    bool short_read;
    if (style_.layout == Layout::onefile) {
        const std::int64_t offset = image_offset(g_, k);
        if (offset < 0) fatal("Can't seek image %" PRId64 "!\n", k);
        short_read = fin_.read_at(buf, nbytes, offset) < nbytes;
        if (short_read) {
            std::fprintf(stderr, "Can't read image %" PRId64 "!\n", k + 1);
        }
    } else {
        std::string name = image_name(base_, k);
        std::printf(style_.progress_newline ? "file: %s \n" : "file: %s   ", name.c_str());
        FileHandle f = FileHandle::open_read(name);
        if (!f.is_open()) fatal("Can't open image_file %s!\n", name.c_str());
        short_read = f.read_at(buf, nbytes, 0) < nbytes;
        if (short_read) std::fprintf(stderr, "Can't read image_file1\n");
    }
    if (short_read) {
        if (style_.on_short == OnShortTransfer::end_run) end_run(1);
        ++log_.failed_reads;
    }
    if (must_swap(style_.swap, style_.bigin)) swabs(buf, nbytes);
}

StackWriter::StackWriter(std::string base, Geometry g, WriteStyle style, TransferLog& log)
    : base_(std::move(base)), g_(g), style_(style), log_(log) {
    if (style_.layout == Layout::onefile) {
        fout_ = FileHandle::create(base_);
        if (!fout_.is_open()) fatal("Can't open output file %s!\n", base_.c_str());
    }
}

void StackWriter::write_failed(const char* message, const std::string& file, int err) {
    std::fputs(message, stderr);
    if (style_.on_short == OnShortTransfer::end_run) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), std::strerror(err ? err : EIO));
        end_run(1);
    }
    ++log_.failed_writes;
}

void StackWriter::write(std::int64_t k, const sample_t* buf) {
    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    char message[64];
    if (style_.layout == Layout::onefile) {
        // pwrite hands every image to the system at once, so a full disk shows up as this
        // image's failed write rather than as a later, unrelated error.
        const std::int64_t offset = image_offset(g_, k);
        if (offset < 0) {
            std::fprintf(stderr, "Can't seek output image %" PRId64 "!\n", k);
            if (style_.darn_it) print_system_error("darn it", EOVERFLOW);
            end_run(1);
        }
        errno = 0;
        if (fout_.write_at(buf, nbytes, offset) < nbytes) {
            std::snprintf(message, sizeof message, "Can't write image %" PRId64 "\n", k + 1);
            write_failed(message, base_, errno);
        }
        return;
    }
    std::string name = image_name(base_, k);
    std::printf("write: %s \n", name.c_str());
    FileHandle f = FileHandle::create(name);
    if (!f.is_open()) fatal("Can't open image_file %s!\n", name.c_str());
    errno = 0;
    bool ok = f.write_at(buf, nbytes, 0) == nbytes;
    int err = errno;
    if (!f.close() && ok) ok = false, err = errno;
    if (!ok) write_failed("Can't write image_file\n", name, err);
}

void StackWriter::finish() {
    if (!fout_.is_open()) return;
    errno = 0;
    if (!fout_.close()) {
        int err = errno;
        std::fprintf(stderr, "Can't close output file %s: %s\n", base_.c_str(), std::strerror(err));
        if (style_.on_short == OnShortTransfer::end_run) end_run(1);
        ++log_.failed_writes;
    }
}

}  // namespace fmri
