// Image stacks in and out of files, in runs of consecutive images, for every program.
//
// A onefile run goes between file and memory in one transfer: per image, 8 KiB at a time,
// the system's cost per byte is about twice that of large pieces. When a run's transfer
// falls short, the images from the first incomplete one on are transferred again one by
// one, so that every failure is reported for its own image. A per-image stack is
// transferred one image file at a time, each with its progress line.
//
// What an image that could not be read in full holds: the bytes read, then the bytes of
// the image before it in the run (for a run's first image, those of `before`), and the
// whole image is then put in host byte order. Which file, which messages, and whether a
// failed transfer ends the run or is counted in the TransferLog, each program says.
#pragma once

#include <cstdint>
#include <string>

#include "fsys.h"
#include "sample.h"
#include "stack.h"

namespace fmri {

// Images per transfer for runs of at most `most` images: about 256 KiB, at least one image.
int images_per_transfer(const Geometry& g, int most);

// What a program prints around its image transfers. Each text is a printf format; the
// one argument named is all it is given. A null text prints nothing.
struct TransferMessages {
    // Per-image layout (argument: the image file's name).
    const char* reading = "file: %s \n";  // standard output, before an image file is read
    const char* writing = "write: %s \n";  // standard output, before an image file is written
    const char* open_image = "Can't open image_file %s!\n";
    const char* read_image_file = "Can't read image_file1\n";  // no argument
    const char* write_image_file = "Can't write image_file\n";  // no argument
    // Onefile layout (argument: the file's name, or the image's number from
    // message_number).
    const char* open_input = "Can't open input file %s!\n";
    const char* open_output = "Can't open output file %s!\n";
    const char* seek_input = "Can't seek image %lld!\n";
    const char* read_image = "Can't read image %lld!\n";
    const char* seek_output = "Can't seek output image %lld!\n";
    const char* write_image = "Can't write image %lld\n";
    const char* close_output = "Can't close output file %s: %s\n";  // name, the system's reason
    // spiralmerge follows an output seek failure with "darn it: " and the system's reason.
    bool seek_reason = false;
    // nifticonv follows a failure to open a onefile with the system's reason on its own line.
    bool open_reason = false;
};

// The messages of the correction tools, which the others vary.
inline constexpr TransferMessages standard_messages{};

enum class ImageMessage { seek, transfer };

// The number by which a message names image k (from 0). A seek message prints the index
// the offset is computed from, while a read or write message counts images from 1, as the
// per-image file names do. Scripts that watch runs match both texts as they have always
// been printed, so the two keep their different counts.
std::int64_t message_number(ImageMessage kind, std::int64_t k);

struct SourceStyle {
    Layout layout = Layout::onefile;
    bool swap = false;  // the file's samples are in the other byte order
    OnShortTransfer on_short = OnShortTransfer::carry_on;
    const TransferMessages* messages = &standard_messages;
};

class ImageSource {
public:
    // A onefile is opened here: open_input and status 1 when it cannot be.
    ImageSource(FileSystem& fs, std::string name, Geometry g, SourceStyle style, TransferLog& log);

    // Images k0 .. k0 + n - 1 into images, one after the other. `before` may be `images`
    // itself: an image then keeps, where it could not be read, what the buffer held.
    void read(std::int64_t k0, std::int64_t n, sample_t* images, const sample_t* before);

    // Onefile only, for programs that report failures in their own words: as many whole
    // images from k0 on as the file holds, at most n, in host order; returns how many.
    // errno tells why it stopped short (0: the file ended).
    std::int64_t read_whole(std::int64_t k0, std::int64_t n, sample_t* images);

private:
    void read_one(std::int64_t k, sample_t* image, const sample_t* before);
    // A failed read: counted and printed, or the run ends with `message` when the policy says so.
    void failed(std::string message);

    FileSystem& fs_;
    std::string name_;
    Geometry g_;
    SourceStyle style_;
    TransferLog& log_;
    FileHandle f_;
};

struct SinkStyle {
    Layout layout = Layout::onefile;
    OnShortTransfer on_short = OnShortTransfer::carry_on;
    const TransferMessages* messages = &standard_messages;
};

class ImageSink {
public:
    // A onefile is created (or truncated) here: open_output and status 1 when it cannot be.
    ImageSink(FileSystem& fs, std::string name, Geometry g, SinkStyle style, TransferLog& log);

    // Images k0 .. k0 + n - 1, stored one after the other in images, in host byte order.
    // A failed write ends the run after its message and the file's name with the system's
    // reason, or is counted and the run goes on.
    void write(std::int64_t k0, std::int64_t n, const sample_t* images);

    // Closes a onefile; a failed close is a failed write.
    void finish();

private:
    void write_one(std::int64_t k, const sample_t* image);
    void write_file(std::int64_t k, const sample_t* image);
    void failed(const char* message, std::int64_t number, const std::string& file, int err);

    FileSystem& fs_;
    std::string name_;
    Geometry g_;
    SinkStyle style_;
    TransferLog& log_;
    FileHandle f_;
};

}  // namespace fmri
