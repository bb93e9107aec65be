// Per-voxel quadratic detrend and second-order Fourier fit in the cardiac and respiratory
// phase, one slice at a time, and the correction built from it.
//
// Everything is single precision in a fixed order of operations: each product and sum is
// rounded to float as written, and every voxel's sums run over the frames in increasing
// order. Loops sweep across voxels (which is where they may be vectorised, or shared
// between two threads); no voxel's own sums are ever reordered.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "phases.h"
#include "sample.h"
#include "workers.h"

namespace fmri::phasecorr {

// Frames 0..2 take no part in the trend or the fit (the signal is not yet steady there);
// they are still stored and written back unchanged.
inline constexpr int first_fitted_frame = 3;

// The eight basis functions, in the order of the coefficient file's blocks.
inline constexpr int ncoef = nfourier;
inline constexpr std::array<const char*, ncoef> coef_names = {"a1c", "b1c", "a2c", "b2c",
                                                              "a1r", "b1r", "a2r", "b2r"};

// Moments of the fitted frame indices and the determinant of their 3x3 matrix; the same
// for every slice of a run.
struct TimeSums {
    float S0 = 0, St = 0, Stt = 0, Sttt = 0, Stttt = 0;
    float den = 0;
};
TimeSums time_sums(int nframes);

// The working store of one slice, sized from the run.
struct SliceStore {
    int nframes = 0;
    std::int64_t npts = 0;
    // nframes x npts, the samples as read. They stay 16-bit: each converts exactly to the
    // float the fit uses, at half the memory (and memory traffic) of a float store.
    std::vector<sample_t> ydata;
    std::vector<float> Sy, Syt, Sytt;     // per voxel, over the fitted frames
    std::vector<float> c0, c1, c2;        // per voxel trend c0 + c1 t + c2 t^2
    std::array<std::vector<float>, ncoef> basis;  // per frame; frames 0..2 stay 0
    std::array<float, ncoef> sumsq{};     // per slice
    std::array<std::vector<float>, ncoef> coef;   // per voxel, normalised after the fit
    std::vector<unsigned char> uncorrected;       // per voxel: its fit was not usable
    std::vector<std::int64_t> uncorrected_voxels;  // their indices, ascending

    const sample_t* frame(int t) const { return ydata.data() + static_cast<std::int64_t>(t) * npts; }
};
SliceStore make_slice_store(int nframes, std::int64_t npts);

// Clears the per-voxel trend sums.
void slice_start(SliceStore& st);

// Stores frame t (npts samples in host byte order).
void frame_intake(SliceStore& st, int t, const sample_t* img);

// Adds frames [f0, f1) (fitted ones, in ascending runs) of every voxel to the trend sums.
void trend_add_frames(SliceStore& st, int f0, int f1);

// The trend sums' remaining frames, from `summed` (frames first_fitted_frame .. summed - 1
// are in them) to the last, and the least-squares quadratic through each voxel's fitted
// frames, by Cramer's rule. With a helper the voxels are shared between two threads; the
// result is the same.
void trend_solve(SliceStore& st, const TimeSums& ts, int summed = first_fitted_frame, SliceHelper* helper = nullptr);

// What a slice's fit could not do, for the warnings printed after its images.
struct FitReport {
    std::array<bool, ncoef> zero_sumsq{};  // basis zero at every fitted frame: coefficient set to 0
    std::int64_t uncorrected = 0;          // voxels written as read, coefficients stored as 0
};

// Basis values of slice `isl` at every fitted frame, their sums of squares and the eight
// normalised coefficient maps. A voxel whose fit is not finite (or whose coefficients are
// so large that the correction could overflow) keeps coefficients of 0 and is marked to be
// written as read.
FitReport fourier_fit(SliceStore& st, const PhaseTables& ph, int isl, SliceHelper* helper = nullptr);

// Corrected frames f0 .. f0 + nf - 1, frame k at out + k * npts: the samples as read minus
// the cardiac terms (mode bit 0) and the respiratory terms (mode bit 1). The trend stays in;
// voxels whose fit was not usable are as read. Calls for disjoint frames may run at once.
void correct_frames(const SliceStore& st, int mode, int f0, int nf, sample_t* out);
inline void correct_frame(const SliceStore& st, int ifr, int mode, sample_t* out) {
    correct_frames(st, mode, ifr, 1, out);
}

}  // namespace fmri::phasecorr
