// spiralmerge: merges the spiral-in and spiral-out images of a dual-echo spiral run into one
// image per slice and frame (weighted or simple average), or extracts one of the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fsys.h"
#include "sample.h"

namespace fmri::spiralmerge {

struct Params {
    std::string infile;
    std::string outfile;
    int nframes = 0;  // frames of each spiral: half the images of an input slice
    int nslc = 0;
    int npix = 64;         // -N
    int mode = 0;          // -m: 0 weighted, 1 simple average, 2 spiral-in, 3 spiral-out
    bool bigin = false;    // -B
    bool onefile = false;  // -O, for the input and the output stack
    std::string wtfile;    // -w; empty when no weight file is wanted
    // Not from the command line: in the onefile layout, about how many bytes of input images
    // the reads of both spirals bring in at a time, and of output images one write hands
    // over (at least one image each). Runs that stay in the processor's second-level cache
    // measured best: 256 KiB beat both single images and runs of 1 to 4 MiB by 5 to 10%.
    // Tests make them small to cross the run boundaries.
    std::size_t read_bytes = std::size_t{256} << 10;
    std::size_t write_bytes = std::size_t{512} << 10;
};

// What a mode value does; values outside 0..3 are not refused: below 0 they average like 1,
// above 3 they extract like 3.
inline bool weighted(int mode) { return mode == 0; }
inline bool averages(int mode) { return mode <= 1; }
// Offset of the extracted group within a slice's 2 * nframes input images.
inline std::int64_t extract_offset(int mode, int nframes) { return mode == 2 ? 0 : nframes; }

// Reads the command line: usage text for too few words, the options, the positional words,
// then the range checks; opens no file. Any refusal ends the run (RunExit, status 1).
Params parse(int argc, char** argv);

// Refuses (status 1, before any file is opened for writing) a run in which a file it writes
// is a file it reads (the input stack, or every input image the mode reads) or another
// file it writes (the output stack or images, the weight file). Files are compared, not
// words: links and other spellings of one file count.
void check_run_files(const Params& p);

// Adds every sample, as float, to its pixel's single-precision sum.
void accumulate(const fmri::sample_t* image, float* sums, std::int64_t npts);

// wt1 = ave1 / (ave1 + ave2 + 0.001) with the sum of the pair in single precision and the
// rest in double, rounded to single; wt2 = 1 - wt1 in single precision.
void weights_from_sums(const float* ave1, const float* ave2, float* wt1, float* wt2,
                       std::int64_t npts);

// out = in1 * wt1 + in2 * wt2 in single precision, truncated toward zero and saturated.
void combine(const fmri::sample_t* __restrict in1, const fmri::sample_t* __restrict in2,
             const float* __restrict wt1, const float* __restrict wt2,
             fmri::sample_t* __restrict out, std::int64_t npts);

// A slice's weight record: the spiral-in map then the spiral-out map, each weight times
// 1000 in single precision, truncated toward zero and saturated.
void weight_record(const float* wt1, const float* wt2, fmri::sample_t* record, std::int64_t npts);

// The whole run after the command line; returns the exit status.
int run(const Params& p, fmri::FileSystem& fs = fmri::system_files());

}  // namespace fmri::spiralmerge
