// onefsplit: cuts a onefile stack into per-image files, or into one headerless volume file
// per frame with optional slice reversal and reorientation of sagittal or coronal runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fsys.h"
#include "sample.h"

namespace fmri::onefsplit {

enum Orientation { axial = 0, sagittal = 1, coronal = 2 };

struct Params {
    std::string infile;
    std::string outfile;
    int nslc = 0;
    int nframes = 0;
    int npix = 0;
    int isl1 = 1;     // first slice, counted from 1
    int isl2 = 0;     // last slice, counted from 1 (defaults to nslc)
    int nfr2do = 0;   // frames to do from frame 1 (defaults to nframes)
    bool volumes = false;  // -V
    bool reverse = false;  // -r
    int orient = axial;    // -o; only looked at with -V
    bool bigin = false;    // -B sets, -l clears
    // Not from the command line: about how many bytes of input images one read brings in
    // (at least one image per slice in use); tests make it small to cross run boundaries.
    std::size_t read_bytes = std::size_t{4} << 20;
};

// Reads the command line: usage text for too few words, the options, the positional words,
// then the range checks; opens no file. Any refusal ends the run (RunExit, status 1).
Params parse(int argc, char** argv);

// Refuses parameters that would read or place slices outside the stack.
void check_params(const Params& p);

// "%s.V%03d.img" with the frame number counted from 1.
std::string volume_name(const std::string& base, int frame);

// Every volume reverses the input rows (the last input row comes first).

// Places one input image (npix x npix, in host order) at slice position `pos` (from 0) of a
// coronal volume of nslc positions: column fastest, then slice, then reversed row.
void place_coronal(const fmri::sample_t* image, fmri::sample_t* volume, int npix, int nslc,
                   std::int64_t pos);

// Fills a sagittal volume from the nslc images of one frame, images[s] being the image at
// position s: slice fastest, then reversed column, then reversed row.
void fill_sagittal(const fmri::sample_t* const* images, fmri::sample_t* volume, int npix,
                   int nslc);

// Copies an image with its rows in reverse order (the axial volume's slice image).
void flip_rows(const fmri::sample_t* image, fmri::sample_t* out, int npix);

// Refuses (status 1, before any file is opened for writing) a run in which a file it would
// write is its input stack or another file it writes. Files are compared, not words: links
// and other spellings of one file count.
void check_run_files(const Params& p);

// The whole run after the command line; returns the exit status.
int run(const Params& p, fmri::FileSystem& fs = fmri::system_files());

}  // namespace fmri::onefsplit
