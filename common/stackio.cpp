#include "stackio.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "run.h"

namespace fmri {

namespace {

// The byte length of images k0 .. k0 + n - 1 when all of them lie within 64-bit offsets,
// else 0 (they then go one by one, and the first out of reach is reported as such).
std::size_t run_bytes(const Geometry& g, std::int64_t k0, std::int64_t n) {
    if (n <= 0 || image_offset(g, k0) < 0 || image_offset(g, k0 + n) < 0) return 0;
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(g.nbpi);
}

}  // namespace

int images_per_transfer(const Geometry& g, int most) {
    return static_cast<int>(std::clamp<std::int64_t>((std::int64_t{1} << 18) / g.nbpi, 1, std::max(most, 1)));
}

InputStack::InputStack(std::string name, Geometry g, bool swap, TransferLog& log)
    : name_(std::move(name)), g_(g), swap_(swap), log_(log), f_(FileHandle::open_read(name_)) {
    if (!f_.is_open()) fatal("Can't open input file %s!\n", name_.c_str());
}

void InputStack::read_one(std::int64_t k, sample_t* image, const sample_t* before) {
    const std::int64_t offset = image_offset(g_, k);
    if (offset < 0) fatal("Can't seek image %" PRId64 "!\n", k);
    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    const std::size_t done = f_.read_at(image, nbytes, offset);
    if (done < nbytes) {
        // The bytes not read keep what the image buffer held: the image before, as it was
        // stored (swapped when swapping is due, and then swapped again with the rest).
        std::memcpy(reinterpret_cast<char*>(image) + done, reinterpret_cast<const char*>(before) + done,
                    nbytes - done);
        std::fprintf(stderr, "Can't read image %" PRId64 "!\n", k + 1);
        ++log_.failed_reads;
    }
    if (swap_) swabs(image, nbytes);
}

void InputStack::read(std::int64_t k0, std::int64_t n, sample_t* images, const sample_t* before) {
    std::int64_t whole = 0;  // images read in full by the run's transfer
    if (const std::size_t nbytes = run_bytes(g_, k0, n)) {
        whole = static_cast<std::int64_t>(f_.read_at(images, nbytes, image_offset(g_, k0)) /
                                          static_cast<std::size_t>(g_.nbpi));
        if (swap_)
            for (std::int64_t j = 0; j < whole; j++) swabs(images + j * g_.npts, static_cast<std::size_t>(g_.nbpi));
    }
    for (std::int64_t j = whole; j < n; j++)
        read_one(k0 + j, images + j * g_.npts, j == 0 ? before : images + (j - 1) * g_.npts);
}

OutputStack::OutputStack(std::string name, Geometry g, TransferLog& log)
    : name_(std::move(name)), g_(g), log_(log), f_(FileHandle::create(name_)) {
    if (!f_.is_open()) fatal("Can't open output file %s!\n", name_.c_str());
}

void OutputStack::write_one(std::int64_t k, const sample_t* image) {
    const std::int64_t offset = image_offset(g_, k);
    if (offset < 0) fatal("Can't seek output image %" PRId64 "!\n", k);
    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    if (f_.write_at(image, nbytes, offset) < nbytes) {
        std::fprintf(stderr, "Can't write image %" PRId64 "\n", k + 1);
        ++log_.failed_writes;
    }
}

void OutputStack::write(std::int64_t k0, std::int64_t n, const sample_t* images) {
    std::int64_t whole = 0;  // images written in full by the run's transfer
    if (const std::size_t nbytes = run_bytes(g_, k0, n))
        whole = static_cast<std::int64_t>(f_.write_at(images, nbytes, image_offset(g_, k0)) /
                                          static_cast<std::size_t>(g_.nbpi));
    for (std::int64_t j = whole; j < n; j++) write_one(k0 + j, images + j * g_.npts);
}

void OutputStack::finish() {
    if (!f_.is_open()) return;
    errno = 0;
    if (!f_.close()) {
        const int err = errno;
        std::fprintf(stderr, "Can't close output file %s: %s\n", name_.c_str(), std::strerror(err));
        ++log_.failed_writes;
    }
}

}  // namespace fmri
