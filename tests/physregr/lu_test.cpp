#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lu.h"
#include "support.h"

using namespace fmri::physregr;

namespace {

void load(Matrix& a, int n, const std::vector<std::vector<float>>& rows) {
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) a[i][j] = rows[i - 1][j - 1];
}

}  // namespace

TEST(PhysregrLu, IdentityNeedsNoInterchangeAndSolvesToTheRightHandSide) {
    Matrix a{};
    for (int i = 1; i <= 6; i++) a[i][i] = 1.0f;
    Pivots indx{};
    float d = 0;
    ludcmp(a, 6, indx, &d);
    EXPECT_EQ(d, 1.0f);
    for (int j = 1; j <= 6; j++) EXPECT_EQ(indx[j], j);
    Vector b = {0, 3, -1, 0.5f, 7, 0, -2};
    lubksb(a, 6, indx, b);
    const float want[] = {0, 3, -1, 0.5f, 7, 0, -2};
    for (int i = 1; i <= 6; i++) EXPECT_EQ(b[i], want[i]);
}

TEST(PhysregrLu, EqualScaledCandidatesPickTheLaterRow) {
    // Rows 1 and 3 both have scaled value 1 in column 1: row 3 becomes the first pivot.
    Matrix a{};
    load(a, 3, {{2, 1, 0}, {1, 4, 1}, {4, 2, 3}});
    Pivots indx{};
    float d = 0;
    ludcmp(a, 3, indx, &d);
    EXPECT_EQ(indx[1], 3);
    EXPECT_EQ(d, -1.0f);
    EXPECT_EQ(a[1][1], 4.0f);  // the interchanged row now leads
    Vector b = {0, 3, 6, 9};   // solution of the original system
    lubksb(a, 3, indx, b);
    const double x[] = {0, b[1], b[2], b[3]};
    EXPECT_NEAR(2 * x[1] + x[2], 3, 1e-5);
    EXPECT_NEAR(x[1] + 4 * x[2] + x[3], 6, 1e-5);
    EXPECT_NEAR(4 * x[1] + 2 * x[2] + 3 * x[3], 9, 1e-5);
}

TEST(PhysregrLu, SolvesAGeneralSystemLikeDoublePrecisionElimination) {
    const std::vector<std::vector<float>> rows = {
        {237, 2.5f, -3, 1, 0.25f, 7},     {2.5f, 88, 4, -2, 1, 0.5f}, {-3, 4, 51, 6, -1.5f, 2},
        {1, -2, 6, 35, 3, -4},            {0.25f, 1, -1.5f, 3, 19, 1}, {7, 0.5f, 2, -4, 1, 12}};
    Matrix a{};
    load(a, 6, rows);
    Pivots indx{};
    float d = 0;
    ludcmp(a, 6, indx, &d);
    const double rhs[] = {1, -2, 3, 0.5, 4, -1};
    Vector b{};
    for (int i = 0; i < 6; i++) b[i + 1] = static_cast<float>(rhs[i]);
    lubksb(a, 6, indx, b);
    for (int i = 0; i < 6; i++) {
        double r = -rhs[i];
        for (int j = 0; j < 6; j++) r += rows[i][j] * static_cast<double>(b[j + 1]);
        EXPECT_NEAR(r, 0.0, 1e-5) << "row " << i + 1;
    }
}

TEST(PhysregrLu, ZeroAndLeadingZeroRightHandSides) {
    const std::vector<std::vector<float>> rows = {
        {4, 1, 2, 0, 0, 1}, {1, 5, 0, 2, 1, 0}, {2, 0, 6, 1, 0, 2},
        {0, 2, 1, 7, 3, 0}, {0, 1, 0, 3, 8, 1}, {1, 0, 2, 0, 1, 9}};
    Matrix a{};
    load(a, 6, rows);
    Pivots indx{};
    float d = 0;
    ludcmp(a, 6, indx, &d);

    Vector zero{};
    lubksb(a, 6, indx, zero);
    for (int i = 1; i <= 6; i++) EXPECT_EQ(zero[i], 0.0f);

    // Skipping the leading zeros must give what full elimination gives.
    Vector b = {0, 0, 0, 0, 1.5f, -2, 3};
    lubksb(a, 6, indx, b);
    for (int i = 0; i < 6; i++) {
        double r = -(i >= 3 ? std::vector<double>{1.5, -2, 3}[i - 3] : 0.0);
        for (int j = 0; j < 6; j++) r += rows[i][j] * static_cast<double>(b[j + 1]);
        EXPECT_NEAR(r, 0.0, 1e-5) << "row " << i + 1;
    }
}

TEST(PhysregrLu, AZeroRowIsReportedOnceAndTheCallReturns) {
    Matrix a{};
    load(a, 3, {{1, 2, 3}, {0, 0, 0}, {4, 5, 7}});
    Pivots indx{};
    float d = 0;
    testing::internal::CaptureStderr();
    ludcmp(a, 3, indx, &d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Singular matrix in routine ludcmp\n");
    for (int j = 1; j <= 3; j++) {
        EXPECT_GE(indx[j], j);
        EXPECT_LE(indx[j], 3);
    }
}

TEST(PhysregrLu, ColumnWithoutComparableCandidateKeepsTheDiagonalPivot) {
    // Every scaled candidate of column 1 is NaN: no comparison succeeds.
    Matrix a{};
    load(a, 3, {{NAN, 1, 0}, {NAN, 2, 1}, {NAN, 0, 3}});
    Pivots indx{};
    float d = 0;
    ludcmp(a, 3, indx, &d);
    EXPECT_EQ(indx[1], 1);
    for (int j = 1; j <= 3; j++) {
        EXPECT_GE(indx[j], j);
        EXPECT_LE(indx[j], 3);
    }
}

TEST(PhysregrLu, VectorIsAddressableFromItsLowerToItsUpperBound) {
    float* v = vector(1, 6);
    for (int i = 1; i <= 6; i++) v[i] = static_cast<float>(i);
    EXPECT_EQ(v[6], 6.0f);
    free_vector(v, 1, 6);
}
