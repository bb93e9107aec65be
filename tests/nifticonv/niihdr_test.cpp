/*
 * Checks niihdr_bytes, which turns NiiFields into the 352 bytes of a NIfTI-1 header and its
 * extension flag. Each field is read back at its standard offset, and every byte outside those
 * fields is then shown to be zero. A second test checks how descrip is cut to its 80-byte field.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "niihdr.h"

using namespace fmri::nifticonv;
using nctest::f32_at;
using nctest::i16_at;
using nctest::i32_at;

namespace {

// Each field gets a distinct value so a misplaced one shows; qfac goes to pixdim[0].
NiiFields example() {
    NiiFields f;
    f.npix = 64;
    f.nslc = 24;
    f.nfr2do = 10;
    f.qfac = -1;
    f.pixsize = 3.75f;
    f.slspace = 5;
    f.tr = 1999.9f;
    f.cal_max = 1234;
    f.quat = {0.5f, 0.25f, -0.125f, 0.75f};
    f.qoff = {-1.5f, 2.5f, 60};
    f.progname = "nifticonv";
    f.imgfile = "P00042.7.mag";
    return f;
}

}  // namespace

TEST(NifticonvHeader, SetsExactlyTheListedFields) {
    const NiiHeader h = niihdr_bytes(example());
    const std::string b(h.begin(), h.end());
    EXPECT_EQ(i32_at(b, 0), 348);
    const int dim[8] = {4, 64, 64, 24, 10, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(i16_at(b, 40 + 2 * i), dim[i]) << "dim " << i;
    // datatype 4 and bitpix 16 mark signed 16-bit samples.
    EXPECT_EQ(i16_at(b, 70), 4);
    EXPECT_EQ(i16_at(b, 72), 16);
    const float pixdim[8] = {-1, 3.75f, 3.75f, 5, static_cast<float>(1999.9f / 1000.0), 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f32_at(b, 76 + 4 * i), pixdim[i]) << "pixdim " << i;
    EXPECT_EQ(f32_at(b, 108), 352.0f);
    EXPECT_EQ(f32_at(b, 112), 1.0f);
    // slice_end is nslc - 1 = 23.
    EXPECT_EQ(i16_at(b, 120), 23);
    EXPECT_EQ(b[122], 1);
    EXPECT_EQ(b[123], 10);
    EXPECT_EQ(f32_at(b, 124), 1234.0f);
    EXPECT_EQ(std::string(b.data() + 148), "created by nifticonv from P00042.7.mag\n");
    EXPECT_EQ(i16_at(b, 252), 1);
    // quatern_b, c and d take quat[1..3]; quat[0], the real part, is not stored.
    EXPECT_EQ(f32_at(b, 256), 0.25f);
    EXPECT_EQ(f32_at(b, 260), -0.125f);
    EXPECT_EQ(f32_at(b, 264), 0.75f);
    EXPECT_EQ(f32_at(b, 268), -1.5f);
    EXPECT_EQ(f32_at(b, 272), 2.5f);
    EXPECT_EQ(f32_at(b, 276), 60.0f);
    EXPECT_EQ(std::memcmp(b.data() + 344, "n+1\0", 4), 0);

    // Every byte outside those fields is zero, the extension flag included.
    struct Span { std::size_t at, n; } set[] = {
        {0, 4}, {40, 10}, {70, 4}, {76, 20}, {108, 8}, {120, 4}, {124, 4}, {148, 39},
        {252, 2}, {256, 24}, {344, 3},
    };
    // The descrip span is the 39 characters of its text; the NUL that ends it is zero anyway.
    std::string rest = b;
    for (const auto& s : set) rest.replace(s.at, s.n, s.n, '\0');
    EXPECT_EQ(rest, std::string(352, '\0'));
}

TEST(NifticonvHeader, DescripIsCutToItsFieldWithTheNul) {
    NiiFields f = example();
    f.imgfile = std::string(200, 'i');
    const NiiHeader h = niihdr_bytes(f);
    const std::string descrip(reinterpret_cast<const char*>(h.data()) + 148, 80);
    // The 26-character prefix leaves room for 79 - 26 = 53 characters of the name before the NUL
    // at byte 227.
    EXPECT_EQ(descrip, "created by nifticonv from " + std::string(79 - 26, 'i') + '\0');
    EXPECT_EQ(h[228], 0);  // aux_file untouched
}
