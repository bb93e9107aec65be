// LU decomposition with partial pivoting and implicit row scaling, and the matching
// forward and back substitution. Indices run from 1 to n (row and column 0 are never
// touched) and all arithmetic is single precision: the regression results are pinned to
// exactly this order of operations.
#pragma once

#include <cstdint>

namespace fmri::physregr {

// Room for a system of order up to 6, indexed from 1.
inline constexpr int lu_size = 7;
using Matrix = float[lu_size][lu_size];
using Pivots = int[lu_size];
using Vector = float[lu_size];

// Float storage addressable by the indices nl..nh (0 <= nl <= nh). It is allocated from
// index 0, so no pointer ever points before the block. Failure prints
// "allocation failure in vector()" and ends the run with status 1.
float* vector(int nl, int nh);
void free_vector(float* v, int nl, int nh);

// Replaces a (order n, at most 6) by the LU factors of its row-permuted form: the unit
// lower factor strictly below the diagonal, the upper factor on and above it. indx[j] is
// the row interchanged with row j at step j; *d is the parity of the interchanges. A row of
// zeros prints "Singular matrix in routine ludcmp" and the decomposition goes on.
void ludcmp(Matrix& a, int n, Pivots& indx, float* d);

// Solves with the factors of ludcmp; b (1..n) is the right-hand side on entry and the
// solution on return. Allocates nothing.
void lubksb(const Matrix& a, int n, const Pivots& indx, Vector& b);

// lubksb for many right-hand sides at once, each with exactly the operations lubksb does for
// it alone (the leading zeros of its permuted right-hand side skip the same terms), so
// that the compiler can work on several of them side by side. in[i] and out[i] (i = 1..n)
// point to `count` values each: entry q of every in[i] is right-hand side q, and entry q
// of every out[i] its solution. The in and out arrays must not overlap.
void lubksb_columns(const Matrix& a, int n, const Pivots& indx, const float* const* in, float* const* out,
                    std::int64_t count);

}  // namespace fmri::physregr
