// Response kernels, RV/HR series and regressor design.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "design.h"
#include "kernels.h"
#include "run.h"
#include "series.h"

using namespace fmri;
using namespace fmri::physregr;

namespace {

// Runs f, which must end the run; returns what it printed on standard error.
template <class F>
std::string refusal(F f) {
    // Capture starts before f runs, so the refusal message goes into the returned text instead of
    // the test log; a reader can then search it for the expected wording.
    testing::internal::CaptureStderr();
    bool ended = false;
    try {
        f();
    } catch (const RunExit& e) {
        // Only a RunExit that report_exit maps to status 1 counts as a refusal; an exit with any
        // other status leaves ended false and fails the check below.
        ended = fmri::report_exit(e) == 1;
    }
    std::string err = testing::internal::GetCapturedStderr();
    // If f returns without throwing, ended stays false and the failure prints whatever f wrote
    // before returning.
    EXPECT_TRUE(ended) << err;
    return err;
}

// Tscan and the slice order are always derived from the other arguments, so two calls that differ
// only in slicetime give parameters that differ only in slice order.
Params run_params(int nframes, int nslc, float TR, int slicetime = 1) {
    Params rp;
    rp.physfile = "rec";
    rp.nframes = nframes;
    rp.nslc = nslc;
    rp.TR = TR;
    rp.Tscan = scan_duration(TR, nframes);
    rp.slicetime = slicetime;
    rp.slorder = make_slorder(slicetime, nslc);
    return rp;
}

// A recording: triggers every `period` s with some variation, a breathing trace whose depth
// changes, the scan starting `lead` s in.
Recording recording(double duration, double lead, double Tresp = 0.04, double period = 0.9) {
    Recording rec;
    // Triggers start at 0.2 s, one per period, each shifted by at most 0.07 s. With the default
    // 0.9 s period the intervals vary but always stay positive.
    for (int k = 0; 0.2 + k * period < duration; k++)
        rec.trig.push_back(static_cast<float>(0.2 + k * period + 0.07 * std::sin(0.5 * k)));
    // The 1e-9 keeps rounding in the repeated additions from adding a sample at the end. The
    // breath's amplitude swings between 100 and 500 around 2000, and samples are rounded to whole
    // units.
    for (double t = 0; t < duration - 1e-9; t += Tresp)
        rec.resp.push_back(std::round(static_cast<float>(2000 + (300 + 200 * std::sin(t / 9)) * std::sin(1.7 * t))));
    rec.time0 = static_cast<float>(lead);
    return rec;
}

}  // namespace

TEST(PhysregrKernels, SamplesAtTwoSecondsPerFrame) {
    // 20 samples of 2 s each, so the kernel covers 40 s.
    const Kernels k = makehrfs(kernel_length(2.0f), 2.0f);
    ASSERT_EQ(k.nhrf, 20);
    EXPECT_NEAR(k.maxr, 0.78378, 1e-5);
    EXPECT_NEAR(k.maxh, 2.01881, 1e-5);
    // Reference values for the first 10 of the 20 samples, matched to within 5e-5.
    const double hrfr[] = {0.0000, 0.9190, 1.0000, 0.3688, -0.2966, -0.7815, -1.0742, -1.2113, -1.2331, -1.1756};
    const double hrfh[] = {-0.0004, 0.5492, 1.0000, 0.7393, 0.1162, -0.5564, -0.9192, -0.7854, -0.4092, -0.1332};
    for (int i = 0; i < 10; i++) {
        EXPECT_NEAR(k.hrfr[i], hrfr[i], 0.00005) << "hrfr[" << i << "]";
        EXPECT_NEAR(k.hrfh[i], hrfh[i], 0.00005) << "hrfh[" << i << "]";
    }
    // These comparisons are exact: the first respiration sample must be exactly 0, and both peaks
    // at sample 2 (4 s) must be exactly 1, not merely within tolerance.
    EXPECT_EQ(k.hrfr[0], 0.0f);
    EXPECT_EQ(k.hrfr[2], 1.0f);
    EXPECT_EQ(k.hrfh[2], 1.0f);
    // The minima of the whole kernels.
    EXPECT_EQ(std::min_element(k.hrfr.begin(), k.hrfr.end()) - k.hrfr.begin(), 8);
    EXPECT_EQ(std::min_element(k.hrfh.begin(), k.hrfh.end()) - k.hrfh.begin(), 6);
}

TEST(PhysregrKernels, LengthAndPeaksFollowTheTimePerFrame) {
    // nhrf is 40 s over TR, truncated: 40 at 1 s, 13 at 3 s, 5 at 7.5 s, and 0 at 41 s. At 0.001
    // the float is slightly above 1 ms, so 40 divided by it falls just short of 40000. A peak
    // index of -1 skips that check.
    struct Case { float TR; int nhrf, peak_r, peak_h; bool usable; } cases[] = {
        {1.0f, 40, 3, 4, true}, {3.0f, 13, 1, 1, true}, {7.5f, 5, -1, 1, false},
        {41.0f, 0, -1, -1, false}, {0.001f, 39999, -1, -1, true},  // 0.001 as a float is a little above 1 ms
    };
    for (const auto& c : cases) {
        const Kernels k = makehrfs(kernel_length(c.TR), c.TR);
        EXPECT_EQ(k.nhrf, c.nhrf) << c.TR;
        EXPECT_EQ(k.usable(), c.usable) << c.TR;
        if (c.peak_r >= 0) {
            EXPECT_EQ(k.hrfr[c.peak_r], 1.0f) << c.TR;
        }
        // At 7.5 s the heart-rate peak is listed but never checked, because that kernel is not
        // usable.
        if (c.peak_h >= 0 && c.usable) {
            EXPECT_EQ(k.hrfh[c.peak_h], 1.0f) << c.TR;
        }
    }
    // check_kernels must refuse the 7.5 s kernel, and its message must contain the figure 7.06 s.
    EXPECT_NE(refusal([] { check_kernels(makehrfs(kernel_length(7.5f), 7.5f), 7.5f); }).find("7.06 s"),
              std::string::npos);
}

TEST(PhysregrHeartRate, WindowsAndTheirFallbacks) {
    std::vector<float> every_second;
    for (int k = 1; k <= 20; k++) every_second.push_back(static_cast<float>(k));
    const std::vector<float> uneven = {1.0f, 2.0f, 4.0f, 10.0f, 10.5f};
    // The window is Twin wide and centred on t; for example, 10.5 with 6 s spans 7.5 to 13.5 s.
    // The rate is 60 times the number of trigger intervals inside the window, divided by their
    // span. With fewer than two triggers inside, a neighbouring interval is used: 4 to 10 s (6 s)
    // gives 10.
    struct Case { const std::vector<float>* trig; float t, Twin, want; const char* what; } cases[] = {
        {&every_second, 10.5f, 6.0f, 60.0f, "triggers 8..13 s: 5 intervals in 5 s"},
        {&uneven, 4.0f, 2.0f, 30.0f, "one trigger (4 s): the interval ending there, 2 s"},
        {&uneven, 7.0f, 2.0f, 10.0f, "no trigger inside: the spanning interval 4..10 s"},
        {&uneven, 0.0f, 1.0f, 60.0f, "window ends before the first trigger: the first interval"},
        {&uneven, 1.2f, 1.0f, 60.0f, "only the first trigger inside: the first interval"},
        {&uneven, 12.0f, 2.0f, 120.0f, "window after the last trigger: the last interval"},
        {&uneven, 10.2f, 1.0f, 120.0f, "two triggers 0.5 s apart"},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(heart_rate_at(*c.trig, c.t, c.Twin), c.want) << c.what;
}

TEST(PhysregrRespirationVolume, WindowPlacement) {
    // Start and end are inclusive indices at (t ∓ Twin/2) / Tresp; for example, 7 / 0.04 = 175 and
    // 13 / 0.04 = 325. A window reaching before sample 0 is shifted and keeps its 151 samples. One
    // reaching past the end is cut and keeps its start.
    struct Case { std::int64_t nresp; float t, Twin; double Tresp; std::int64_t start, end; } cases[] = {
        {1000, 10.0f, 6.0f, 0.04, 175, 325},   // 7 s to 13 s, 151 samples
        {1000, 1.0f, 6.0f, 0.04, 0, 150},      // moved to begin at sample 0
        {300, 10.0f, 6.0f, 0.04, 175, 299},    // cut at the last sample
        {2000, 10.0f, 6.0f, 0.025, 280, 520},  // profile B: 241 samples over the same 6 s
    };
    for (const auto& c : cases) {
        const RvWindow w = rv_window(c.nresp, c.t, c.Twin, c.Tresp);
        EXPECT_EQ(w.start, c.start) << c.t;
        EXPECT_EQ(w.end, c.end) << c.t;
    }
}

TEST(PhysregrRespirationVolume, NegativeRoundedVarianceCountsAsZero) {
    // 151 samples of 4097: the single-precision squares make the variance -1.
    const std::vector<float> flat(151, 4097.0f);
    // The window {0, 150} is inclusive and takes all 151 samples.
    EXPECT_EQ(resp_volume(flat, {0, 150}), 0.0f);
    const std::vector<float> two = {1.0f, 3.0f};
    // 1 and 3 give 1, which a spread taken over n − 1 would not give.
    EXPECT_EQ(resp_volume(two, {0, 1}), 1.0f);
}

TEST(PhysregrSeries, MeansRemovedAndRvScaledToOne) {
    const Params rp = run_params(60, 4, 2.0f);
    // 60 frames of 2 s, starting 10 s in, use 130 s of the 135 s trace.
    const Series s = make_rvhr(recording(135, 10), rp, profile_a);
    // The maximum is taken over every slice, so the check requires only the largest RV value in
    // the whole series to be exactly 1.
    float largest = 0;
    for (int isl = 0; isl < rp.nslc; isl++) {
        double sr = 0, sh = 0;
        for (int f = 0; f < rp.nframes; f++) {
            sr += s.rv_at(f, isl);
            sh += s.hrate_at(f, isl);
            largest = std::max(largest, std::fabs(s.rv_at(f, isl)));
        }
        // The mean removal is checked per slice; heart rate gets the looser tolerance.
        EXPECT_NEAR(sr, 0.0, 1e-4) << isl;
        EXPECT_NEAR(sh, 0.0, 1e-3) << isl;
    }
    EXPECT_EQ(largest, 1.0f);
}

TEST(PhysregrSeries, InterleavedTimingMovesRvButNotHr) {
    const Recording rec = recording(135, 10);
    const Series seq = make_rvhr(rec, run_params(60, 5, 2.0f, 1), profile_a);
    const Series itl = make_rvhr(rec, run_params(60, 5, 2.0f, 2), profile_a);
    // Exact equality: without a times file, the heart-rate series does not depend on the
    // acquisition order.
    EXPECT_EQ(seq.hrate, itl.hrate);
    EXPECT_NE(seq.rv, itl.rv);
}

TEST(PhysregrSeries, RunsTheModelCannotUseAreRefused) {
    Recording flat = recording(135, 10);
    // A constant trace gives zero spread in every window.
    std::fill(flat.resp.begin(), flat.resp.end(), 2000.0f);
    EXPECT_NE(refusal([&] { make_rvhr(flat, run_params(60, 2, 2.0f), profile_a); }).find("never changes"),
              std::string::npos);
    // A window shorter than the respiration sampling holds one sample: RV 0 everywhere.
    Params narrow = run_params(60, 2, 2.0f);
    // 0.03 s is below the 0.04 s sampling step.
    narrow.Twin = 0.03f;
    EXPECT_NE(refusal([&] { make_rvhr(recording(135, 10), narrow, profile_a); }).find("never changes"),
              std::string::npos);
    Recording same = recording(135, 10);
    // Two triggers at the same time leave a single 0 s interval, so the rate has no finite value.
    same.trig = {50.0f, 50.0f};
    EXPECT_NE(refusal([&] { make_rvhr(same, run_params(60, 2, 2.0f), profile_a); }).find("not a finite"),
              std::string::npos);
}

TEST(PhysregrDesign, RegressorsScaledAndDifferenced) {
    const Params rp = run_params(40, 3, 2.0f);
    const Series s = make_rvhr(recording(95, 10), rp, profile_a);
    const Kernels k = makehrfs(kernel_length(rp.TR), rp.TR);
    for (int isl = 0; isl < rp.nslc; isl++) {
        const Regressors x = make_regressors(s, k, isl);
        float mr = 0, mh = 0;
        for (int f = 0; f < rp.nframes; f++) {
            mr = std::max(mr, std::fabs(x.xr[f]));
            mh = std::max(mh, std::fabs(x.xh[f]));
        }
        EXPECT_EQ(mr, 1.0f);
        EXPECT_EQ(mh, 1.0f);
        // The first frame has no previous frame, so its difference is 0.
        EXPECT_EQ(x.xrd[0], 0.0f);
        EXPECT_EQ(x.xhd[0], 0.0f);
        // Fitting starts at frame 3, yet the difference at frame 3 still uses frame 2's value.
        EXPECT_EQ(x.xrd[3], x.xr[3] - x.xr[2]);  // reaches into the unfitted frames
        EXPECT_EQ(x.xhd[7], x.xh[7] - x.xh[6]);
    }
}

TEST(PhysregrDesign, KernelLongerThanTheRunUsesTheFramesThereAre) {
    // 40 / 0.5 = 80 kernel samples for 12 frames: frame f sums f + 1 terms.
    const Params rp = run_params(12, 1, 0.5f);
    // The trace ends exactly at the end of the scan: a 10 s lead plus 12 × 0.5 s.
    const Series s = make_rvhr(recording(16, 10), rp, profile_a);
    const Kernels k = makehrfs(kernel_length(rp.TR), rp.TR);
    ASSERT_EQ(k.nhrf, 80);
    const Regressors x = make_regressors(s, k, 0);
    for (int f = 0; f < rp.nframes; f++) {
        float sum = 0.0f;
        // The sum is built in float, in the same order, and divided by scale_r once at the end, so
        // x.xr must match it bit for bit. Frame f can reach back only to frame 0.
        for (int j = 0; j <= f; j++) sum = sum + k.hrfr[j] * s.rv_at(f - j, 0);
        EXPECT_EQ(x.xr[f], sum / x.scale_r) << f;
    }
}

TEST(PhysregrDesign, FactorsReproduceTheNormalMatrix) {
    const Params rp = run_params(50, 2, 2.0f);
    const Series s = make_rvhr(recording(115, 10), rp, profile_a);
    const Kernels k = makehrfs(kernel_length(rp.TR), rp.TR);
    // Slice index 1, the second of two slices.
    const Design d = setup(s, k, 1);
    // The normal matrix from the regressors, in double precision.
    double A[7][7] = {};
    // Columns are the constant, the frame number and the four regressors, over frames 3 to 49.
    // Indices start at 1 to match L and indx.
    for (int f = 3; f < rp.nframes; f++) {
        const double v[7] = {0, 1, double(f), d.x.xr[f], d.x.xh[f], d.x.xrd[f], d.x.xhd[f]};
        for (int i = 1; i <= 6; i++)
            for (int j = 1; j <= 6; j++) A[i][j] += v[i] * v[j];
    }
    // 47 fitted frames, so the constant column's sum of squares is 47.
    EXPECT_EQ(A[1][1], 47.0);
    // L * U reproduces the rows of A in the order the pivots left them.
    int perm[7] = {0, 1, 2, 3, 4, 5, 6};
    // indx[j] names the row swapped with row j at step j. Replaying the swaps in order gives which
    // row of A ended up as row j.
    for (int j = 1; j <= 6; j++) std::swap(perm[j], perm[d.indx[j]]);
    for (int i = 1; i <= 6; i++) {
        for (int j = 1; j <= 6; j++) {
            double lu = 0;
            // d.L holds both factors: U on and above the diagonal, and L below it with an implied
            // unit diagonal, which m == i supplies.
            for (int m = 1; m <= std::min(i, j); m++) lu += (m == i ? 1.0 : d.L[i][m]) * d.L[m][j];
            // Gram matrix: |A[i][j]| <= sqrt(A[i][i] A[j][j]), the scale of the rounding.
            const double scale = std::sqrt(A[perm[i]][perm[i]] * A[j][j]);
            EXPECT_NEAR(lu, A[perm[i]][j], 1e-5 * scale) << i << "," << j;
        }
    }
}

TEST(PhysregrDesign, ConstantSeriesRefusedForEverySlice) {
    const Params rp = run_params(30, 2, 2.0f);
    Series s = make_rvhr(recording(75, 10), rp, profile_a);
    const Kernels k = makehrfs(kernel_length(rp.TR), rp.TR);
    // hrate is stored frame-major, with frame f and slice isl at f × nslc + isl. This zeroes slice
    // index 1, which the message numbers as slice 2.
    for (int f = 0; f < rp.nframes; f++) s.hrate[static_cast<std::size_t>(f) * 2 + 1] = 0.0f;
    const std::string err = refusal([&] { check_regressors(s, k); });
    EXPECT_NE(err.find("slice 2"), std::string::npos) << err;
    EXPECT_NE(err.find("heart rate"), std::string::npos) << err;
}

// With a times file both series are sampled at each slice's own time: the RV series is
// the one of the matching acquisition order, and the HR series of a slice is the one the
// slice acquired at that time has without it.
TEST(PhysregrSeries, SliceTimesServeBothSeries) {
    const int nframes = 30, nslc = 5;
    const float TR = 2.0f;
    // The 80 s trace covers the 10 s lead, the 60 s scan and 10 s more.
    const Recording rec = recording(nframes * TR + 20, 10);
    const Series interleaved = make_rvhr(rec, run_params(nframes, nslc, TR, 2), profile_a);
    const Series sequential = make_rvhr(rec, run_params(nframes, nslc, TR, 1), profile_a);

    Params rp = run_params(nframes, nslc, TR, 1);
    const std::vector<int> pos = make_slorder(2, nslc);
    for (int isl = 0; isl < nslc; ++isl)
        rp.slice_frac.push_back(static_cast<float>(pos[static_cast<std::size_t>(isl)]) / static_cast<float>(nslc));
    const Series given = make_rvhr(rec, rp, profile_a);

    EXPECT_EQ(given.rv, interleaved.rv);
    bool hr_differs_from_interleaved = false;
    for (int f = 0; f < nframes; ++f)
        for (int isl = 0; isl < nslc; ++isl) {
            // Slice isl's heart rate equals, in the sequential run, that of the slice acquired at
            // position pos[isl].
            EXPECT_EQ(given.hrate_at(f, isl), sequential.hrate_at(f, pos[static_cast<std::size_t>(isl)]))
                << f << " " << isl;
            // This also confirms that the interleaved run, which samples heart rate by slice
            // number, gives something else.
            hr_differs_from_interleaved |= given.hrate_at(f, isl) != interleaved.hrate_at(f, isl);
        }
    EXPECT_TRUE(hr_differs_from_interleaved);
}
