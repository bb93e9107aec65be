/*
 * Implements the stack helpers: deciding whether samples need their bytes swapped, swapping 16-bit
 * samples in place, naming per-image files, sizing square images, finding an image's byte offset
 * in a onefile, and turning a run's counted failures into its final message and exit status.
 */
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
    // An odd last byte is left in place, since i + 1 < nbytes ends the loop before it.
    for (std::size_t i = 0; i + 1 < nbytes; i += 2) std::swap(b[i], b[i + 1]);
}

std::string image_name(const std::string& base, std::int64_t k) {
    char num[32];
    // %03 only pads: k = 0 gives base.001, k = 998 gives base.999, k = 999 gives base.1000.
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
    // Comparing k with INT64_MAX / nbpi before multiplying keeps k * nbpi from overflowing; with
    // nbpi 8192, any k above 2^50 - 1 gives -1.
    if (k < 0 || g.nbpi <= 0 || k > INT64_MAX / g.nbpi) return -1;
    return k * g.nbpi;
}

void TransferLog::file_failed(const std::string& name) {
    // A side file is listed once, however many of its writes fail.
    for (const auto& f : failed_files)
        if (f == name) return;
    failed_files.push_back(name);
}

int finish_status(const TransferLog& log) {
    if (log.clean()) return 0;
    // Standard output is flushed first so that lines already printed there come out before the
    // summary.
    std::fflush(stdout);
    std::fprintf(stderr, "Run incomplete: %" PRId64 " image(s) could not be read, %" PRId64
                         " image(s) could not be written",
                 log.failed_reads, log.failed_writes);
    for (const auto& f : log.failed_files) std::fprintf(stderr, "; writes to %s failed", f.c_str());
    std::fprintf(stderr, "\n");
    return 1;
}

}  // namespace fmri
