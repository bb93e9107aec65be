// The exam header (Efile): the text that describes a run's geometry, read into the record
// `ehdr` from which the converter takes the stack size, the image file name and the
// corner points of the orientation.
#pragma once

#include <array>
#include <string>

#include "fsys.h"

namespace fmri::nifticonv {

using Point = std::array<float, 3>;

// All zero until read; a field whose key is found but whose value does not scan stays 0.
struct ExamHeader {
    std::string imgfile;  // onefile name formed from the run number, or the -I name
    int nslc = 0;
    int nframes = 0;
    float slspace = 0;  // mm: slice thickness plus gap
    float tr = 0;       // ms per frame
    int npix = 0;
    float pixsize = 0;  // mm
    Point start_loc{};  // only its third value is used
    Point gw_point1{};  // corner points of the first slice
    Point gw_point2{};
    Point gw_point3{};
    Point gw_point1_last{};  // corner point 1 of the last slice
    int ob_plane = 0;
};

// Keys are searched in this order; a missing one ends the reading with its code.
enum EfileCode {
    efile_ok = 0,
    no_runnum = -1,
    no_slquant = -2,
    no_time_frames = -3,
    no_slice_thick = -4,
    no_skip = -5,
    no_imgsize = -6,
    no_time_frame = -7,
    no_pixel_size = -8,
    no_ob_plane = -9,
    no_start_loc = -10,
    no_first_slice = -11,
    no_last_slice = -12,
};

// Fills ehdr from the Efile text: 0 when every key was found, otherwise the code of the
// first missing key (the fields read before it keep their values). A number outside the
// int range or not finite ends the run with a message naming `path` (status 1).
int parse_efile(const std::string& text, ExamHeader& ehdr, const std::string& path);

// Reads the whole file at `path` (any length) and parses it. A file that cannot be read
// ends the run: "Can't open Efile %s!", the system's error text, status 1.
int readihdr(const std::string& path, ExamHeader& ehdr, fmri::FileSystem& fs);

}  // namespace fmri::nifticonv
