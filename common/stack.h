// Image stacks: signed 16-bit square images, numbered slice-major, stored either in one
// file ("onefile") or one file per image, in either byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sample.h"

namespace fmri {

inline constexpr bool host_big_endian = std::endian::native == std::endian::big;

enum class Layout { per_image, onefile };

// The three swap rules of the suite; on a little-endian host the first two swap exactly
// when -B was given and the third never swaps.
enum class SwapRule {
    when_order_differs,     // spiralmerge, onefsplit: bigin != host order
    little_host_and_bigin,  // the correction tools: "applies only for little Endian platform"
    big_host_only,          // nifticonv: its stacks are always little-endian
};

bool must_swap(SwapRule rule, bool bigin);

// Exchanges bytes i and i + 1 for i = 0, 2, 4, ... below nbytes.
void swabs(void* buf, std::size_t nbytes);

// "%s.%03d" with image index k + 1: base.001, ..., base.999, base.1000, ...
std::string image_name(const std::string& base, std::int64_t k);

struct Geometry {
    int npix = 64;
    std::int64_t npts = 64 * 64;  // samples per image
    std::int64_t nbpi = 2 * 64 * 64;  // bytes per image
};
Geometry make_geometry(int npix);

// Byte offset of image k in a onefile, or -1 when it does not fit in 64 bits (the transfer
// then fails as a seek failure would).
std::int64_t image_offset(const Geometry& g, std::int64_t k);

// Transfer failures that let the run go on. A run that had any ends with status 1 after
// "Done!" so that a batch script never takes an incomplete stack for a good one.
struct TransferLog {
    std::int64_t failed_reads = 0;
    std::int64_t failed_writes = 0;
    std::vector<std::string> failed_files;  // side files (coefficients, weights) with failed writes

    void file_failed(const std::string& name);
    bool clean() const { return failed_reads == 0 && failed_writes == 0 && failed_files.empty(); }
};

// Call after "Done!": prints the summary line on standard error when something failed and
// returns the exit status (0 for a clean run, 1 otherwise).
int finish_status(const TransferLog& log);

// What a short read or write does: end the run at once, or be counted and let it go on.
enum class OnShortTransfer { end_run, carry_on };

}  // namespace fmri
