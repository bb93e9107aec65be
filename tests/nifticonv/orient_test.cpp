/*
 * Checks the orientation math. rotmat turns an ExamHeader's corner points into a direction matrix
 * R and qfac, or names the pair of points that gives no usable direction. rot2quat turns R, qfac
 * and the header into a quaternion and an offset vector. R is stored row by row: column 0 (R[0],
 * R[3], R[6]) runs from gw_point1 to gw_point3, column 1 towards gw_point2 and column 2 towards
 * the last slice's gw_point1, so R[8] is the slice direction's z part.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "orient.h"

using namespace fmri::nifticonv;

namespace {

// Only the corner points and the slice count are set; everything else keeps ExamHeader's defaults.
ExamHeader corners(Point p1, Point p2, Point p3, Point last, int nslc) {
    ExamHeader h;
    h.nslc = nslc;
    h.gw_point1 = p1;
    h.gw_point2 = p2;
    h.gw_point3 = p3;
    h.gw_point1_last = last;
    return h;
}

const Matrix identity{1, 0, 0, 0, 1, 0, 0, 0, 1};

}  // namespace

TEST(NifticonvOrientation, MatrixQfacAndQuaternionOfTheExamples) {
    // Downward slices make the determinant -1, so qfac is -1 and column 2 is negated back to +z;
    // with one slice column 2 is the cross product of columns 0 and 1, so (1, 0, 0) x (0, -1, 0) =
    // (0, 0, -1) gives diag(1, -1, -1) with qfac 1.
    struct Case {
        const char* what;
        ExamHeader h;
        Matrix R;
        float qfac;
    } cases[] = {
        {"axial, slices upward", corners({0, 0, 0}, {0, 10, 0}, {10, 0, 0}, {0, 0, 115}, 24), identity, 1},
        {"slices downward: column 2 negated back",
         corners({0, 0, 0}, {0, 10, 0}, {10, 0, 0}, {0, 0, -115}, 24),
         identity, -1},
        {"single slice: cross product, last point ignored",
         corners({1, 2, 3}, {1, 12, 3}, {11, 2, 3}, {-7, 40, 9}, 1), identity, 1},
        {"single slice, left-handed corners: cross product keeps det 1",
         corners({0, 0, 0}, {0, -4, 0}, {4, 0, 0}, {}, 1), Matrix{1, 0, 0, 0, -1, 0, 0, 0, -1}, 1},
        {"sagittal", corners({0, 0, 0}, {0, 0, -5}, {0, -5, 0}, {30, 0, 0}, 7),
         Matrix{0, 0, 1, -1, 0, 0, 0, -1, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix R{};
        float qfac = 0;
        RotmatResult r = rotmat(c.h, R, qfac);
        EXPECT_EQ(r.fault, DirectionFault::none);
        EXPECT_EQ(R, c.R);
        EXPECT_EQ(qfac, c.qfac);
    }
    std::array<float, 4> quat;
    std::array<float, 3> qoff;
    // The identity is no rotation: quaternion (1, 0, 0, 0).
    rot2quat(identity, ExamHeader{}, 1, quat, qoff);
    EXPECT_EQ(quat, (std::array<float, 4>{1, 0, 0, 0}));
}

TEST(NifticonvOrientation, QuaternionBranches) {
    const float c200 = std::cos(200 * M_PI / 180), s200 = std::sin(200 * M_PI / 180);
    const float h = static_cast<float>(std::sqrt(0.5));
    // Exact 180-degree turns give exact unit quaternions, hence a tolerance of 0.
    struct Case {
        const char* what;
        Matrix R;
        std::array<float, 4> quat;
        float tolerance;
    } cases[] = {
        {"trace branch: 90 degrees about z", Matrix{0, -1, 0, 1, 0, 0, 0, 0, 1}, {h, 0, 0, h}, 1e-7f},
        {"x branch: diag(1, -1, -1)", Matrix{1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}, 0},
        {"y branch: diag(-1, 1, -1)", Matrix{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}, 0},
        {"z branch: diag(-1, -1, 1)", Matrix{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}, 0},
        // 200 degrees about x: the x branch finds a < 0, and the signs are all turned.
        {"negative a", Matrix{1, 0, 0, 0, c200, -s200, 0, s200, c200},
         {-static_cast<float>(std::cos(100 * M_PI / 180)),
          -static_cast<float>(std::sin(100 * M_PI / 180)), 0, 0},
         1e-6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<float, 4> quat;
        std::array<float, 3> qoff;
        rot2quat(c.R, ExamHeader{}, 1, quat, qoff);
        // The real part a is never negative, whichever branch ran.
        EXPECT_GE(quat[0], 0.0f);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(quat[i], c.quat[i], c.tolerance) << i;
    }
}

TEST(NifticonvOrientation, OffsetVector) {
    // With gw_point1's z of 7 and a half depth of (24 - 1) * 5 / 2 = 57.5, ob_plane 2 or 18 give
    // ±(|start| - 57.5) * qfac + 7 and ob_plane 8 gives 7 + |start| * qfac; other planes act like
    // 8, but with |r33| above 0.01 start is first divided by it: 60 / 0.5 = 120, z = 127.
    struct Case {
        const char* what;
        int ob_plane;
        float start, r33, qfac, z;
    } cases[] = {
        {"ob_plane 2 above", 2, 60, 1, 1, 2.5f + 7},
        {"ob_plane 2 below", 2, -60, 1, 1, -2.5f + 7},
        {"ob_plane 18, qfac -1", 18, 60, -1, -1, -2.5f + 7},
        {"ob_plane 8", 8, 60, 1, 1, 67},
        {"ob_plane 8, qfac -1", 8, -60, 1, -1, -53},
        {"oblique slices: start scaled by 1/|r33|", 0, 60, -0.5f, 1, 127},
        {"|r33| = 0.01 is not scaled", 0, 60, 0.01f, 1, 67},
        {"|r33| below 0.01 is not scaled", 0, -60, 0.004f, 1, 67},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExamHeader h;
        h.ob_plane = c.ob_plane;
        h.nslc = 24;
        h.slspace = 5;
        // Only start_loc's z enters; the offset's x and y are gw_point1's -3 and 4.
        h.start_loc = {99, 98, c.start};
        h.gw_point1 = {-3, 4, 7};
        Matrix R = identity;
        // R[8] carries r33.
        R[8] = c.r33;
        std::array<float, 4> quat;
        std::array<float, 3> qoff;
        rot2quat(R, h, c.qfac, quat, qoff);
        EXPECT_EQ(qoff, (std::array<float, 3>{-3, 4, c.z}));
    }
}

TEST(NifticonvOrientation, UnitVectorsDivideBySingleLength) {
    // For this direction, dividing by the double-precision root gives another last bit.
    const Point p1{0, 0, 0}, p3{0.37f, 23.73f, 2.5f};
    const float d[3] = {p3[0], p3[1], p3[2]};
    // The squared length in float, then its root rounded to float: the length rotmat divides by.
    const float ss = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const float len = static_cast<float>(std::sqrt(static_cast<double>(ss)));
    bool readings_differ = false;
    for (float v : d)
        readings_differ |= v / len != static_cast<float>(v / std::sqrt(static_cast<double>(ss)));
    // Makes sure the chosen direction tells the two ways apart, else the checks below would prove
    // nothing.
    ASSERT_TRUE(readings_differ);

    Matrix R{};
    float qfac;
    // Column 0 comes from p1 to p3; the other points only need to differ from p1.
    rotmat(corners(p1, {0, 0, 9}, p3, {9, 0, 0}, 2), R, qfac);
    EXPECT_EQ(R[0], d[0] / len);
    EXPECT_EQ(R[3], d[1] / len);
    EXPECT_EQ(R[6], d[2] / len);
}

TEST(NifticonvOrientation, DirectionsWithoutUsableLengthAreReported) {
    // from is always gw_point1 and to names the other point; 2e19 squared overflows float though
    // the difference does not, while -3e38 to 3e38 is a difference of 6e38 that already overflows.
    struct Case {
        const char* what;
        ExamHeader h;
        DirectionFault fault;
        std::string to;
    } cases[] = {
        {"columns", corners({1, 1, 1}, {1, 2, 1}, {1, 1, 1}, {1, 1, 9}, 2),
         DirectionFault::coincident, "gw_point3"},
        {"rows", corners({1, 1, 1}, {1, 1, 1}, {2, 1, 1}, {1, 1, 9}, 2),
         DirectionFault::coincident, "gw_point2"},
        {"slices", corners({1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {1, 1, 1}, 2), DirectionFault::coincident,
         "gw_point1 of the last slice"},
        {"squared length overflows", corners({0, 0, 0}, {0, 1, 0}, {2e19f, 0, 0}, {0, 0, 1}, 2),
         DirectionFault::overflow, "gw_point3"},
        {"difference overflows", corners({-3e38f, 0, 0}, {-3e38f, 1, 0}, {3e38f, 0, 0}, {0, 0, 1}, 2),
         DirectionFault::overflow, "gw_point3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix R{};
        float qfac;
        RotmatResult r = rotmat(c.h, R, qfac);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_STREQ(r.from, "gw_point1");
        EXPECT_EQ(r.to, c.to);
    }
    // A single slice never looks at the last slice's point.
    Matrix R{};
    float qfac;
    EXPECT_EQ(rotmat(corners({1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {1, 1, 1}, 1), R, qfac).fault,
              DirectionFault::none);
}
