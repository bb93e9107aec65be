#include "lu.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

#include "run.h"
#include "voxel_loop.h"

namespace fmri::physregr {

float* vector(int nl, int nh) {
    float* v = nullptr;
    if (nl >= 0 && nh >= nl) v = new (std::nothrow) float[static_cast<std::size_t>(nh) + 1]();
    if (!v) fatal("allocation failure in vector()\n");
    return v;
}

void free_vector(float* v, int, int) { delete[] v; }

void ludcmp(Matrix& a, int n, Pivots& indx, float* d) {
    // A zero pivot becomes this value so that a singular matrix still has finite factors.
    constexpr float tiny = 1.0e-20f;
    float* vv = vector(1, n);  // implicit scaling of each row
    *d = 1.0f;
    for (int i = 1; i <= n; i++) {
        float big = 0.0f;
        for (int j = 1; j <= n; j++) {
            const float temp = std::fabs(a[i][j]);
            if (temp > big) big = temp;
        }
        if (big == 0.0f) std::fputs("Singular matrix in routine ludcmp\n", stderr);
        vv[i] = 1.0f / big;
    }
    for (int j = 1; j <= n; j++) {
        for (int i = 1; i < j; i++) {
            float sum = a[i][j];
            for (int k = 1; k < i; k++) sum = sum - a[i][k] * a[k][j];
            a[i][j] = sum;
        }
        float big = 0.0f;
        // When no scaled candidate compares (all are NaN) the pivot stays on the diagonal.
        int imax = j;
        for (int i = j; i <= n; i++) {
            float sum = a[i][j];
            for (int k = 1; k < j; k++) sum = sum - a[i][k] * a[k][j];
            a[i][j] = sum;
            const float dum = vv[i] * std::fabs(sum);
            if (dum >= big) {  // on ties the later row wins
                big = dum;
                imax = i;
            }
        }
        if (j != imax) {
            for (int k = 1; k <= n; k++) std::swap(a[imax][k], a[j][k]);
            *d = -*d;
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        if (a[j][j] == 0.0f) a[j][j] = tiny;
        if (j != n) {
            const float dum = 1.0f / a[j][j];
            for (int i = j + 1; i <= n; i++) a[i][j] = a[i][j] * dum;
        }
    }
    free_vector(vv, 1, n);
}

void lubksb(const Matrix& a, int n, const Pivots& indx, Vector& b) {
    int ii = 0;  // first nonzero entry of the permuted right-hand side; 0 while none
    for (int i = 1; i <= n; i++) {
        const int ip = indx[i];
        float sum = b[ip];
        b[ip] = b[i];
        if (ii) {
            for (int j = ii; j <= i - 1; j++) sum = sum - a[i][j] * b[j];
        } else if (sum != 0.0f) {  // NaN counts as nonzero
            ii = i;
        }
        b[i] = sum;
    }
    for (int i = n; i >= 1; i--) {
        float sum = b[i];
        for (int j = i + 1; j <= n; j++) sum = sum - a[i][j] * b[j];
        b[i] = sum / a[i][i];
    }
}

namespace {

// Order 6, the regression tool's, with every index known when compiled. The row
// interchanges only ever move entries not yet reached, so entry i of the forward pass
// starts from one entry of the right-hand side as given, found once for all columns. The
// first-nonzero rule becomes a mask per column: once a column has a nonzero entry (NaN
// counts), every later row subtracts its terms from that entry on; a term left out is
// computed and not used, which changes nothing else.
VOXEL_LOOP
void lubksb6_across(const float (&A)[7][7], std::int64_t count, const float* __restrict x1,
                    const float* __restrict x2, const float* __restrict x3, const float* __restrict x4,
                    const float* __restrict x5, const float* __restrict x6, float* __restrict o1,
                    float* __restrict o2, float* __restrict o3, float* __restrict o4, float* __restrict o5,
                    float* __restrict o6) {
    constexpr int n = 6;
    for (std::int64_t q = 0; q < count; q++) {
        float y[n + 1] = {0.0f, x1[q], x2[q], x3[q], x4[q], x5[q], x6[q]};
        std::uint32_t on[n + 1];  // all ones once entries 1..i hold a nonzero
        on[0] = 0;
#pragma GCC unroll 8
        for (int i = 1; i <= n; i++) {
            float sum = y[i];
#pragma GCC unroll 8
            for (int j = 1; j < i; j++) {
                const float t = sum - A[i][j] * y[j];
                sum = std::bit_cast<float>((std::bit_cast<std::uint32_t>(t) & on[j]) |
                                           (std::bit_cast<std::uint32_t>(sum) & ~on[j]));
            }
            y[i] = sum;
            on[i] = on[i - 1] | (sum == 0.0f ? 0u : ~0u);
        }
#pragma GCC unroll 8
        for (int i = n; i >= 1; i--) {
            float sum = y[i];
#pragma GCC unroll 8
            for (int j = i + 1; j <= n; j++) sum = sum - A[i][j] * y[j];
            y[i] = sum / A[i][i];
        }
        o1[q] = y[1];
        o2[q] = y[2];
        o3[q] = y[3];
        o4[q] = y[4];
        o5[q] = y[5];
        o6[q] = y[6];
    }
}

// Order 6, the regression tool's, with every index known when compiled. The row
// interchanges only ever move entries not yet reached, so entry i of the forward pass
// starts from one entry of the right-hand side as given, found once for all columns. The
// first-nonzero rule becomes a mask per column: once a column has a nonzero entry (NaN
// counts), every later row subtracts its terms from that entry on; a term left out is
// computed and not used, which changes nothing else.
void lubksb6_columns(const Matrix& a, const Pivots& indx, const float* const* in, float* const* out,
                     std::int64_t count) {
    constexpr int n = 6;
    int pos[n + 1];  // the original entry now at each position
    int src[n + 1];  // the original entry row i starts from
    for (int p = 0; p <= n; p++) pos[p] = p;
    for (int i = 1; i <= n; i++) {
        const int ip = indx[i];
        src[i] = pos[ip];
        pos[ip] = pos[i];
    }
    float A[n + 1][n + 1] = {};
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) A[i][j] = a[i][j];
    lubksb6_across(A, count, in[src[1]], in[src[2]], in[src[3]], in[src[4]], in[src[5]], in[src[6]], out[1], out[2],
                   out[3], out[4], out[5], out[6]);
}

}  // namespace

void lubksb_columns(const Matrix& a, int n, const Pivots& indx, const float* const* in, float* const* out,
                    std::int64_t count) {
    if (n == 6) {
        lubksb6_columns(a, indx, in, out, count);
        return;
    }
    for (std::int64_t q = 0; q < count; q++) {
        Vector b{};
        for (int i = 1; i <= n; i++) b[i] = in[i][q];
        lubksb(a, n, indx, b);
        for (int i = 1; i <= n; i++) out[i][q] = b[i];
    }
}

}  // namespace fmri::physregr
