// The same-file rule of a phase correction run, and the writer that corrects a per-image
// stack in place without ever leaving an image half written.
#pragma once

#include <cstdint>
#include <string>

#include "driver.h"
#include "stack.h"
#include "transfer.h"

namespace fmri::phasecorr {

// Refuses, with a message and status 1 before any file is opened for writing, a run in
// which a file it writes is a file it reads (input stack or images, recording) or another
// file it writes (output stack or images, coefficient file). Files are compared, not
// words: links and other spellings of one file count. The one run allowed to write over
// its input is the per-image run whose every output image is its own input image; it
// returns true for that run. An output image that is its input image while another is
// not is refused.
bool check_run_files(const Params& s, std::int64_t nimg);

// Writes corrected per-image files over their originals. Each image goes to a hidden
// temporary file beside the file the name really leads to (links followed, so a link keeps
// pointing at the corrected data), which replaces the original by a rename only once it is
// complete and closed, with the original's permission bits. A failed write leaves the
// original untouched. Images that a rename would damage (other hard links, anything but a
// regular file) and names that no longer exist are written as the plain writer does.
class InPlaceWriter {
public:
    InPlaceWriter(FileSystem& fs, std::string base, Geometry g, TransferLog& log);
    void write(std::int64_t k, const sample_t* buf);

private:
    FileSystem& fs_;
    std::string base_;
    Geometry g_;
    TransferLog& log_;
    ImageSink plain_;
};

}  // namespace fmri::phasecorr
