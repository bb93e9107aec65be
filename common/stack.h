// Image stacks: signed 16-bit square images, numbered slice-major, stored either in one
// file ("onefile") or one file per image, in either byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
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

enum class OnShortTransfer { end_run, carry_on };

struct ReadStyle {
    Layout layout = Layout::onefile;
    SwapRule swap = SwapRule::little_host_and_bigin;
    bool bigin = false;
    OnShortTransfer on_short = OnShortTransfer::carry_on;
    // Per-image progress line: "file: %s \n" (correction tools) or "file: %s   " (spiralmerge).
    bool progress_newline = true;
};

// read_data: one image of the input stack into a buffer, then the swap rule. After a short
// read the samples not read keep the values the buffer held before.
class StackReader {
public:
    // In the onefile layout the file is opened here ("Can't open input file %s!").
    StackReader(std::string base, Geometry g, ReadStyle style, TransferLog& log);
    void read(std::int64_t k, sample_t* buf);
    const std::string& base() const { return base_; }

private:
    std::string base_;
    Geometry g_;
    ReadStyle style_;
    TransferLog& log_;
    FileHandle fin_;
};

struct WriteStyle {
    Layout layout = Layout::onefile;
    OnShortTransfer on_short = OnShortTransfer::carry_on;
    bool darn_it = false;  // spiralmerge adds the system error to an output seek failure
};

// write_data: one image as image k of the output stack, in host byte order.
class StackWriter {
public:
    // In the onefile layout the file is created here ("Can't open output file %s!").
    StackWriter(std::string base, Geometry g, WriteStyle style, TransferLog& log);
    void write(std::int64_t k, const sample_t* buf);
    // Closes the onefile; a failed close counts as a failed write (or ends the run when
    // short writes do).
    void finish();
    const std::string& base() const { return base_; }

private:
    void write_failed(const char* message, const std::string& file, int err);

    std::string base_;
    Geometry g_;
    WriteStyle style_;
    TransferLog& log_;
    FileHandle fout_;
};

}  // namespace fmri
