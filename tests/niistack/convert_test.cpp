/*
 * Tests niistack's conversion of NIfTI voxels to 16-bit samples and its header reading.
 * update_range folds pieces of data into a ValueRange, tracking the first non-finite voxel by its
 * global index. choose_conversion then picks raw copying or scaling so that the largest magnitude
 * maps to 16383, and scaled_sample and convert_row apply that choice. Header tests form real
 * header bytes with the NIfTI C library from a fixture run, optionally byte-swap them, parse them
 * with parse_header, and then let check_header fill a Geometry or return a message naming the
 * problem.
 */
#include "convert.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

using fmri::niistack::Conversion;
using fmri::niistack::ValueRange;
using niistack_test::RunShape;

// The second range value is the largest magnitude and sets the factor as magnitude / 16383. For
// example, int32 {5, 5} is scaled by 5/16383 although the raw values would fit. An all-zero range
// keeps factor 1, which avoids dividing by zero.
TEST(Conversion, RawOrScaledByTypeAndRange) {
    struct Case {
        const char* name;
        int datatype;
        ValueRange range;
        bool scaled;
        double factor;
    } cases[] = {
        {"int8", DT_INT8, {127, 128}, false, 1},
        {"uint8", DT_UINT8, {255, 255}, false, 1},
        {"int16 at its limit", DT_INT16, {32767, 32768}, false, 1},
        {"uint16 up to 32767", DT_UINT16, {32767, 32767}, false, 1},
        {"uint16 above 32767", DT_UINT16, {32768, 32768}, true, 32768 / 16383.0},
        {"int32 of small values", DT_INT32, {5, 5}, true, 5 / 16383.0},
        {"float32: the magnitude decides, not the maximum", DT_FLOAT32, {1, 300}, true, 300 / 16383.0},
        {"float64 all zero", DT_FLOAT64, {0, 0}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversion conv = fmri::niistack::choose_conversion(c.datatype, c.range);
        EXPECT_EQ(conv.scaled, c.scaled);
        // The factors are compared exactly, so they must come out bit for bit as the divisions
        // written in the table.
        EXPECT_EQ(conv.factor, c.factor);
    }
}

TEST(Conversion, ScaledSamplesRoundToNearest) {
    // value / 0.5 doubles each value: 1.24 gives 2.48, which becomes 2; 1.25 gives 2.5, which
    // becomes 3; -1.25 becomes -3, so halves go away from zero. 1e9 and -1e9 clamp to 32767 and
    // -32768.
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
        // peak / factor may come back as something like 16382.999..., and rounding to nearest must
        // still land on 16383 and -16383.
        double factor = peak / fmri::niistack::scaled_peak;
        EXPECT_EQ(fmri::niistack::scaled_sample(peak, factor), 16383) << peak;
        EXPECT_EQ(fmri::niistack::scaled_sample(-peak, factor), -16383) << peak;
    }
}

template <class T>
std::vector<unsigned char> bytes_of(const std::vector<T>& v) {
    std::vector<unsigned char> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(Conversion, Uint16DecidedByItsData) {
    for (double top : {32767.0, 32768.0}) {
        std::vector<std::uint16_t> v{1, 2, static_cast<std::uint16_t>(top), 3};
        ValueRange r;
        fmri::niistack::update_range(bytes_of(v).data(), DT_UINT16, 4, 0, r);
        Conversion c = fmri::niistack::choose_conversion(DT_UINT16, r);
        // A uint16 maximum of 32767 fits int16 and stays raw, while 32768 does not fit and forces
        // scaling.
        EXPECT_EQ(c.scaled, top > 32767) << top;
        if (c.scaled) {
            EXPECT_EQ(c.factor, 32768 / 16383.0);
        }
    }
}

// The first value that is not finite is found across pieces and named by its place.
TEST(Conversion, FirstNonFiniteValueAndItsPosition) {
    // With 4 x 3 voxels per plane and 2 slices, a frame holds 24 voxels, so a voxel index divides
    // into frame, slice, y and x.
    fmri::niistack::Geometry g;
    g.nx = 4;
    g.ny = 3;
    g.nslc = 2;
    g.nframes = 9;
    std::vector<float> a(24, 1.0f), b(24, 2.0f);
    b[7] = std::numeric_limits<float>::infinity();
    b[9] = std::numeric_limits<float>::quiet_NaN();
    ValueRange r;
    fmri::niistack::update_range(bytes_of(a).data(), DT_FLOAT32, 24, 0, r);
    EXPECT_EQ(r.first_bad, -1);
    fmri::niistack::update_range(bytes_of(b).data(), DT_FLOAT32, 24, 24, r);
    // The infinity at b[7] with offset 24 is global index 31. The NaN at b[9] (index 33) comes
    // later and is not recorded, and max_magnitude stays 2 because non-finite values are left out
    // of it.
    EXPECT_EQ(r.first_bad, 31);
    EXPECT_TRUE(std::isinf(r.bad_value));
    EXPECT_EQ(r.max_magnitude, 2.0);
    // voxel 31: x 3, y 1 of plane 2 (frame 1, slice 0)
    EXPECT_EQ(fmri::niistack::voxel_position(g, 31), "frame 1, slice 0, voxel x 3, y 1");
}

TEST(Conversion, RowsPaddedToTheImageWidth) {
    std::vector<double> d{-2.5, 0.26, 16383.0};
    // Scaled with factor 1, values only round: -2.5 becomes -3, 0.26 becomes 0 and 16383 stays.
    // Columns 3 and 4 of the width-5 row are padded with 0, replacing the 99s.
    Conversion scaled{true, 1.0};
    std::vector<std::int16_t> out(5, 99);
    fmri::niistack::convert_row(bytes_of(d).data(), DT_FLOAT64, 3, scaled, out.data(), 5);
    EXPECT_EQ(out, (std::vector<std::int16_t>{-3, 0, 16383, 0, 0}));
    std::vector<std::int8_t> i8{-128, 127};
    // A default Conversion copies int8 unscaled, and one padding zero fills width 3. Elements past
    // 3 still hold the earlier row, so only the first three are compared.
    fmri::niistack::convert_row(bytes_of(i8).data(), DT_INT8, 2, Conversion{}, out.data(), 3);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 3), (std::vector<std::int16_t>{-128, 127, 0}));
}

// A header as the library forms it for a fixture run, in either byte order.
std::vector<unsigned char> header_bytes(const RunShape& s, bool swap) {
    // 544 bytes cover the NIfTI-2 header plus its four extension bytes. For NIfTI-1 the zero tail
    // after the header leaves the extension flag clear, and vox_offset 352 points just past it.
    auto nim = niistack_test::make_run(s);
    std::vector<unsigned char> b(544, 0);
    if (s.version == 2) {
        nifti_2_header h;
        nifti_convert_nim2n2hdr(nim.get(), &h);
        // The magic is set here so that parse_header recognizes the bytes as NIfTI-2.
        std::memcpy(h.magic, "n+2\0\r\n\032\n", 8);
        h.vox_offset = 544;
        // Swapping comes after every field is set, so the buffer holds the whole header in the
        // opposite byte order, which parse_header must detect.
        if (swap) nifti_swap_as_nifti2(&h);
        std::memcpy(b.data(), &h, sizeof h);
    } else {
        nifti_1_header h;
        nifti_convert_nim2n1hdr(nim.get(), &h);
        h.vox_offset = 352;
        if (swap) nifti_swap_as_nifti1(&h);
        std::memcpy(b.data(), &h, sizeof h);
    }
    return b;
}

TEST(Header, EitherVersionInEitherByteOrder) {
    for (int version : {1, 2}) {
        for (bool swap : {false, true}) {
            SCOPED_TRACE(testing::Message() << "NIfTI-" << version << (swap ? " swapped" : ""));
            RunShape s;
            s.version = version;
            s.nx = 5;
            s.tr = 0.75;
            auto b = header_bytes(s, swap);
            std::string error;
            auto h = fmri::niistack::parse_header(b.data(), b.size(), error);
            ASSERT_EQ(error, "");
            EXPECT_EQ(h.version, version);
            EXPECT_EQ(h.swapped, swap);
            EXPECT_EQ(h.dim[1], 5);
            // The expected 9 frames and slope 1.5 come from RunShape's defaults.
            EXPECT_EQ(h.dim[4], 9);
            EXPECT_EQ(h.datatype, DT_INT16);
            EXPECT_EQ(fmri::niistack::header_tr(h).seconds, 0.75);
            EXPECT_EQ(h.scl_slope, 1.5);
            fmri::niistack::Geometry g;
            EXPECT_EQ(fmri::niistack::check_header(h, g), "");
            EXPECT_EQ(g.npix, 5);
        }
    }
    std::string error;
    // Four hundred 'x' bytes match neither header version in either byte order.
    std::vector<unsigned char> junk(400, 'x');
    fmri::niistack::parse_header(junk.data(), junk.size(), error);
    EXPECT_NE(error.find("not a NIfTI"), std::string::npos);
}

// Every field is checked before any data is read; the message names what is wrong.
TEST(Header, FieldsRefusedOrAccepted) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Each case changes one field of a copy of the base, and its message is a substring that the
    // returned text must contain. In "sizes past 64 bits", 32767^3 * 2147483647 is about 7.5e22,
    // beyond 2^63 (about 9.2e18), so the size product cannot be formed in int64.
    struct Case {
        const char* name;
        std::function<void(fmri::niistack::Header&)> change;
        const char* message;  // "" when accepted
    } cases[] = {
        {"as written", [](auto&) {}, ""},
        {"width 32767", [](auto& h) { h.dim[1] = 32767; }, ""},
        {"width 32768", [](auto& h) { h.dim[1] = 32768; }, "32768 x 4"},
        {"height 32768", [](auto& h) { h.dim[2] = 32768; }, "stack images end at 32767"},
        {"negative dimension", [](auto& h) { h.dim[3] = -3; }, "dimension 3 has -3"},
        {"dim[0] 0", [](auto& h) { h.dim[0] = 0; }, "dim[0] is 0"},
        {"3D", [](auto& h) { h.dim[0] = 3; }, "3D image"},
        {"fifth dimension", [](auto& h) { h.dim[0] = 5; h.dim[5] = 2; }, "dimension 5 has 2"},
        {"fifth dimension of 1", [](auto& h) { h.dim[0] = 5; h.dim[5] = 1; }, ""},
        {"8 frames", [](auto& h) { h.dim[4] = 8; }, "8 frames"},
        {"too many slices", [](auto& h) { h.dim[3] = 32768; }, "32768 slices"},
        {"sizes past 64 bits", [](auto& h) { h.dim[1] = h.dim[2] = h.dim[3] = 32767; h.dim[4] = 2147483647; },
         "more than a stack can hold"},
        {"complex data", [](auto& h) { h.datatype = DT_COMPLEX64; h.bitpix = 64; }, "cannot be made"},
        {"bitpix that does not match", [](auto& h) { h.datatype = DT_FLOAT64; }, "bitpix 16"},
        {"vox_offset 0", [](auto& h) { h.vox_offset = 0; }, ""},
        {"vox_offset 100", [](auto& h) { h.vox_offset = 100; }, "inside the header"},
        {"vox_offset negative", [](auto& h) { h.vox_offset = -352; }, "not a byte offset"},
        {"vox_offset NaN", [nan](auto& h) { h.vox_offset = nan; }, "not a byte offset"},
        {"vox_offset not whole", [](auto& h) { h.vox_offset = 352.5; }, "not a byte offset"},
        {"slope NaN means none", [nan](auto& h) { h.scl_slope = nan; h.scl_inter = nan; }, ""},
        {"slope 0 means none", [inf](auto& h) { h.scl_slope = 0; h.scl_inter = inf; }, ""},
        {"slope infinite", [inf](auto& h) { h.scl_slope = inf; }, "scl_slope inf"},
        {"intercept NaN with a slope", [nan](auto& h) { h.scl_inter = nan; }, "scl_inter nan"},
    };
    auto b = header_bytes(RunShape{}, false);
    std::string error;
    const auto base = fmri::niistack::parse_header(b.data(), b.size(), error);
    ASSERT_EQ(error, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = base;
        c.change(h);
        fmri::niistack::Geometry g;
        std::string m = fmri::niistack::check_header(h, g);
        // An empty expected message means the header must be accepted.
        if (*c.message == 0) {
            EXPECT_EQ(m, "");
        } else {
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
        }
    }
}

TEST(Header, TrWithinItsLimits) {
    // Both limits, 0.01 and 3600 seconds, are accepted; values just outside them are refused, and
    // so is NaN.
    EXPECT_EQ(fmri::niistack::check_tr(0.01), "");
    EXPECT_EQ(fmri::niistack::check_tr(3600), "");
    for (double bad : {1e-300, 0.0099, 3600.5, 1e308, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_NE(fmri::niistack::check_tr(bad), "") << bad;
}

}  // namespace
