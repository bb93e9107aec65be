// The regression pass: fit the six-term model to every voxel of a slice, write the beta
// maps, subtract the physiological components chosen by the mode, write the slice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "design.h"
#include "params.h"
#include "sample.h"
#include "series.h"
#include "stack.h"
#include "workers.h"

namespace fmri::physregr {

// Coefficients of the four physiological terms for every voxel of one slice.
struct SliceFit {
    std::vector<float> beta2, beta3, beta4, beta5;  // of xr, xh, xrd, xhd
    // 1 for a voxel whose coefficients or corrected values are not all finite: it is
    // written as read and its beta map samples are 0.
    std::vector<unsigned char> unfit;
    std::int64_t nunfit = 0;
    std::vector<std::int64_t> unfit_voxels;  // their indices, ascending
};
SliceFit make_slice_fit(std::int64_t npts);

// Fits every voxel of a slice. ydata holds nframes rows of npts samples (frame-major).
// flagr and flagh (0 or 1) are those of the correction, needed to tell which voxels would
// get a corrected value that is not finite. With a helper the voxels are shared between
// two threads; the result is the same.
void fit_slice(const Design& d, const sample_t* ydata, int nframes, std::int64_t npts, float flagr,
               float flagh, SliceFit& fit, SliceHelper* helper = nullptr);

// Frames f0 .. f0 + nf - 1 of the slice, corrected, as 16-bit samples (saturating); unfit
// voxels as read. ydata is the whole slice as for fit_slice; frame f0 + k goes to
// out + k * npts.
void correct_frames(const Design& d, const SliceFit& fit, const sample_t* ydata, int f0, int nf, float flagr,
                    float flagh, std::int64_t npts, sample_t* out);

// A beta map: the coefficient times 100, truncated and saturated; 0 for unfit voxels.
void beta_map(const std::vector<float>& beta, const SliceFit& fit, sample_t* out);

// Name of a slice's beta map: outfile, the slice number from 1 with at least two digits,
// and the suffix (".betr" or ".beth").
std::string beta_name(const std::string& outfile, int isl, const char* suffix);

// The ".rvhr" series file (slice 0) and the ".rvhrx" regressor file (slice 0). A file that
// cannot be created ends the run; a failed write or close is reported, counted in the log
// and the run goes on.
void write_series_file(const Params& rp, const Series& s, TransferLog& log);
void write_regressor_file(const Params& rp, const Regressors& x, TransferLog& log);

// Extraction mode or the image pass; prints "Done!" and returns the exit status.
int regression_pass(const Params& rp, const Series& s, const Kernels& k, TransferLog& log, FileSystem& fs);

}  // namespace fmri::physregr
