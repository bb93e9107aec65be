// Reading NIfTI-1 and NIfTI-2 runs with the NIfTI C library, and the header that `join`
// writes. The library's own writer reports no failure, so only its reading and header
// conversion are used; the bytes go out through OutFile.
#pragma once

#include <nifti2_io.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fmri::niistack {

struct NiftiFree {
    void operator()(nifti_image* p) const { nifti_image_free(p); }
};
using NiftiImage = std::unique_ptr<nifti_image, NiftiFree>;

// True for names ending in .nii or .nii.gz, the single-file forms read and written here.
bool is_nifti_name(const std::string& path);

struct FreeHeader {
    void operator()(void* p) const { std::free(p); }
};
// A header as the library's header reader gives it: a nifti_1_header or nifti_2_header
// (by `version`) in host byte order.
struct RawHeader {
    std::unique_ptr<void, FreeHeader> bytes;
    int version = 0;
};

// A single-file image as read: the library's image and the header as stored.
struct NiftiRun {
    NiftiImage image;
    RawHeader raw;
};

// Reads a single-file NIfTI-1 or NIfTI-2 image, with its data (in host byte order) when
// `with_data`. Any failure (a file that will not open, is not NIfTI, is truncated or whose
// compressed stream is damaged) ends the run with a message naming the file.
NiftiRun read_nifti(const std::string& path, bool with_data);

// Reads the data of an image read without it; ends the run as read_nifti does.
void load_data(NiftiRun& run, const std::string& path);

// A run's shape as a stack: nx by ny voxels in-plane, padded to npix by npix images.
struct Geometry {
    std::int64_t nx = 0, ny = 0, nslc = 0, nframes = 0, npix = 0;
    std::int64_t image_samples() const { return npix * npix; }
    std::int64_t stack_bytes() const { return nslc * nframes * npix * npix * 2; }
};

// The stack a 4D image becomes. A 3D image, fewer than 9 frames, a fifth dimension or a
// side above 32767 ends the run with a message naming `path`.
Geometry stack_geometry(const nifti_image& nim, const std::string& path);

// The repetition time the header gives, in seconds, from the header as stored (the library
// turns a pixdim of 0 into 1, which would invent a TR). `error` is set when there is none
// usable (zero, not finite, or a time unit that is not a time); `note` when the unit is
// unset and seconds were assumed.
struct HeaderTr {
    double seconds = 0;
    std::string note;
    std::string error;
};
HeaderTr header_tr(const RawHeader& raw);

// The header bytes of join's output, the four extension-flag bytes included: every field of
// the template (dimensions, voxel sizes, both orientations with their codes, units, TR,
// intent, description) with int16 data, the given scale and no extensions, in the
// template's NIfTI version. `raw` is the template's header as read: the library leaves out
// an orientation whose code is 0, which is taken from there. Ends the run when the library
// cannot form the header.
std::vector<unsigned char> output_header(const nifti_image& tmpl, const RawHeader& raw, double slope,
                                         double inter);

// Bytes before the data in join's output.
std::int64_t output_data_offset(const nifti_image& tmpl);

}  // namespace fmri::niistack
