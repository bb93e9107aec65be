// The conversion driver: checks of the run's values, the summary and orientation printout,
// the frame-major copy of the onefile into the NIfTI file, and the whole program run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efile.h"
#include "files.h"
#include "transfer.h"
#include "orient.h"
#include "sample.h"

namespace fmri::nifticonv {

struct Params {
    std::string efile;
    std::string outfile;
    std::string progname;  // as typed, for the header's description
    std::optional<std::string> imgfile;      // -I
    std::optional<std::string> nfr2do_word;  // -f, converted once the Efile has been read
    bool bad_option = false;  // refused once the Efile's summary is out
};

// Reads the command line; opens no file. Too few words end the run with the usage text
// (RunExit, status 1).
Params parse(int argc, char** argv);

// Ends the run (status 1) when the header holds values the NIfTI file cannot represent or
// the conversion would misuse: sizes outside 1..32767 (dim[] is 16-bit), no frames, a
// time per frame or pixel size of 0 or less, a time per frame of 2^31 ms or more.
void check_exam(const ExamHeader& h, const std::string& path);

void print_summary(const ExamHeader& h);

// nfr2do must lie in 1..nframes and fit dim[4].
void check_nfr2do(int nfr2do, int nframes);

struct Orientation {
    Matrix R{};
    float qfac = 1;
    std::array<float, 4> quat{};
    std::array<float, 3> qoff{};
};

// rotmat and rot2quat; a geometry without a usable direction or with a non-finite result
// ends the run with a message naming the Efile.
Orientation orientation(const ExamHeader& h, const std::string& path);

void print_orientation(const Orientation& o);

struct CopyPlan {
    int npix = 0;
    int nslc = 0;
    int nframes = 0;  // of the stack: image (slice s, frame f) is s * nframes + f
    int nfr2do = 0;
    bool reverse_rows = false;  // ob_plane 8 or 24: each image's last row is written first
    // Images are gathered in output order into batches of about this many bytes (at least
    // one image each), so that the output is written in large pieces while a batch stays
    // in the processor's second-level cache between its reads and its write: 512 KiB
    // measured 10% faster than 8 MiB on 64 x 64 images and as fast on 128 x 128 ones.
    std::size_t batch_bytes = std::size_t{512} << 10;
};

bool reverses_rows(int ob_plane);

struct CopyBuffers {
    std::int64_t images = 0;            // images per batch
    std::vector<fmri::sample_t> batch;  // a batch in output order
    std::vector<fmri::sample_t> image;  // one image as read, when its rows must be reversed
};

// Allocated before any file is opened, so that a failure leaves nothing behind.
CopyBuffers make_copy_buffers(const CopyPlan& plan);

// Copies the first nfr2do frames, frame by frame and slice by slice within a frame, from
// the onefile to the output from byte 352, and returns cal_max: the largest sample of the
// first two frames, never below 0. A short read ends the run (status 1) once every image
// before it in the output is written; a failed write ends it at once.
float copy_frames(const CopyPlan& plan, CopyBuffers& buffers, fmri::ImageSource& in,
                  const std::string& inname, const fmri::FileHandle& out,
                  const std::string& outname);

// The whole run after the command line, with its files where `fs` keeps them; returns the
// exit status.
int run(const Params& p, fmri::FileSystem& fs = fmri::system_files());

}  // namespace fmri::nifticonv
