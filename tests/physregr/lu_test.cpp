/*
 * Tests the single-precision LU routines, which work on 1-based Matrix, Pivots and Vector types.
 * ludcmp factors a matrix in place with partial pivoting, storing the row interchanges in indx and
 * their parity in d. lubksb then applies those interchanges and solves for one right-hand side.
 * The tests check the choice of pivot, check solutions against the original system in double
 * precision, and cover zero rows and NaN columns. They also check the vector allocator, and that
 * lubksb_columns gives the same bits as lubksb for many right-hand sides at once.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lu.h"
#include "support.h"

using namespace fmri::physregr;

namespace {

// Copies 0-based nested rows into the 1-based matrix; row 0 and column 0 keep their zero
// initialisation.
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
    // No interchange took place, so d stays +1 and each indx[j] equals j.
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
    // Row 3 was the first pivot; that single interchange flips d to -1. The test requires a tie to
    // go to the later row.
    EXPECT_EQ(indx[1], 3);
    EXPECT_EQ(d, -1.0f);
    EXPECT_EQ(a[1][1], 4.0f);  // the interchanged row now leads
    Vector b = {0, 3, 6, 9};   // solution of the original system
    lubksb(a, 3, indx, b);
    // Residuals are taken against the literal original rows, because a now holds the factors. b
    // was given in the original row order, since lubksb applies indx itself.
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
    // Residual A·x − rhs, computed in double from the float solution, with a tolerance of 1e-5 per
    // row.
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

    // An all-zero right-hand side must give exact zeros, with no rounding residue from the
    // elimination.
    Vector zero{};
    lubksb(a, 6, indx, zero);
    for (int i = 1; i <= 6; i++) EXPECT_EQ(zero[i], 0.0f);

    // Skipping the leading zeros must give what full elimination gives.
    Vector b = {0, 0, 0, 0, 1.5f, -2, 3};
    lubksb(a, 6, indx, b);
    for (int i = 0; i < 6; i++) {
        // The right-hand side is 0 for rows 1 to 3, and 1.5, −2 and 3 for rows 4 to 6.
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
    // stderr is captured to check that the message is printed exactly once and that ludcmp returns
    // rather than ending the process.
    testing::internal::CaptureStderr();
    ludcmp(a, 3, indx, &d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Singular matrix in routine ludcmp\n");
    // Even with a zero row, every pivot index stays between j and n, so lubksb's interchanges stay
    // within the vector.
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
    // No candidate wins a comparison, so row 1 keeps its own diagonal as the pivot.
    EXPECT_EQ(indx[1], 1);
    for (int j = 1; j <= 3; j++) {
        EXPECT_GE(indx[j], j);
        EXPECT_LE(indx[j], 3);
    }
}

TEST(PhysregrLu, VectorIsAddressableFromItsLowerToItsUpperBound) {
    // vector(1, 6) gives a pointer that is indexed from 1 to 6; it is released with the same
    // bounds.
    float* v = vector(1, 6);
    for (int i = 1; i <= 6; i++) v[i] = static_cast<float>(i);
    EXPECT_EQ(v[6], 6.0f);
    free_vector(v, 1, 6);
}

TEST(PhysregrLu, ManyRightHandSidesAtOnceGiveLubksbsBitsForEachOne) {
    // Matrices whose factors interchange rows in several ways, a singular one and one
    // holding NaN; right-hand sides with leading zeros (after the interchanges), signed
    // zeros, NaN, infinities and tiny values.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    using Rows = std::vector<std::vector<float>>;
    const std::vector<Rows> matrices = {
        {{4, 1, 0, 2, 0, 1}, {1, 5, 2, 0, 1, 0}, {0, 2, 6, 1, 0, 3},
         {2, 0, 1, 7, 2, 0}, {0, 1, 0, 2, 8, 1}, {1, 0, 3, 0, 1, 9}},
        {{0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 0, 0},
         {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 0, 0}},
        {{1e-3f, 3, -2, 5, 1, 0}, {7, -1, 4, 0, 2, 1}, {-3, 8, 1, 2, 0, 6},
         {2, 2, 9, -1, 3, 0}, {0, 5, 1, 4, -6, 2}, {6, 0, 2, 1, 1, -4}},
        {{1, 2, 3, 4, 5, 6}, {2, 4, 6, 8, 10, 12}, {1, 0, 1, 0, 1, 0},
         {0, 1, 0, 1, 0, 1}, {3, 1, 4, 1, 5, 9}, {2, 7, 1, 8, 2, 8}},
        {{1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 2, 0, 0, 0},
         {0, 0, 0, 3, 0, 0}, {0, 0, 0, 0, 4, 0}, {0, 0, 0, 0, 0, 5}},
        {{2, 1, 0, 0, 0, 0}, {1, nan, 1, 0, 0, 0}, {0, 1, 2, 1, 0, 0},
         {0, 0, 1, 2, 1, 0}, {0, 0, 0, 1, 2, 1}, {0, 0, 0, 0, 1, 2}},
    };
    // Includes a subnormal, huge values, NaN and both infinities. Each value is multiplied by 1 to
    // 7, so 1e30 stays finite while the infinities stay infinite.
    const std::vector<float> values = {0.0f, -0.0f, 1.0f, -2.5f, 3e-39f, 1e30f, -1e30f, nan, inf, -inf, 7.0f, 1e-8f};
    std::vector<std::array<float, 7>> rhs;
    std::uint32_t state = 99;
    // For right-hand side c, state >> 28 ranges over 0 to 15, so an entry is zero when that value
    // is below c % 9: never for c % 9 = 0, and 8 times in 16 for c % 9 = 8.
    for (int c = 0; c < 3000; c++) {
        std::array<float, 7> b{};
        for (int i = 1; i <= 6; i++) {
            state = state * 1664525u + 1013904223u;
            // Mostly zeros in some columns, so that leading zeros occur in every position.
            const bool zero = (state >> 28) < static_cast<std::uint32_t>(c % 9);
            // Bit 8 picks the sign, so both +0 and −0 appear among the zeros.
            const float signed_zero = (state >> 8) & 1 ? -0.0f : 0.0f;
            const float value = values[(state >> 12) % values.size()] * static_cast<float>((state >> 20) % 7 + 1);
            b[i] = zero ? signed_zero : value;
        }
        rhs.push_back(b);
    }
    testing::internal::CaptureStderr();  // the singular matrix's message
    for (const auto& rows : matrices) {
        Matrix a{};
        load(a, 6, rows);
        Pivots indx{};
        float d = 0;
        ludcmp(a, 6, indx, &d);
        // The layout is column-major by right-hand side: in[i][q] is entry i of right-hand side q.
        // out is prefilled with 123 so that any entry left unwritten shows up as a mismatch.
        Rows in(7, std::vector<float>(rhs.size())), out(7, std::vector<float>(rhs.size(), 123.0f));
        for (std::size_t q = 0; q < rhs.size(); q++)
            for (int i = 1; i <= 6; i++) in[i][q] = rhs[q][i];
        const float* inp[7];
        float* outp[7];
        for (int i = 0; i <= 6; i++) {
            inp[i] = in[i].data();
            outp[i] = out[i].data();
        }
        // Solves all of the right-hand sides in one call, reading inp[1..6] and writing
        // outp[1..6]; pointer slot 0 is set but is not one of the checked entries.
        lubksb_columns(a, 6, indx, inp, outp, static_cast<std::int64_t>(rhs.size()));
        for (std::size_t q = 0; q < rhs.size(); q++) {
            Vector b{};
            for (int i = 1; i <= 6; i++) b[i] = rhs[q][i];
            lubksb(a, 6, indx, b);
            // Any NaN for a NaN: which one comes out of a product of two depends on the order
            // the processor takes the factors in, and no NaN reaches an output sample.
            for (int i = 1; i <= 6; i++)
                ASSERT_TRUE(std::isnan(b[i]) ? std::isnan(out[i][q])
                                             : std::memcmp(&b[i], &out[i][q], sizeof(float)) == 0)
                    << "column " << q << " entry " << i << ": " << b[i] << " vs " << out[i][q];
        }
    }
    // Discards the captured message from the singular matrix.
    testing::internal::GetCapturedStderr();
}
