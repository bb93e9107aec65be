#include "lu.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>
#include <utility>

#include "run.h"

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

}  // namespace fmri::physregr
