// The voxel loops of one slice of the typical run (64 x 64 voxels, 300 frames) and of the
// large run (128 x 128, 1000 frames), alone, without file transfers. Items are samples
// (voxels x frames): the rate is what a stack size costs in compute. The second argument
// is 1 for a second thread, where the loop has one.
//
//   voxel_loops_bench --benchmark_filter=Physregr
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "design.h"
#include "fit.h"
#include "lu.h"
#include "regress.h"
#include "workers.h"

namespace {

using fmri::sample_t;

// Benchmarks the voxel loops of one slice on synthetic data that is the same on every run.
// slice_samples and smooth_design build the data and the design once, outside the timed loop. Each
// benchmark then repeats a loop over the whole slice, and set_samples reports voxels times frames
// as items. Samples are laid out frame by frame: frame f's npts values start at f * npts, as the
// intake loop of PhasecorrSlice reads them. Correction needs a finished fit, so PhysregrCorrect
// fits once before timing, and PhasecorrSlice runs intake, trend, Fourier fit and correction in
// that order on every iteration.
std::vector<sample_t> slice_samples(int nframes, std::int64_t npts) {
    // int times int64 gives an int64 product; the large run holds 128 * 128 * 1000 = 16,384,000
    // samples.
    std::vector<sample_t> y(static_cast<std::size_t>(nframes * npts));
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < y.size(); i++) {
        // A linear congruential step in 32-bit unsigned arithmetic, which wraps by definition; the
        // fixed seed 1 gives the same slice on every run.
        state = state * 1664525u + 1013904223u;
        // The top byte (0..255) plus a period-97 ramp (0..96) on a base of 1000 keeps every sample
        // between 1000 and 1351.
        y[i] = static_cast<sample_t>(1000 + static_cast<int>(state >> 24) + static_cast<int>(i % 97));
    }
    return y;
}

// Two smooth regressors at unrelated rates, with their first differences as the derivative
// regressors; the design is decomposed once and every fit reuses it.
fmri::physregr::Design smooth_design(int nframes) {
    fmri::physregr::Regressors x;
    x.xr.resize(static_cast<std::size_t>(nframes));
    x.xh.resize(static_cast<std::size_t>(nframes));
    x.xrd.assign(static_cast<std::size_t>(nframes), 0.0f);
    x.xhd.assign(static_cast<std::size_t>(nframes), 0.0f);
    for (int f = 0; f < nframes; f++) {
        x.xr[f] = static_cast<float>(std::sin(0.31 * f));
        x.xh[f] = static_cast<float>(std::cos(0.17 * f + 0.4));
    }
    // Starts at 1 because frame 0 has no predecessor, so both derivatives stay at the 0 that
    // assign wrote.
    for (int f = 1; f < nframes; f++) {
        x.xrd[f] = x.xr[f] - x.xr[f - 1];
        x.xhd[f] = x.xh[f] - x.xh[f - 1];
    }
    return fmri::physregr::decompose(std::move(x), nframes);
}

// Called after the loop, when iterations() is final; items per second is then samples per second.
void set_samples(benchmark::State& state, int nframes, std::int64_t npts) {
    state.SetItemsProcessed(state.iterations() * nframes * npts);
}

// physregr: the six sums and the solution of every voxel.
void PhysregrFit(benchmark::State& state) {
    const int npix = static_cast<int>(state.range(0));
    // Only 64 and 128 are registered; any other size would be run with 1000 frames.
    const int nframes = npix == 64 ? 300 : 1000;
    const std::int64_t npts = static_cast<std::int64_t>(npix) * npix;
    const auto d = smooth_design(nframes);
    const auto y = slice_samples(nframes, npts);
    fmri::SliceHelper helper(state.range(1) != 0);
    auto fit = fmri::physregr::make_slice_fit(npts);
    // The same fit storage is reused and overwritten on every iteration, so no allocation is
    // timed.
    for (auto _ : state) fmri::physregr::fit_slice(d, y.data(), nframes, npts, 1, 1, fit, &helper);
    set_samples(state, nframes, npts);
}
BENCHMARK(PhysregrFit)->Args({64, 0})->Args({64, 1})->Args({128, 0})->Args({128, 1})->Unit(benchmark::kMillisecond);

// physregr: every corrected frame, in batches of 32.
void PhysregrCorrect(benchmark::State& state) {
    const int npix = static_cast<int>(state.range(0));
    const int nframes = npix == 64 ? 300 : 1000;
    const std::int64_t npts = static_cast<std::int64_t>(npix) * npix;
    const auto d = smooth_design(nframes);
    const auto y = slice_samples(nframes, npts);
    auto fit = fmri::physregr::make_slice_fit(npts);
    // One untimed fit, whose coefficients every timed correction reads.
    fmri::physregr::fit_slice(d, y.data(), nframes, npts, 1, 1, fit);
    // Room for one batch of 32 frames; the last batch is shorter: 300 = 9 * 32 + 12 leaves 12
    // frames, and 1000 = 31 * 32 + 8 leaves 8.
    std::vector<sample_t> out(static_cast<std::size_t>(32 * npts));
    for (auto _ : state)
        for (int f0 = 0; f0 < nframes; f0 += 32)
            fmri::physregr::correct_frames(d, fit, y.data(), f0, std::min(32, nframes - f0), 1, 1, npts, out.data());
    set_samples(state, nframes, npts);
}
BENCHMARK(PhysregrCorrect)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

// physregr: the back-substitution of 4096 right-hand sides, one at a time and side by side.
void PhysregrSolve(benchmark::State& state) {
    const auto d = smooth_design(300);
    const std::int64_t n = 4096;
    // Seven rows, so that rows 1 to 6 match the 1-based vectors the solver uses; row 0 is never
    // filled.
    std::vector<std::vector<float>> in(7, std::vector<float>(n)), out(7, std::vector<float>(n));
    for (int i = 1; i <= 6; i++)
        for (std::int64_t q = 0; q < n; q++) in[i][q] = static_cast<float>((q * 31 + i * 7) % 1000) + 1.0f;
    const float* inp[7];
    float* outp[7];
    for (int i = 0; i <= 6; i++) {
        inp[i] = in[i].data();
        outp[i] = out[i].data();
    }
    for (auto _ : state) {
        // Argument 1 solves all n columns side by side in one call; 0 solves them one vector at a
        // time, which is the baseline.
        if (state.range(0)) {
            fmri::physregr::lubksb_columns(d.L, 6, d.indx, inp, outp, n);
        } else {
            for (std::int64_t q = 0; q < n; q++) {
                // Value-initialised, so element 0, which the loop never sets, is zero.
                fmri::physregr::Vector b{};
                for (int i = 1; i <= 6; i++) b[i] = in[i][q];
                fmri::physregr::lubksb(d.L, 6, d.indx, b);
                for (int i = 1; i <= 6; i++) out[i][q] = b[i];
            }
        }
        // Keeps the solved values observable so the solve is not optimised away.
        benchmark::DoNotOptimize(out[6].data());
    }
    // Here an item is one right-hand side, not a sample.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(PhysregrSolve)->Arg(0)->Arg(1);

// phasecorr: the trend, the Fourier fit and every corrected frame of one slice, in batches of 32.
void PhasecorrSlice(benchmark::State& state) {
    using namespace fmri::phasecorr;
    const int npix = static_cast<int>(state.range(0));
    const int nframes = npix == 64 ? 300 : 1000;
    const std::int64_t npts = static_cast<std::int64_t>(npix) * npix;
    const auto y = slice_samples(nframes, npts);
    PhaseTables ph;
    ph.nframes = nframes;
    ph.nslc = 1;
    for (int f = 0; f < nframes; f++) {
        // Both phases are wrapped into [0, 2π), with different step rates so that they do not line
        // up.
        ph.ecgphase.push_back(static_cast<float>(std::fmod(f * 0.9, 6.283185307179586)));
        ph.respphase.push_back(static_cast<float>(std::fmod(f * 0.37, 6.283185307179586)));
    }
    SliceStore st = make_slice_store(nframes, npts);
    fmri::SliceHelper helper(state.range(1) != 0);
    const TimeSums ts = time_sums(nframes);
    std::vector<sample_t> out(static_cast<std::size_t>(32 * npts));
    for (auto _ : state) {
        // The store is reset on every iteration, so each pass takes in all frames again and timing
        // covers the whole pipeline.
        slice_start(st);
        for (int f = 0; f < nframes; f++) frame_intake(st, f, y.data() + static_cast<std::int64_t>(f) * npts);
        trend_solve(st, ts, first_fitted_frame, &helper);
        fourier_fit(st, ph, 0, &helper);
        for (int f0 = 0; f0 < nframes; f0 += 32) correct_frames(st, 3, f0, std::min(32, nframes - f0), out.data());
    }
    set_samples(state, nframes, npts);
}
BENCHMARK(PhasecorrSlice)->Args({64, 0})->Args({64, 1})->Args({128, 0})->Args({128, 1})->Unit(benchmark::kMillisecond);

}  // namespace
