// Onefile input and output stacks of the correction tools' image pass, transferred a run of
// consecutive images at a time. A slice's images are consecutive in both files and in the
// slice's store, so a run goes straight between file and store in one transfer; per image,
// 8 KiB at a time, the system's cost per byte is about twice that of large pieces.
//
// Messages and failure policy are those of the suite's stack reader and writer for a
// onefile whose short transfers let the run go on. When a run's transfer falls short, the
// images from the first incomplete one on are transferred again one by one, so that each
// failure is reported for its own image, and what an image that could not be read in full
// holds, exactly as an image-by-image transfer gives them.
#pragma once

#include <cstdint>
#include <string>

#include "files.h"
#include "sample.h"
#include "stack.h"

namespace fmri {

// Images per transfer for runs of at most `most` images: about 256 KiB, at least one image.
int images_per_transfer(const Geometry& g, int most);

class InputStack {
public:
    // Opens the file: "Can't open input file %s!" and status 1 on failure. swap: the samples
    // are big-endian on a little-endian host.
    InputStack(std::string name, Geometry g, bool swap, TransferLog& log);

    // Images k0 .. k0 + n - 1 into images, one after the other. The samples an image could
    // not read keep the values of the image before it (for the first, those in before).
    void read(std::int64_t k0, std::int64_t n, sample_t* images, const sample_t* before);

private:
    void read_one(std::int64_t k, sample_t* image, const sample_t* before);

    std::string name_;
    Geometry g_;
    bool swap_;
    TransferLog& log_;
    FileHandle f_;
};

class OutputStack {
public:
    // Creates (or truncates) the file: "Can't open output file %s!" and status 1 on failure.
    OutputStack(std::string name, Geometry g, TransferLog& log);

    // Images k0 .. k0 + n - 1, stored one after the other in images.
    void write(std::int64_t k0, std::int64_t n, const sample_t* images);

    // Closes the file; a failed close counts as a failed write.
    void finish();

private:
    void write_one(std::int64_t k, const sample_t* image);

    std::string name_;
    Geometry g_;
    TransferLog& log_;
    FileHandle f_;
};

}  // namespace fmri
