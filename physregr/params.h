// Run parameters of the RV/HR regression tool and the reading of its command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "physio.h"

namespace fmri::physregr {

inline constexpr const char* revision = "7: 1/19/11";

// Frames 0..2 are left out of every fit; with the six model terms a fit needs at least six
// of the others.
inline constexpr int first_fitted_frame = 3;
inline constexpr int min_frames = 9;
// The averaging window (-w) must lie in (0, max_window] seconds.
inline constexpr float max_window = 3600.0f;

struct Params {
    std::string infile, outfile, physfile;
    int nframes = 0;
    int nslc = 0;
    float TR = 0;     // s per frame
    float Tscan = 0;  // TR * nframes, single precision
    int npix = 64;
    bool bigin = false;       // -B
    bool writebetas = false;  // -b
    bool physonly = false;    // -e
    float Twin = 6.0f;        // -w, s
    int mode = 3;             // -m
    int slicetime = 1;        // -t
    std::optional<std::string> timesfile;  // -T
    double TR_decimal = 0;    // the time/frm(s) word in double precision, for the slice times
    std::vector<int> slorder;
    std::vector<float> slice_frac;  // from the times file: each slice's fraction of the frame

    // The two lowest bits of the mode taken as unsigned: 0 and 4 remove nothing, 5 acts as
    // 1, 6 as 2, 7 as 3.
    bool flagr() const { return (static_cast<unsigned>(mode) & 1u) != 0; }
    bool flagh() const { return (static_cast<unsigned>(mode) & 2u) != 0; }
};

// The command line read into parameters and checked; opens no file. Too few words, a bad
// option or an unusable value end the run (RunExit) with the program's message. The
// profile names the program when the command line has no words at all.
Params parse(int argc, char** argv, const Profile& profile);

}  // namespace fmri::physregr
