// The NIfTI-1 single-file header: 348 bytes, then the four zero bytes of the extension
// flag; the voxel data starts at byte 352.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "files.h"

namespace fmri::nifticonv {

inline constexpr std::size_t nii_header_size = 348;
inline constexpr std::size_t nii_data_offset = 352;

using NiiHeader = std::array<unsigned char, nii_data_offset>;

// What the header describes.
struct NiiFields {
    int npix = 0;
    int nslc = 0;
    int nfr2do = 0;
    float qfac = 1;
    float pixsize = 0;
    float slspace = 0;
    float tr = 0;  // ms
    float cal_max = 0;
    std::array<float, 4> quat{};  // a, b, c, d; the header keeps b, c, d
    std::array<float, 3> qoff{};
    std::string progname;  // for descrip: "created by <progname> from <imgfile>\n"
    std::string imgfile;
};

// The 352 header bytes in host byte order; every byte not named by a field is 0. The
// sizes must already lie within 1..32767.
NiiHeader niihdr_bytes(const NiiFields& f);

// Writes the header bytes at the start of the file, leaving the data from byte 352 as it
// is. False (errno set) when the write fell short.
bool writeniihdr(const fmri::FileHandle& fp, const NiiFields& f);

}  // namespace fmri::nifticonv
