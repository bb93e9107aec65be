// Fitting the voxels of a slice and writing them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "design.h"
#include "regress.h"

using namespace fmri;
using namespace fmri::physregr;

namespace {

// A design whose regressors are smooth curves, decomposed as setup does.
Design synthetic_design(int nframes) {
    Regressors x;
    x.xr.resize(nframes);
    x.xh.resize(nframes);
    x.xrd.assign(nframes, 0.0f);
    x.xhd.assign(nframes, 0.0f);
    for (int f = 0; f < nframes; f++) {
        x.xr[f] = static_cast<float>(std::sin(0.31 * f) * std::exp(-0.01 * f));
        x.xh[f] = static_cast<float>(std::cos(0.17 * f + 0.4) * 0.8);
    }
    for (int f = 1; f < nframes; f++) {
        x.xrd[f] = x.xr[f] - x.xr[f - 1];
        x.xhd[f] = x.xh[f] - x.xh[f - 1];
    }
    return decompose(std::move(x), nframes);
}

struct Voxel {
    double c, trend, br, bh, brd, bhd;
};

std::vector<sample_t> slice_data(const Design& d, int nframes, const std::vector<Voxel>& voxels) {
    const std::size_t npts = voxels.size();
    std::vector<sample_t> y(static_cast<std::size_t>(nframes) * npts);
    for (int f = 0; f < nframes; f++)
        for (std::size_t p = 0; p < npts; p++) {
            const Voxel& v = voxels[p];
            y[f * npts + p] = static_cast<sample_t>(std::round(v.c + v.trend * f + v.br * d.x.xr[f] + v.bh * d.x.xh[f] +
                                                            v.brd * d.x.xrd[f] + v.bhd * d.x.xhd[f]));
        }
    return y;
}

}  // namespace

TEST(PhysregrFit, RecoversTheCoefficientsOfEveryVoxel) {
    const int nframes = 120;
    const Design d = synthetic_design(nframes);
    const std::vector<Voxel> voxels = {
        {1000, 0.5, 300, -200, 150, 80},
        {500, -1.0, 0, 0, 0, 0},  // constant apart from its trend: no physiology
        {2000, 0, -150, 400, 0, -100},
    };
    const std::vector<sample_t> y = slice_data(d, nframes, voxels);
    SliceFit fit = make_slice_fit(3);
    fit_slice(d, y.data(), nframes, 3, 1.0f, 1.0f, fit);
    EXPECT_EQ(fit.nunfit, 0);
    for (std::size_t p = 0; p < voxels.size(); p++) {
        // Rounding the samples to integers costs a little accuracy.
        EXPECT_NEAR(fit.beta2[p], voxels[p].br, 1.0) << p;
        EXPECT_NEAR(fit.beta3[p], voxels[p].bh, 1.0) << p;
        EXPECT_NEAR(fit.beta4[p], voxels[p].brd, 3.0) << p;
        EXPECT_NEAR(fit.beta5[p], voxels[p].bhd, 3.0) << p;
    }
    // Mode 3 leaves constant + trend (frames 0..2 included, though never fitted).
    std::vector<sample_t> out(3);
    for (int f = 0; f < nframes; f++) {
        correct_frames(d, fit, y.data(), f, 1, 1.0f, 1.0f, 3, out.data());
        for (std::size_t p = 0; p < voxels.size(); p++)
            EXPECT_NEAR(out[p], voxels[p].c + voxels[p].trend * f, 2.5) << "frame " << f << " voxel " << p;
    }
    std::vector<sample_t> map(3);
    beta_map(fit.beta2, fit, map.data());
    for (std::size_t p = 0; p < voxels.size(); p++)
        EXPECT_EQ(map[p], static_cast<sample_t>(static_cast<int>(fit.beta2[p] * 100.0f)));
    EXPECT_EQ(map[1] / 100, 0);
}

TEST(PhysregrFit, ModeSelectsWhatIsSubtracted) {
    const int nframes = 60;
    const Design d = synthetic_design(nframes);
    const std::vector<sample_t> y = slice_data(d, nframes, {{1000, 0, 300, -200, 150, 80}});
    SliceFit fit = make_slice_fit(1);
    fit_slice(d, y.data(), nframes, 1, 1.0f, 1.0f, fit);
    struct Case { float flagr, flagh; double keep_r, keep_h; } cases[] = {
        {0, 0, 1, 1}, {1, 0, 0, 1}, {0, 1, 1, 0}, {1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        for (int f = 0; f < nframes; f++) {
            sample_t out;
            correct_frames(d, fit, y.data(), f, 1, c.flagr, c.flagh, 1, &out);
            const double want = 1000 + c.keep_r * (300 * d.x.xr[f] + 150 * d.x.xrd[f]) +
                                c.keep_h * (-200 * d.x.xh[f] + 80 * d.x.xhd[f]);
            if (c.flagr == 0 && c.flagh == 0)
                EXPECT_EQ(out, y[f]) << f;  // exactly the input
            else
                EXPECT_NEAR(out, want, 2.5) << c.flagr << c.flagh << " frame " << f;
        }
    }
}

TEST(PhysregrFit, VoxelsWithoutAFiniteFitAreWrittenAsRead) {
    const int nframes = 30;
    const std::vector<Voxel> voxels = {{1000, 0, 30, 20, 0, 0}, {-700, 0, 10, 0, 0, 0}};

    // A matrix holding NaN: every voxel's coefficients are NaN.
    Design bad = synthetic_design(nframes);
    const std::vector<sample_t> y = slice_data(bad, nframes, voxels);
    bad.L[3][3] = std::numeric_limits<float>::quiet_NaN();
    SliceFit fit = make_slice_fit(2);
    fit_slice(bad, y.data(), nframes, 2, 1.0f, 1.0f, fit);
    EXPECT_EQ(fit.nunfit, 2);
    std::vector<sample_t> out(2), map(2);
    for (int f = 0; f < nframes; f++) {
        correct_frames(bad, fit, y.data(), f, 1, 1.0f, 1.0f, 2, out.data());
        EXPECT_EQ(out[0], y[f * 2]);
        EXPECT_EQ(out[1], y[f * 2 + 1]);
    }
    beta_map(fit.beta3, fit, map.data());
    EXPECT_EQ(map, (std::vector<sample_t>{0, 0}));
}

TEST(PhysregrFit, HugeFiniteCoefficientsAreCheckedFrameByFrame) {
    // Pivots of 1e-30 turn right-hand sides of about 3e8 into coefficients near 3e38: finite,
    // but the correction overflows unless the regressor values are small enough.
    const int nframes = 12;
    Design d;
    d.x.xr.assign(nframes, 0.0f);
    d.x.xh.assign(nframes, 0.0f);
    d.x.xrd.assign(nframes, 0.0f);
    d.x.xhd.assign(nframes, 0.0f);
    d.x.xr[5] = 1.0f;  // the only nonzero regressor value
    for (int i = 1; i <= 6; i++) d.L[i][i] = 1.0e-30f;
    for (int j = 1; j <= 6; j++) d.indx[j] = j;
    std::vector<sample_t> y(nframes * 2, 0);
    y[5 * 2 + 0] = 300;    // Syr = 300: beta2 = 3e32, corrected value -3e32
    y[5 * 2 + 1] = 30000;  // beta2 = 3e34, corrected value -3e34
    SliceFit fit = make_slice_fit(2);
    fit_slice(d, y.data(), nframes, 2, 1.0f, 1.0f, fit);
    ASSERT_TRUE(std::isfinite(fit.beta2[0]));
    ASSERT_TRUE(std::isfinite(fit.beta2[1]));
    EXPECT_EQ(fit.nunfit, 0);  // finite corrected values: they saturate
    std::vector<sample_t> out(2);
    correct_frames(d, fit, y.data(), 5, 1, 1.0f, 1.0f, 2, out.data());
    EXPECT_EQ(out[0], -32768);

    // Regressor values of 2 on coefficients of 2e38: the correction overflows.
    d.x.xrd[5] = 2.0f;
    d.x.xr[5] = 2.0f;
    for (int i = 1; i <= 6; i++) d.L[i][i] = 1.0e-34f;
    std::vector<sample_t> y2(nframes * 2, 0);
    y2[5 * 2 + 0] = 10000;  // Syr = Syrd = 20000: beta2 = beta4 = 2e38
    y2[5 * 2 + 1] = 1;      // beta2 = beta4 = 2e34: stays finite
    fit_slice(d, y2.data(), nframes, 2, 1.0f, 1.0f, fit);
    ASSERT_TRUE(std::isfinite(fit.beta2[0]));
    EXPECT_EQ(fit.unfit[0], 1);
    EXPECT_EQ(fit.unfit[1], 0);
    EXPECT_EQ(fit.nunfit, 1);
    // Nothing subtracted: 0 times an infinite term is still not a number.
    fit_slice(d, y2.data(), nframes, 2, 0.0f, 0.0f, fit);
    EXPECT_EQ(fit.unfit[0], 1);
}

TEST(PhysregrFit, BetaMapsSaturate) {
    SliceFit fit = make_slice_fit(4);
    fit.beta2 = {400.0f, -400.0f, 1.239f, -1.239f};
    std::vector<sample_t> map(4);
    beta_map(fit.beta2, fit, map.data());
    EXPECT_EQ(map, (std::vector<sample_t>{32767, -32768, 123, -123}));
}

namespace {

// The fit and correction of one voxel written out plainly, one frame after the other, as
// the reference for the vectorised and threaded ones.
struct PlainVoxel {
    float b2, b3, b4, b5;
    bool unfit;
    std::vector<sample_t> out;  // per frame
};

PlainVoxel plain_voxel(const Design& d, const std::vector<sample_t>& y, int nframes, std::int64_t npts,
                       std::int64_t p, float flagr, float flagh) {
    const Regressors& x = d.x;
    double Sy = 0, Syt = 0, Syr = 0, Syh = 0, Syrd = 0, Syhd = 0;
    for (int f = 3; f < nframes; f++) {
        const float v = static_cast<float>(y[f * npts + p]);
        const float t = static_cast<float>(f);
        Sy += static_cast<double>(v);
        Syt += static_cast<double>(t * v);
        Syr += static_cast<double>(x.xr[f] * v);
        Syh += static_cast<double>(x.xh[f] * v);
        Syrd += static_cast<double>(x.xrd[f] * v);
        Syhd += static_cast<double>(x.xhd[f] * v);
    }
    Vector B = {0,
                static_cast<float>(Sy),
                static_cast<float>(Syt),
                static_cast<float>(Syr),
                static_cast<float>(Syh),
                static_cast<float>(Syrd),
                static_cast<float>(Syhd)};
    lubksb(d.L, 6, d.indx, B);
    PlainVoxel r{B[3], B[4], B[5], B[6], false, {}};
    std::vector<float> v(nframes);
    for (int f = 0; f < nframes; f++) {
        const float yv = static_cast<float>(y[f * npts + p]);
        v[f] = yv - flagr * (r.b2 * x.xr[f] + r.b4 * x.xrd[f]) - flagh * (r.b3 * x.xh[f] + r.b5 * x.xhd[f]);
        if (!std::isfinite(v[f])) r.unfit = true;
    }
    for (float b : {r.b2, r.b3, r.b4, r.b5})
        if (!std::isfinite(b)) r.unfit = true;
    for (int f = 0; f < nframes; f++) r.out.push_back(r.unfit ? y[f * npts + p] : saturate_sample(v[f]));
    return r;
}

// Any NaN for a NaN: which one comes out of a product of two depends on the order the
// processor takes the factors in, and a voxel with a NaN coefficient is left as read.
bool same_bits(float a, float b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(PhysregrFit, EveryVoxelMatchesThePlainComputationBitForBit) {
    // More voxels than one block, not a multiple of any vector width; every frame of the
    // output in batches of several sizes; with and without the second thread.
    const int nframes = 41;
    const std::int64_t npts = 1237;
    struct Case {
        const char* name;
        Design d;
        float flagr, flagh;
    };
    std::vector<Case> cases = {
        {"mode 3", synthetic_design(nframes), 1, 1},
        {"mode 1", synthetic_design(nframes), 1, 0},
        {"mode 2", synthetic_design(nframes), 0, 1},
    };
    // Tiny pivots: the coefficients of bright voxels overflow or make the correction
    // overflow, while those of the dark ones stay finite.
    Design tiny = synthetic_design(nframes);
    for (int i = 1; i <= 6; i++)
        for (int j = 1; j <= 6; j++) tiny.L[i][j] = i == j ? 1.0e-35f : 0.0f;
    for (int j = 1; j <= 6; j++) tiny.indx[j] = j;
    cases.push_back({"tiny pivots", tiny, 1, 1});

    std::vector<sample_t> y(static_cast<std::size_t>(nframes * npts));
    std::uint32_t state = 12345;
    for (auto& v : y) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<sample_t>(static_cast<int>(state >> 16) - 32768);
    }
    for (int f = 0; f < nframes; f++) {
        for (std::int64_t p = 0; p < npts; p += 89)  // medium voxels
            y[static_cast<std::size_t>(f * npts + p)] = static_cast<sample_t>((f * 37) % 601 - 300);
        for (std::int64_t p = 0; p < npts; p += 97)  // dark voxels
            y[static_cast<std::size_t>(f * npts + p)] = static_cast<sample_t>(f % 5);
    }

    for (const Case& c : cases) {
        std::vector<PlainVoxel> want;
        std::int64_t want_unfit = 0;
        for (std::int64_t p = 0; p < npts; p++) {
            want.push_back(plain_voxel(c.d, y, nframes, npts, p, c.flagr, c.flagh));
            want_unfit += want.back().unfit ? 1 : 0;
        }
        for (bool threads : {false, true}) {
            SliceHelper helper(threads);
            SliceFit fit = make_slice_fit(npts);
            fit_slice(c.d, y.data(), nframes, npts, c.flagr, c.flagh, fit, threads ? &helper : nullptr);
            EXPECT_EQ(fit.nunfit, want_unfit) << c.name;
            for (int batch : {1, 7, nframes}) {
                std::vector<sample_t> out(static_cast<std::size_t>(batch * npts));
                for (int f0 = 0; f0 < nframes; f0 += batch) {
                    const int nf = std::min(batch, nframes - f0);
                    correct_frames(c.d, fit, y.data(), f0, nf, c.flagr, c.flagh, npts, out.data());
                    for (int k = 0; k < nf; k++)
                        for (std::int64_t p = 0; p < npts; p++)
                            ASSERT_EQ(out[static_cast<std::size_t>(k * npts + p)], want[p].out[f0 + k])
                                << c.name << " threads " << threads << " batch " << batch << " frame " << f0 + k
                                << " voxel " << p;
                }
            }
            for (std::int64_t p = 0; p < npts; p++) {
                ASSERT_TRUE(same_bits(fit.beta2[p], want[p].b2) && same_bits(fit.beta3[p], want[p].b3) &&
                            same_bits(fit.beta4[p], want[p].b4) && same_bits(fit.beta5[p], want[p].b5))
                    << c.name << " voxel " << p;
                ASSERT_EQ(fit.unfit[p] != 0, want[p].unfit) << c.name << " voxel " << p;
            }
        }
        if (std::string(c.name) == "tiny pivots") {
            EXPECT_GT(want_unfit, 0);
            EXPECT_LT(want_unfit, npts);
        }
    }
}

TEST(PhysregrHelper, EveryIndexIsDoneOnceWithOrWithoutTheThread) {
    for (bool threads : {false, true}) {
        SliceHelper helper(threads);
        for (std::int64_t n : {0, 1, 2, 1000}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
            helper.for_each(n, [&](std::int64_t i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
            for (const auto& h : hits) ASSERT_EQ(h.load(), 1) << "threads " << threads << " n " << n;
        }
        // A started task has ended once wait returns, or never runs once withdrawn.
        for (int round = 0; round < 100; round++) {
            std::atomic<int> runs{0};
            helper.start([&] { runs.fetch_add(1); });
            if (helper.withdraw()) {
                EXPECT_EQ(runs.load(), 0);
            } else {
                helper.wait();
                EXPECT_EQ(runs.load(), 1);
            }
        }
    }
}

TEST(PhysregrHelper, BatchesArePreparedOnceAndALeavingCallerDoesNotWaitForever) {
    for (bool threads : {false, true}) {
        SliceHelper helper(threads);
        // Every batch prepared exactly once, and ready when taken.
        const int nbatch = 200;
        std::vector<std::atomic<int>> prepared(nbatch);
        {
            BatchRing ring(helper, nbatch, 3, [&](int b) { prepared[static_cast<std::size_t>(b)].fetch_add(1); });
            const AheadScope ahead(helper, ring);
            for (int b = 0; b < nbatch; b++) {
                ring.take(b);
                ASSERT_EQ(prepared[static_cast<std::size_t>(b)].load(), 1) << b;
                ring.release(b);
            }
        }
        for (const auto& p : prepared) EXPECT_EQ(p.load(), 1);

        // A caller that stops part way (an error) leaves while the helper waits for a slot.
        bool left = false;
        try {
            BatchRing ring(helper, nbatch, 2, [](int) {});
            const AheadScope ahead(helper, ring);
            ring.take(0);
            throw std::runtime_error("write failed");
        } catch (const std::runtime_error&) {
            left = true;
        }
        EXPECT_TRUE(left);
    }
}
