// Fitting the voxels of a slice and writing them back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "design.h"
#include "regress.h"

using namespace fmri;
using namespace fmri::physregr;

namespace {

// A design whose regressors are smooth curves, decomposed as setup does.
Design synthetic_design(int nframes) {
    Design d;
    Regressors& x = d.x;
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
    double A[7][7] = {};
    for (int f = 3; f < nframes; f++) {
        const float v[7] = {0, 1, static_cast<float>(f), x.xr[f], x.xh[f], x.xrd[f], x.xhd[f]};
        for (int i = 1; i <= 6; i++)
            for (int j = 1; j <= 6; j++) A[i][j] += static_cast<double>(v[i] * v[j]);
    }
    for (int i = 1; i <= 6; i++)
        for (int j = 1; j <= 6; j++) d.L[i][j] = static_cast<float>(A[i][j]);
    ludcmp(d.L, 6, d.indx, &d.dd);
    return d;
}

struct Voxel {
    double c, trend, br, bh, brd, bhd;
};

std::vector<float> slice_data(const Design& d, int nframes, const std::vector<Voxel>& voxels) {
    const std::size_t npts = voxels.size();
    std::vector<float> y(static_cast<std::size_t>(nframes) * npts);
    for (int f = 0; f < nframes; f++)
        for (std::size_t p = 0; p < npts; p++) {
            const Voxel& v = voxels[p];
            y[f * npts + p] = static_cast<float>(std::round(v.c + v.trend * f + v.br * d.x.xr[f] + v.bh * d.x.xh[f] +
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
    const std::vector<float> y = slice_data(d, nframes, voxels);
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
        correct_frame(d, fit, y.data() + f * 3, f, 1.0f, 1.0f, 3, out.data());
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
    const std::vector<float> y = slice_data(d, nframes, {{1000, 0, 300, -200, 150, 80}});
    SliceFit fit = make_slice_fit(1);
    fit_slice(d, y.data(), nframes, 1, 1.0f, 1.0f, fit);
    struct Case { float flagr, flagh; double keep_r, keep_h; } cases[] = {
        {0, 0, 1, 1}, {1, 0, 0, 1}, {0, 1, 1, 0}, {1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        for (int f = 0; f < nframes; f++) {
            sample_t out;
            correct_frame(d, fit, y.data() + f, f, c.flagr, c.flagh, 1, &out);
            const double want = 1000 + c.keep_r * (300 * d.x.xr[f] + 150 * d.x.xrd[f]) +
                                c.keep_h * (-200 * d.x.xh[f] + 80 * d.x.xhd[f]);
            if (c.flagr == 0 && c.flagh == 0)
                EXPECT_EQ(out, static_cast<sample_t>(y[f])) << f;  // exactly the input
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
    const std::vector<float> y = slice_data(bad, nframes, voxels);
    bad.L[3][3] = std::numeric_limits<float>::quiet_NaN();
    SliceFit fit = make_slice_fit(2);
    fit_slice(bad, y.data(), nframes, 2, 1.0f, 1.0f, fit);
    EXPECT_EQ(fit.nunfit, 2);
    std::vector<sample_t> out(2), map(2);
    for (int f = 0; f < nframes; f++) {
        correct_frame(bad, fit, y.data() + f * 2, f, 1.0f, 1.0f, 2, out.data());
        EXPECT_EQ(out[0], static_cast<sample_t>(y[f * 2]));
        EXPECT_EQ(out[1], static_cast<sample_t>(y[f * 2 + 1]));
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
    std::vector<float> y(nframes * 2, 0.0f);
    y[5 * 2 + 0] = 300.0f;    // Syr = 300: beta2 = 3e32, corrected value -3e32
    y[5 * 2 + 1] = 30000.0f;  // beta2 = 3e34, corrected value -3e34
    SliceFit fit = make_slice_fit(2);
    fit_slice(d, y.data(), nframes, 2, 1.0f, 1.0f, fit);
    ASSERT_TRUE(std::isfinite(fit.beta2[0]));
    ASSERT_TRUE(std::isfinite(fit.beta2[1]));
    EXPECT_EQ(fit.nunfit, 0);  // finite corrected values: they saturate
    std::vector<sample_t> out(2);
    correct_frame(d, fit, y.data() + 5 * 2, 5, 1.0f, 1.0f, 2, out.data());
    EXPECT_EQ(out[0], -32768);

    // Regressor values of 2 on coefficients of 2e38: the correction overflows.
    d.x.xrd[5] = 2.0f;
    d.x.xr[5] = 2.0f;
    for (int i = 1; i <= 6; i++) d.L[i][i] = 1.0e-34f;
    std::vector<float> y2(nframes * 2, 0.0f);
    y2[5 * 2 + 0] = 10000.0f;  // Syr = Syrd = 20000: beta2 = beta4 = 2e38
    y2[5 * 2 + 1] = 1.0f;      // beta2 = beta4 = 2e34: stays finite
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
