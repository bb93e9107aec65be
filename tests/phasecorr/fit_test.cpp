/*
 * Tests the fit that removes cardiac and respiratory fluctuations from one slice. Each voxel's
 * frames are taken in, a quadratic trend in the frame index is solved over the fitted frames, and
 * eight Fourier coefficients of the cardiac and respiratory phases are then fitted. Frames are
 * corrected in a mode that removes cardiac terms, respiratory terms or both. The calls must come
 * in order: make_slice_store, slice_start, frame_intake for each frame, trend_solve with
 * time_sums, fourier_fit, and only then correct_frame or correct_frames. The last test also runs
 * the slice pipeline, with and without its second thread, and compares every voxel bit for bit
 * with that voxel fitted alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "fit.h"
#include "pipeline.h"

using namespace fmri::phasecorr;
using fmri::sample_t;

namespace {

// Phase tables of one slice from a function of the frame.
PhaseTables one_slice_phases(int nframes, const std::function<float(int)>& ecg, const std::function<float(int)>& resp) {
    PhaseTables ph;
    ph.nframes = nframes;
    ph.nslc = 1;
    // One phase of each kind per frame, in frame order, so a table built here is indexed by frame
    // number.
    for (int f = 0; f < nframes; ++f) {
        ph.ecgphase.push_back(ecg(f));
        ph.respphase.push_back(resp(f));
    }
    return ph;
}

// Irregular but reproducible phases spread over a full turn.
float spread(int f, double step) {
    // The fractional part of f * step scaled to a full turn, so the result lies in [0, 2π): for f
    // = 2 and step 0.2360679775, x = 0.472 and the angle is about 2.97.
    const double x = f * step;
    return static_cast<float>(6.283185307179586 * (x - std::floor(x)));
}

const PhaseTables& irregular_phases(int nframes) {
    // One table per frame count, built on first use; std::map never moves its nodes, so the
    // returned reference stays valid while later counts are added.
    static std::map<int, PhaseTables> cache;
    auto& ph = cache[nframes];
    // An entry whose nframes is still 0 has just been created by operator[] and is filled here.
    // The respiratory phase is shifted by −3, into [−3, 2π − 3).
    if (ph.nframes == 0)
        ph = one_slice_phases(
            nframes, [](int f) { return spread(f, 0.6180339887); }, [](int f) { return spread(f, 0.2360679775) - 3.0f; });
    return ph;
}

// series[i][f]: voxel i at frame f.
SliceStore fitted(const std::vector<std::vector<sample_t>>& series, const PhaseTables& ph, FitReport* report = nullptr) {
    // Every series must hold the same number of frames and there must be at least one voxel, since
    // the frame count comes from the first series.
    const int nframes = static_cast<int>(series[0].size());
    const auto npts = static_cast<std::int64_t>(series.size());
    SliceStore st = make_slice_store(nframes, npts);
    slice_start(st);
    for (int f = 0; f < nframes; ++f) {
        std::vector<sample_t> img;
        // Transposes the voxel series into frame images, the order in which frame_intake takes
        // them.
        for (const auto& s : series) img.push_back(s[static_cast<std::size_t>(f)]);
        frame_intake(st, f, img.data());
    }
    // time_sums depends only on the frame count, and the trend must be solved before the Fourier
    // fit uses it.
    trend_solve(st, time_sums(nframes));
    const FitReport rep = fourier_fit(st, ph, 0);
    if (report) *report = rep;
    return st;
}

// Returns a new image of st.npts samples, so the store's own data is left as it was.
std::vector<sample_t> corrected(SliceStore& st, int f, int mode) {
    std::vector<sample_t> out(static_cast<std::size_t>(st.npts));
    correct_frame(st, f, mode, out.data());
    return out;
}

std::vector<sample_t> frame_of(const std::vector<std::vector<sample_t>>& series, int f) {
    std::vector<sample_t> img;
    for (const auto& s : series) img.push_back(s[static_cast<std::size_t>(f)]);
    return img;
}

TEST(PhasecorrTrend, WorkedExamplesAreExact) {
    struct Case {
        std::vector<sample_t> fitted;  // frames 3 onward
        TimeSums sums;
        float Sy, Syt, Sytt, c0, c1, c2;
    } cases[] = {
        {{106, 108, 110, 112}, {4, 18, 86, 432, 2258, 80}, 436, 1972, 9464, 100, 2, 0},
        {{10, 20, 15}, {3, 12, 50, 216, 962, 4}, 45, 185, 785, -110, 62.5f, -7.5f},
    };
    // Time is the frame number itself. In the first case St = 3+4+5+6 = 18 and Syt =
    // 106·3+108·4+110·5+112·6 = 1972, and the samples lie on 100 + 2t. In the second case the
    // parabola through (3,10), (4,20), (5,15) has c2 = −7.5, c1 = 62.5 and c0 = −110. den is the
    // determinant of the matrix of S0..Stttt: 3(50·962−216²) − 12(12·962−216·50) + 50(12·216−50²)
    // = 4.
    for (const auto& c : cases) {
        const int nframes = 3 + static_cast<int>(c.fitted.size());
        SCOPED_TRACE(nframes);
        const TimeSums ts = time_sums(nframes);
        EXPECT_EQ(ts.S0, c.sums.S0);
        EXPECT_EQ(ts.St, c.sums.St);
        EXPECT_EQ(ts.Stt, c.sums.Stt);
        EXPECT_EQ(ts.Sttt, c.sums.Sttt);
        EXPECT_EQ(ts.Stttt, c.sums.Stttt);
        EXPECT_EQ(ts.den, c.sums.den);
        // Two voxels alike in the fitted frames and unlike in frames 0..2.
        std::vector<sample_t> v1 = {0, 0, 0}, v2 = {-32768, 32767, 999};
        v1.insert(v1.end(), c.fitted.begin(), c.fitted.end());
        v2.insert(v2.end(), c.fitted.begin(), c.fitted.end());
        // Both voxels give equal sums and coefficients even though their first three samples span
        // −32768 to 32767, so frames 0..2 add nothing to the sums.
        SliceStore st = fitted({v1, v2}, irregular_phases(nframes));
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(st.Sy[i], c.Sy);
            EXPECT_EQ(st.Syt[i], c.Syt);
            EXPECT_EQ(st.Sytt[i], c.Sytt);
            EXPECT_EQ(st.c0[i], c.c0);
            EXPECT_EQ(st.c1[i], c.c1);
            EXPECT_EQ(st.c2[i], c.c2);
            // The trend passes through every fitted sample: nothing is left to fit.
            for (const auto& map : st.coef) EXPECT_EQ(map[i], 0.0f);
        }
    }
    // With three frames no frame is fitted, so every sum is zero and so is den.
    EXPECT_EQ(time_sums(3).den, 0.0f);
}

TEST(PhasecorrFit, VoxelOnAQuadraticComesOutUnchanged) {
    const int nframes = 40;
    struct Quad {
        int a, b, c;
    } quads[] = {{2000, -30, 1}, {-500, 10, 0}, {100, 0, 2}, {0, 0, 0}, {32000, -700, 5}};
    std::vector<std::vector<sample_t>> series;
    for (const auto& q : quads) {
        std::vector<sample_t> s;
        // Every sample fits in 16 bits: the largest is 32000 at t = 0, and the last {2000, −30, 1}
        // sample is 2351.
        for (int t = 0; t < nframes; ++t) s.push_back(static_cast<sample_t>(q.a + q.b * t + q.c * t * t));
        series.push_back(s);
    }
    // The samples lie exactly on a quadratic, so after the trend nothing is left for the eight
    // terms; mode 3 then gives back each input to within 1.
    SliceStore st = fitted(series, irregular_phases(nframes));
    // Zero up to single-precision rounding of the trend (samples up to 32000).
    for (const auto& map : st.coef)
        for (float c : map) EXPECT_NEAR(c, 0.0f, 0.2f);
    for (int f = 0; f < nframes; ++f) {
        const auto out = corrected(st, f, 3);
        const auto in = frame_of(series, f);
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i], in[i], 1) << "voxel " << i << " frame " << f;
    }
}

TEST(PhasecorrFit, FramesZeroToTwoNeitherEnterTheFitNorChange) {
    const int nframes = 30;
    std::vector<std::vector<sample_t>> a, b;
    for (int i = 0; i < 6; ++i) {
        std::vector<sample_t> s;
        for (int t = 0; t < nframes; ++t)
            s.push_back(static_cast<sample_t>(1000 + 50 * std::cos(0.7 * t + i) + 13 * ((t * 7 + i) % 5)));
        a.push_back(s);
        // s is pushed into a before its first three samples are overwritten, so a and b differ
        // only in frames 0..2.
        for (int t = 0; t < 3; ++t) s[static_cast<std::size_t>(t)] = static_cast<sample_t>(-20000 + 9000 * t + i);
        b.push_back(s);
    }
    SliceStore sa = fitted(a, irregular_phases(nframes)), sb = fitted(b, irregular_phases(nframes));
    // Equal trend and Fourier coefficients show those three frames are outside the fit, and every
    // mode still returns them as read.
    EXPECT_EQ(sa.c0, sb.c0);
    EXPECT_EQ(sa.c1, sb.c1);
    EXPECT_EQ(sa.c2, sb.c2);
    for (int k = 0; k < ncoef; ++k) EXPECT_EQ(sa.coef[k], sb.coef[k]) << coef_names[k];
    for (int mode : {1, 2, 3})
        for (int f = 0; f < 3; ++f) EXPECT_EQ(corrected(sb, f, mode), frame_of(b, f)) << "mode " << mode;
}

TEST(PhasecorrFit, EstimatesAndRemovesAPhaseLockedFluctuation) {
    const int nframes = 200;
    const PhaseTables& ph = irregular_phases(nframes);
    std::vector<sample_t> s;
    for (int t = 0; t < nframes; ++t)
        s.push_back(static_cast<sample_t>(std::lround(1000 + 0.5 * t + 50 * std::cos(ph.ecgphase[t]) +
                                                      30 * std::sin(2 * ph.respphase[t]))));
    SliceStore st = fitted({s}, ph);
    EXPECT_NEAR(st.coef[0][0], 50, 3);  // a1c
    EXPECT_NEAR(st.coef[7][0], 30, 3);  // b2r
    for (int k : {1, 2, 3, 4, 5, 6}) EXPECT_NEAR(st.coef[k][0], 0, 3) << coef_names[k];
    for (int t = 3; t < nframes; ++t)
        EXPECT_NEAR(corrected(st, t, 3)[0], 1000 + 0.5 * t, 4) << "the trend stays, the fluctuations go: frame " << t;
}

// Every one of the eight terms with its own amplitude, on phases whose eight basis
// functions are all but orthogonal (steps of sqrt 2 - 1 and sqrt 3 - 1 turns, unrelated
// to each other): each coefficient must come back at its own place, so a sine taken for a
// cosine, or one term's basis paired with another's coefficient, shows by value.
TEST(PhasecorrFit, EachOfTheEightTermsComesBackAtItsOwnPlace) {
    const int nframes = 1000;
    const PhaseTables ph = one_slice_phases(
        nframes, [](int f) { return spread(f, 0.41421356237); }, [](int f) { return spread(f, 0.73205080757) - 3.0f; });
    // a1c b1c a2c b2c a1r b1r a2r b2r, at least 12 apart in size: far beyond what the
    // estimates' cross-talk and the samples' rounding leave (under 0.5 here)
    const double amp[ncoef] = {60, -45, 30, -75, 90, -18, 102, -120};
    auto term = [&](int k, int f) {
        // k picks the term: k < 4 uses the cardiac phase and the rest the respiratory phase, k % 4
        // < 2 means the first harmonic and otherwise the second, and even k takes the cosine and
        // odd k the sine. So k = 3 is sin(2·ecg) and k = 4 is cos(resp).
        const double phi = k < 4 ? ph.ecgphase[static_cast<std::size_t>(f)] : ph.respphase[static_cast<std::size_t>(f)];
        const double angle = (k % 4 < 2 ? 1 : 2) * phi;
        return amp[k] * (k % 2 == 0 ? std::cos(angle) : std::sin(angle));
    };
    // Two voxels: the terms as they are, and with every sign turned over, on a level and drift.
    std::vector<std::vector<sample_t>> series(2);
    std::vector<double> cardiac(nframes), respiratory(nframes);
    for (int f = 0; f < nframes; ++f) {
        // cardiac and respiratory hold voxel 0's sums of terms; voxel 1 uses the same sums with
        // the opposite sign.
        for (int k = 0; k < ncoef; ++k) (k < 4 ? cardiac : respiratory)[static_cast<std::size_t>(f)] += term(k, f);
        const double level = 3000 + 0.8 * f;
        const double fluct = cardiac[static_cast<std::size_t>(f)] + respiratory[static_cast<std::size_t>(f)];
        // The level reaches about 3799 and the fluctuation is at most 540 in size, so rounding
        // stays inside 16 bits.
        series[0].push_back(static_cast<sample_t>(std::lround(level + fluct)));
        series[1].push_back(static_cast<sample_t>(std::lround(level - fluct)));
    }
    SliceStore st = fitted(series, ph);
    for (int k = 0; k < ncoef; ++k) {
        EXPECT_NEAR(st.coef[k][0], amp[k], 1.5) << coef_names[k];
        EXPECT_NEAR(st.coef[k][1], -amp[k], 1.5) << coef_names[k];
    }
    // Each mode takes away its own four terms and leaves the other four.
    for (int f = 3; f < nframes; ++f) {
        const double level = 3000 + 0.8 * f;
        const double c = cardiac[static_cast<std::size_t>(f)], r = respiratory[static_cast<std::size_t>(f)];
        // Mode 1 leaves the respiratory part, mode 2 leaves the cardiac part, and mode 3 leaves
        // only the level and drift.
        struct Case { int mode; double left; } cases[] = {{1, r}, {2, c}, {3, 0}};
        for (const auto& m : cases) {
            const auto out = corrected(st, f, m.mode);
            EXPECT_NEAR(out[0], level + m.left, 4) << "mode " << m.mode << " frame " << f;
            EXPECT_NEAR(out[1], level - m.left, 4) << "mode " << m.mode << " frame " << f;
        }
    }
}

TEST(PhasecorrFit, ModeUsesItsTwoLowestBits) {
    const int nframes = 50;
    std::vector<std::vector<sample_t>> series;
    for (int i = 0; i < 4; ++i) {
        std::vector<sample_t> s;
        for (int t = 0; t < nframes; ++t) s.push_back(static_cast<sample_t>(500 + 40 * std::sin(1.3 * t * (i + 1))));
        series.push_back(s);
    }
    SliceStore st = fitted(series, irregular_phases(nframes));
    struct Case {
        int mode, acts_as;
    } cases[] = {{0, 0}, {4, 0}, {5, 1}, {6, 2}, {7, 3}, {-1, 3}};
    for (int f = 0; f < nframes; ++f) {
        // Mode 0 returns each frame exactly as read.
        EXPECT_EQ(corrected(st, f, 0), frame_of(series, f));
        for (const auto& c : cases) EXPECT_EQ(corrected(st, f, c.mode), corrected(st, f, c.acts_as)) << c.mode;
    }
    // These checks show that modes 1, 2 and 3 each change frame 10 and differ from one another, so
    // the equalities above are not all trivially the unchanged image.
    EXPECT_NE(corrected(st, 10, 1), frame_of(series, 10));
    EXPECT_NE(corrected(st, 10, 2), frame_of(series, 10));
    EXPECT_NE(corrected(st, 10, 1), corrected(st, 10, 3));
}

TEST(PhasecorrFit, ZeroSumOfSquaresSetsThatCoefficientToZero) {
    const int nframes = 20;
    std::vector<std::vector<sample_t>> series;
    for (int i = 0; i < 3; ++i) {
        std::vector<sample_t> s;
        for (int t = 0; t < nframes; ++t) s.push_back(static_cast<sample_t>(300 + 25 * std::cos(2.1 * t + i)));
        series.push_back(s);
    }
    auto zero = [](int) { return 0.0f; };
    auto moving = [](int f) { return spread(f, 0.381966); };
    struct Case {
        bool ecg_zero, resp_zero;
        std::vector<int> zeroed;  // coefficient indices
    } cases[] = {
        {false, false, {}},
        {true, false, {1, 3}},  // b1c, b2c: sine of a zero angle
        {false, true, {5, 7}},  // b1r, b2r
        {true, true, {1, 3, 5, 7}},
    };
    for (const auto& c : cases) {
        FitReport rep;
        // Wrapping zero in std::function gives the two operands of ?: a common type, and moving
        // converts to it; two different lambda types would not compile.
        PhaseTables ph = one_slice_phases(nframes, c.ecg_zero ? std::function<float(int)>(zero) : moving,
                                          c.resp_zero ? std::function<float(int)>(zero) : moving);
        SliceStore st = fitted(series, ph, &rep);
        // A zero sum of squares sets only that coefficient to 0; no voxel is counted as
        // uncorrected.
        EXPECT_EQ(rep.uncorrected, 0);
        for (int k = 0; k < ncoef; ++k) {
            const bool want = std::find(c.zeroed.begin(), c.zeroed.end(), k) != c.zeroed.end();
            EXPECT_EQ(rep.zero_sumsq[k], want) << coef_names[k];
            for (float v : st.coef[k]) {
                EXPECT_TRUE(std::isfinite(v)) << coef_names[k];
                if (want) {
                    EXPECT_EQ(v, 0.0f) << coef_names[k];
                }
            }
        }
    }
}

TEST(PhasecorrFit, NonFiniteFitLeavesVoxelsAsRead) {
    const int nframes = 20;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<sample_t>> series;
    for (int i = 0; i < 5; ++i) {
        std::vector<sample_t> s;
        for (int t = 0; t < nframes; ++t) s.push_back(static_cast<sample_t>(700 + 90 * std::sin(0.9 * t + i)));
        series.push_back(s);
    }
    struct Case {
        int bad_frame;
        std::int64_t uncorrected;
    } cases[] = {{1, 0}, {3, 5}, {19, 5}};  // a frame outside the fit does no harm
    for (const auto& c : cases) {
        // A copy, so the NaN written below never reaches the cached table that other tests share.
        PhaseTables ph = irregular_phases(nframes);
        ph.ecgphase[static_cast<std::size_t>(c.bad_frame)] = nan;
        FitReport rep;
        SliceStore st = fitted(series, ph, &rep);
        // A NaN phase at a fitted frame (3 or 19) leaves all five voxels uncorrected, with every
        // coefficient 0, and every mode then returns the frames as read.
        EXPECT_EQ(rep.uncorrected, c.uncorrected) << "NaN at frame " << c.bad_frame;
        for (const auto& map : st.coef)
            for (float v : map) EXPECT_TRUE(c.uncorrected ? v == 0.0f : std::isfinite(v));
        if (c.uncorrected) {
            for (int f = 0; f < nframes; ++f) EXPECT_EQ(corrected(st, f, 3), frame_of(series, f)) << f;
        }
    }
}

// The frames of one slice as a stack in memory, and where its corrected frames go.
struct MemoryStack final : fmri::FrameSource, fmri::FrameSink {
    std::int64_t npts = 0;
    std::vector<sample_t> images;
    // Copies n whole images starting at image k0; the last argument is not used.
    void read(std::int64_t k0, std::int64_t n, sample_t* out, const sample_t*) override {
        std::copy_n(images.data() + k0 * npts, n * npts, out);
    }
    void write(std::int64_t k0, std::int64_t n, const sample_t* in) override {
        // Grows the stack so that a batch lands at its own frame index whatever order batches
        // arrive in; resize zero-fills any gap.
        if (images.size() < static_cast<std::size_t>((k0 + n) * npts)) images.resize(static_cast<std::size_t>((k0 + n) * npts));
        std::copy_n(in, n * npts, images.data() + k0 * npts);
    }
    void finish() override {}
};

TEST(PhasecorrFit, EveryVoxelMatchesItsOwnOneVoxelFitBitForBit) {
    // A slice of many voxels (more than one block, not a multiple of any vector width), run
    // through the slice pipeline with and without its second thread (sums added while the
    // frames come in, blocks shared, frames corrected ahead), against each voxel fitted
    // alone, where no loop is wide and nothing is shared. Frames are corrected in batches
    // and one at a time, in turn and out of turn.
    const int nframes = 45;
    const std::int64_t npts = 1237;
    const PhaseTables& ph = irregular_phases(nframes);
    std::vector<std::vector<sample_t>> series(static_cast<std::size_t>(npts));
    // A linear congruential sequence; the top 16 bits of each state, shifted down by 32768, cover
    // the whole 16-bit range, so sums and trends are tested on extreme samples.
    std::uint32_t state = 777;
    for (auto& s : series)
        for (int t = 0; t < nframes; ++t) {
            state = state * 1664525u + 1013904223u;
            s.push_back(static_cast<sample_t>(static_cast<int>(state >> 16) - 32768));
        }
    // Compares bit patterns, not values, so a differing sign of zero or a NaN counts as a
    // mismatch, unlike ==.
    const auto same_bits = [](const std::vector<float>& a, std::size_t i, float b) {
        return std::memcmp(&a[i], &b, sizeof b) == 0;
    };
    MemoryStack input;
    input.npts = npts;
    for (int f = 0; f < nframes; ++f) {
        const auto img = frame_of(series, f);
        input.images.insert(input.images.end(), img.begin(), img.end());
    }
    for (bool threads : {false, true}) {
        SliceStore st = make_slice_store(nframes, npts);
        fmri::SlicePipeline pipe(st.ydata.data(), nframes, npts, 4, threads);
        slice_start(st);
        // The callback adds trend sums for frames f0 to f1 while the frames are still coming in,
        // and the value read returns is handed to trend_solve with the pipeline's helper.
        const int summed =
            pipe.read(input, 0, {first_fitted_frame, 8, [&st](int f0, int f1) { trend_add_frames(st, f0, f1); }});
        trend_solve(st, time_sums(nframes), summed, pipe.helper());
        fourier_fit(st, ph, 0, pipe.helper());
        std::map<int, std::vector<std::vector<sample_t>>> out;  // mode -> frame -> image
        // Modes are corrected in the order 3, 1, 2 from one fit, each into a fresh stack; the size
        // check shows every frame was written.
        for (int mode : {3, 1, 2}) {
            MemoryStack written;
            written.npts = npts;
            pipe.correct_and_write(written, 0, [&st, mode](int f0, int nf, sample_t* images) {
                correct_frames(st, mode, f0, nf, images);
            });
            ASSERT_EQ(written.images.size(), static_cast<std::size_t>(nframes * npts));
            for (int f = 0; f < nframes; ++f)
                out[mode].emplace_back(written.images.begin() + f * npts, written.images.begin() + (f + 1) * npts);
        }
        for (std::size_t i = 0; i < series.size(); ++i) {
            // fitted() uses frame_intake alone, with no pipeline, so sums, trend, all eight
            // coefficients and the corrected samples must all match it exactly.
            SliceStore one = fitted({series[i]}, ph);
            ASSERT_TRUE(same_bits(st.Sy, i, one.Sy[0]) && same_bits(st.Syt, i, one.Syt[0]) &&
                        same_bits(st.Sytt, i, one.Sytt[0]))
                << "voxel " << i;
            ASSERT_TRUE(same_bits(st.c0, i, one.c0[0]) && same_bits(st.c1, i, one.c1[0]) &&
                        same_bits(st.c2, i, one.c2[0]))
                << "voxel " << i;
            for (int k = 0; k < ncoef; ++k) ASSERT_TRUE(same_bits(st.coef[k], i, one.coef[k][0])) << "voxel " << i;
            for (int mode : {3, 1, 2})
                for (int f = 0; f < nframes; ++f)
                    ASSERT_EQ(out[mode][f][i], corrected(one, f, mode)[0])
                        << "threads " << threads << " mode " << mode << " frame " << f << " voxel " << i;
        }
        // Out of turn: the same images.
        for (int f : {7, 0, 44, 3})
            EXPECT_EQ(corrected(st, f, 3), out[3][f]) << "frame " << f;
        // Frames taken in out of turn (and one of them twice): the same fit.
        SliceStore other = make_slice_store(nframes, npts);
        slice_start(other);
        // Frame 20 is first taken in with frame 0's image and later again with its own. A fit
        // equal to st's shows that the later intake replaces the earlier one rather than adding to
        // it, and that intake order does not matter.
        frame_intake(other, 20, frame_of(series, 0).data());
        for (int f = nframes - 1; f >= 0; --f) frame_intake(other, f, frame_of(series, f).data());
        trend_solve(other, time_sums(nframes));
        fourier_fit(other, ph, 0);
        EXPECT_EQ(other.c0, st.c0);
        EXPECT_EQ(other.c2, st.c2);
        for (int k = 0; k < ncoef; ++k) EXPECT_EQ(other.coef[k], st.coef[k]) << coef_names[k];
    }
}

}  // namespace
