/*
 * Moves image stacks between files and memory for every program, in onefile or per-image layout.
 * ImageSource and ImageSink take their layout, byte order, messages and failure policy from a
 * style. A onefile is opened in the constructor, and a per-image file is opened for each image.
 * read and write first try a whole onefile run in one transfer, then go image by image from the
 * first incomplete image, so each failure is reported alone. Failures either end the run through
 * fail or are printed and counted in the shared TransferLog, which finish_status later reads.
 */
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "run.h"

namespace fmri {

namespace {

// The byte length of images k0 .. k0 + n - 1 when all of them lie within 64-bit offsets,
// else 0 (they then go one by one, and the first out of reach is reported as such).
std::size_t run_bytes(const Geometry& g, std::int64_t k0, std::int64_t n) {
    // Checking the offset of k0 + n keeps the run's end, and so its byte length, within 64 bits; n
    // <= 0 gives 0, and the one-by-one loop that follows then does nothing.
    if (n <= 0 || image_offset(g, k0) < 0 || image_offset(g, k0 + n) < 0) return 0;
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(g.nbpi);
}

long long numbered(ImageMessage kind, std::int64_t k) { return static_cast<long long>(message_number(kind, k)); }

}  // namespace

int images_per_transfer(const Geometry& g, int most) {
    // 2^18 bytes divided by the image size: npix 64 (8192 bytes) gives 32 images, npix 512 gives 0
    // and is raised to 1; a most below 1 counts as 1.
    return static_cast<int>(std::clamp<std::int64_t>((std::int64_t{1} << 18) / g.nbpi, 1, std::max(most, 1)));
}

// A seek message prints k, while a read or write message prints k + 1.
std::int64_t message_number(ImageMessage kind, std::int64_t k) { return kind == ImageMessage::seek ? k : k + 1; }

ImageSource::ImageSource(FileSystem& fs, std::string name, Geometry g, SourceStyle style, TransferLog& log)
    : fs_(fs), name_(std::move(name)), g_(g), style_(style), log_(log) {
    if (style_.layout == Layout::onefile) {
        f_ = fs_.open_read(name_);
        if (!f_.is_open()) {
            // errno is saved before format and the vector can allocate and change it.
            const int err = errno;
            std::vector<RunLine> lines{{Stream::err, format(style_.messages->open_input, name_.c_str())}};
            if (style_.messages->open_reason) lines.push_back({Stream::err, format("%s\n", std::strerror(err))});
            fail(std::move(lines));
        }
    }
}

void ImageSource::failed(std::string message) {
    // Under end_run the message goes to fail, which ends the run; otherwise it is printed on
    // standard error and counted.
    if (style_.on_short == OnShortTransfer::end_run) fail({{Stream::err, std::move(message)}});
    std::fputs(message.c_str(), stderr);
    ++log_.failed_reads;
}

void ImageSource::read_one(std::int64_t k, sample_t* image, const sample_t* before) {
    const TransferMessages& msg = *style_.messages;
    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    std::size_t done;
    if (style_.layout == Layout::onefile) {
        const std::int64_t offset = image_offset(g_, k);
        if (offset < 0) fatal(msg.seek_input, numbered(ImageMessage::seek, k));
        done = f_.read_at(image, nbytes, offset);
    } else {
        const std::string file = image_name(name_, k);
        if (msg.reading) std::printf(msg.reading, file.c_str());
        FileHandle f = fs_.open_read(file);
        if (!f.is_open()) fatal(msg.open_image, file.c_str());
        done = f.read_at(image, nbytes, 0);
    }
    if (done < nbytes) {
        // Swapped when swapping is due, `before` is in host order: its bytes are swapped
        // once more with the rest of the image.
        if (before != image)
            std::memcpy(reinterpret_cast<char*>(image) + done, reinterpret_cast<const char*>(before) + done,
                        nbytes - done);
        // The onefile message names the image from 1; the per-image message takes no argument.
        failed(style_.layout == Layout::onefile ? format(msg.read_image, numbered(ImageMessage::transfer, k))
                                                : std::string(msg.read_image_file));
    }
    if (style_.swap) swabs(image, nbytes);
}

void ImageSource::read(std::int64_t k0, std::int64_t n, sample_t* images, const sample_t* before) {
    std::int64_t whole = 0;  // images read in full by the run's transfer
    // A per-image stack has no run transfer: whole stays 0, so every image goes through read_one.
    if (style_.layout == Layout::onefile)
        if (const std::size_t nbytes = run_bytes(g_, k0, n)) {
            // Only complete images count: with nbpi 8192 and n = 4, 20480 bytes read gives whole
            // 2, and images 2 and 3 are read again one by one.
            whole = static_cast<std::int64_t>(f_.read_at(images, nbytes, image_offset(g_, k0)) /
                                              static_cast<std::size_t>(g_.nbpi));
            if (style_.swap) swabs(images, static_cast<std::size_t>(whole * g_.nbpi));
        }
    for (std::int64_t j = whole; j < n; j++)
        read_one(k0 + j, images + j * g_.npts, j == 0 ? before : images + (j - 1) * g_.npts);
}

std::int64_t ImageSource::read_whole(std::int64_t k0, std::int64_t n, sample_t* images) {
    const std::int64_t offset = image_offset(g_, k0);
    if (offset < 0) fatal(style_.messages->seek_input, numbered(ImageMessage::seek, k0));
    // Limiting n keeps k0 + n within INT64_MAX / nbpi, so n * nbpi cannot overflow; a negative n
    // then transfers no bytes.
    n = std::min(n, INT64_MAX / g_.nbpi - k0);
    const auto nbytes = static_cast<std::size_t>(std::max<std::int64_t>(n, 0) * g_.nbpi);
    // errno is cleared so that 0 after the read means the file ended rather than an error.
    errno = 0;
    const std::int64_t whole = static_cast<std::int64_t>(f_.read_at(images, nbytes, offset)) / g_.nbpi;
    const int err = errno;
    // A trailing partial image is not counted and is left unswapped.
    if (style_.swap) swabs(images, static_cast<std::size_t>(whole * g_.nbpi));
    // errno is restored after swabs so the caller sees the read's own reason.
    errno = err;
    return whole;
}

ImageSink::ImageSink(FileSystem& fs, std::string name, Geometry g, SinkStyle style, TransferLog& log)
    : fs_(fs), name_(std::move(name)), g_(g), style_(style), log_(log) {
    if (style_.layout == Layout::onefile) {
        f_ = fs_.create(name_);
        if (!f_.is_open()) fatal(style_.messages->open_output, name_.c_str());
    }
}

void ImageSink::failed(const char* message, std::int64_t number, const std::string& file, int err) {
    std::string line = format(message, static_cast<long long>(number));
    if (style_.on_short == OnShortTransfer::end_run)
        fail({{Stream::err, std::move(line)}, {Stream::err, system_error_line(file.c_str(), err ? err : EIO)}});
    std::fputs(line.c_str(), stderr);
    ++log_.failed_writes;
}

void ImageSink::write_one(std::int64_t k, const sample_t* image) {
    const TransferMessages& msg = *style_.messages;
    const std::int64_t offset = image_offset(g_, k);
    if (offset < 0) {
        std::vector<RunLine> lines{{Stream::err, format(msg.seek_output, numbered(ImageMessage::seek, k))}};
        // An offset out of 64-bit reach is reported with EOVERFLOW as its reason.
        if (msg.seek_reason) lines.push_back({Stream::err, system_error_line("darn it", EOVERFLOW)});
        fail(std::move(lines));
    }
    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    errno = 0;
    if (f_.write_at(image, nbytes, offset) < nbytes)
        failed(msg.write_image, message_number(ImageMessage::transfer, k), name_, errno);
}

void ImageSink::write_file(std::int64_t k, const sample_t* image) {
    const TransferMessages& msg = *style_.messages;
    const std::string file = image_name(name_, k);
    if (msg.writing) std::printf(msg.writing, file.c_str());
    FileHandle f = fs_.create(file);
    if (!f.is_open()) fatal(msg.open_image, file.c_str());
    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    errno = 0;
    bool ok = f.write_at(image, nbytes, 0) == nbytes;
    int err = errno;
    // A failed close counts only when the write succeeded, and its errno then replaces the
    // write's.
    if (!f.close() && ok) ok = false, err = errno;
    // 0 is passed as the number because write_image_file takes no argument.
    if (!ok) failed(msg.write_image_file, 0, file, err);
}

void ImageSink::write(std::int64_t k0, std::int64_t n, const sample_t* images) {
    // Each per-image file is created, written and closed in turn, with no run transfer.
    if (style_.layout == Layout::per_image) {
        for (std::int64_t j = 0; j < n; j++) write_file(k0 + j, images + j * g_.npts);
        return;
    }
    std::int64_t whole = 0;  // images written in full by the run's transfer
    if (const std::size_t nbytes = run_bytes(g_, k0, n))
        whole = static_cast<std::int64_t>(f_.write_at(images, nbytes, image_offset(g_, k0)) /
                                          static_cast<std::size_t>(g_.nbpi));
    for (std::int64_t j = whole; j < n; j++) write_one(k0 + j, images + j * g_.npts);
}

void ImageSink::finish() {
    // A per-image sink never opens f_, so finish does nothing for it.
    if (!f_.is_open()) return;
    errno = 0;
    if (!f_.close()) {
        const int err = errno;
        std::string line = format(style_.messages->close_output, name_.c_str(), std::strerror(err));
        // Under end_run a failed close ends the run; otherwise it is printed and counted as a
        // failed write.
        if (style_.on_short == OnShortTransfer::end_run) fail({{Stream::err, std::move(line)}});
        std::fputs(line.c_str(), stderr);
        ++log_.failed_writes;
    }
}

}  // namespace fmri
