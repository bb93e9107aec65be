// Run parameters of the RV/HR regression tool and its fixed texts.
#pragma once

#include <string>
#include <vector>

namespace fmri::physregr {

inline constexpr const char* revision = "7: 1/19/11";

// The usage text: "Usage: ", the program name as invoked, the rest of the first line, then
// the explanation lines.
inline constexpr const char* usage_first_line =
    " [-B] [-b] [-N npix] [-e] [-w Twin] [-m mode] [-t slicetime] infile outfile physfile nframes nslc time/frm(s)\n";
inline constexpr const char* usage_lines[] = {
    "  -B for Big Endian input format (applies only for little Endian platform)\n",
    "  -b to write beta maps\n",
    "  npix default is 64\n",
    "  -e to only extract hrate and resp timeseries\n",
    "  Twin = width (s) of ave window, default is 6s\n",
    "  mode = 1 (resp), 2 (hrate), 3 (both) [3]\n",
    "  -t slicetime correction: 0 = none, 1 = sequential (default), 2 = intlvd\n",
};

// Frames 0..2 are left out of every fit; with the six model terms a fit needs at least six
// of the others.
inline constexpr int first_fitted_frame = 3;
inline constexpr int min_frames = 9;
// The averaging window (-w) must lie in (0, max_window] seconds.
inline constexpr float max_window = 3600.0f;

struct RunParams {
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
    std::vector<int> slorder;

    // The two lowest bits of the mode taken as unsigned: 0 and 4 remove nothing, 5 acts as
    // 1, 6 as 2, 7 as 3.
    bool flagr() const { return (static_cast<unsigned>(mode) & 1u) != 0; }
    bool flagh() const { return (static_cast<unsigned>(mode) & 2u) != 0; }
};

}  // namespace fmri::physregr
