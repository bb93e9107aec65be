#include "convert.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using fmri::niistack::Conversion;
using fmri::niistack::ValueRange;
using niistack_test::RunShape;

TEST(Conversion, RawOrScaledByTypeAndRange) {
    struct Case {
        const char* name;
        int datatype;
        ValueRange range;
        bool scaled;
        double factor;
    } cases[] = {
        {"int8", DT_INT8, {127, 128, true}, false, 1},
        {"uint8", DT_UINT8, {255, 255, true}, false, 1},
        {"int16 at its limit", DT_INT16, {32767, 32768, true}, false, 1},
        {"uint16 up to 32767", DT_UINT16, {32767, 32767, true}, false, 1},
        {"uint16 above 32767", DT_UINT16, {32768, 32768, true}, true, 32768 / 16383.0},
        {"int32 of small values", DT_INT32, {5, 5, true}, true, 5 / 16383.0},
        {"float32: the magnitude decides, not the maximum", DT_FLOAT32, {1, 300, true}, true, 300 / 16383.0},
        {"float64 all zero", DT_FLOAT64, {0, 0, true}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversion conv = fmri::niistack::choose_conversion(c.datatype, c.range);
        EXPECT_EQ(conv.scaled, c.scaled);
        EXPECT_EQ(conv.factor, c.factor);
    }
}

TEST(Conversion, ScaledSamplesRoundToNearest) {
    const double f = 0.5;  // every quotient below is exact, so only the rounding is tested
    struct Case {
        double value;
        int want;
    } cases[] = {
        {16383 * f, 16383}, {-16383 * f, -16383}, {1.24, 2},  {1.25, 3},    {-1.25, -3},
        {1.26, 3},          {0.2, 0},             {-0.2, 0},  {1e9, 32767}, {-1e9, -32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(fmri::niistack::scaled_sample(c.value, f), c.want);
    }
    // The largest magnitude lands on the peak for factors that are not exact.
    for (double peak : {0.1, 3.7, 1e-7, 123456.789, 6.02e23}) {
        double factor = peak / fmri::niistack::scaled_peak;
        EXPECT_EQ(fmri::niistack::scaled_sample(peak, factor), 16383) << peak;
        EXPECT_EQ(fmri::niistack::scaled_sample(-peak, factor), -16383) << peak;
    }
}

TEST(Conversion, Uint16DecidedByItsData) {
    RunShape s;
    s.datatype = DT_UINT16;
    auto below = niistack_test::make_run(s, [](int, std::int64_t i) { return i == 5 ? 32767.0 : 1.0; });
    auto above = niistack_test::make_run(s, [](int, std::int64_t i) { return i == 5 ? 32768.0 : 1.0; });
    EXPECT_FALSE(fmri::niistack::split_scales(*below, "below"));
    EXPECT_TRUE(fmri::niistack::split_scales(*above, "above"));
    EXPECT_FALSE(fmri::niistack::plan_conversion(*below, "below").scaled);
    EXPECT_EQ(fmri::niistack::plan_conversion(*above, "above").factor, 32768 / 16383.0);
}

TEST(Conversion, RefusesWhatCannotBeStacked) {
    RunShape s;
    s.datatype = DT_FLOAT32;
    auto nan = niistack_test::make_run(s, [](int, std::int64_t i) {
        return i == 17 ? std::numeric_limits<double>::quiet_NaN() : 1.0;
    });
    EXPECT_THROW(fmri::niistack::plan_conversion(*nan, "nan.nii"), fmri::RunExit);
    auto complex = niistack_test::make_run(s);
    complex->datatype = DT_COMPLEX64;
    EXPECT_THROW(fmri::niistack::plan_conversion(*complex, "complex.nii"), fmri::RunExit);
    EXPECT_THROW(fmri::niistack::split_scales(*complex, "complex.nii"), fmri::RunExit);
}

// Every stack pixel is the voxel x = column, y = row (converted), or 0 in the padding; and
// cropping gives the voxels back.
TEST(StackImage, PadsToTheLargerSideAndCropsBack) {
    struct Case {
        std::int64_t nx, ny;
        int datatype;
    } cases[] = {{4, 4, DT_INT16}, {5, 3, DT_INT16}, {3, 6, DT_UINT8}, {6, 2, DT_FLOAT32}, {2, 5, DT_FLOAT64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << " type " << c.datatype);
        RunShape s;
        s.nx = c.nx;
        s.ny = c.ny;
        s.datatype = c.datatype;
        auto nim = niistack_test::make_run(s);
        auto g = fmri::niistack::stack_geometry(*nim, "run.nii");
        ASSERT_EQ(g.npix, std::max(c.nx, c.ny));
        Conversion conv = fmri::niistack::plan_conversion(*nim, "run.nii");
        std::vector<std::int16_t> image(g.npix * g.npix, 99), plane(c.nx * c.ny);
        for (std::int64_t isl = 0; isl < s.nz; ++isl) {
            for (std::int64_t ifr = 0; ifr < s.nt; ++ifr) {
                fmri::niistack::stack_image(*nim, g, conv, isl, ifr, image.data());
                for (std::int64_t r = 0; r < g.npix; ++r) {
                    for (std::int64_t col = 0; col < g.npix; ++col) {
                        int want = 0;
                        if (col < c.nx && r < c.ny) {
                            double v = niistack_test::fixture_value(
                                c.datatype, col + c.nx * (r + c.ny * (isl + s.nz * ifr)));
                            if (c.datatype == DT_FLOAT32) v = static_cast<float>(v);  // as stored
                            want = conv.scaled ? fmri::niistack::scaled_sample(v, conv.factor) : static_cast<int>(v);
                        }
                        ASSERT_EQ(image[r * g.npix + col], want) << "slice " << isl << " frame " << ifr
                                                                 << " row " << r << " column " << col;
                    }
                }
                fmri::niistack::crop_image(image.data(), g, plane.data());
                for (std::int64_t y = 0; y < c.ny; ++y)
                    for (std::int64_t x = 0; x < c.nx; ++x)
                        ASSERT_EQ(plane[y * c.nx + x], image[y * g.npix + x]);
            }
        }
    }
}

TEST(StackGeometry, RefusesWhatIsNotAStackableRun) {
    struct Case {
        const char* name;
        int ndim;
        std::int64_t nt, nu, nx;
    } cases[] = {
        {"3D", 3, 1, 1, 4}, {"8 frames", 4, 8, 1, 4}, {"fifth dimension", 5, 9, 2, 4},
        {"side beyond 32767", 4, 9, 1, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nifti_image nim{};
        nim.ndim = c.ndim;
        std::int64_t dims[8] = {c.ndim, c.nx, 4, 3, c.nt, c.nu, 1, 1};
        for (int i = 0; i < 8; ++i) nim.dim[i] = dims[i];
        EXPECT_THROW(fmri::niistack::stack_geometry(nim, "run.nii"), fmri::RunExit);
    }
    nifti_image five{};
    five.ndim = 5;
    std::int64_t dims[8] = {5, 4, 4, 3, 9, 1, 1, 1};  // a fifth axis of length 1 is no dimension
    for (int i = 0; i < 8; ++i) five.dim[i] = dims[i];
    EXPECT_EQ(fmri::niistack::stack_geometry(five, "run.nii").nframes, 9);
}

}  // namespace
