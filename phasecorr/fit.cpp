#include "fit.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>

#include "run.h"
#include "voxel_loop.h"
#include "workers.h"

namespace fmri::phasecorr {

namespace {

// A coefficient beyond this cannot be a fit of 16-bit data, and eight such terms could
// overflow the correction; such a voxel is treated like a non-finite one.
constexpr float coef_limit = FLT_MAX / 16;

// Voxels are fitted in blocks so that a block's sums and coefficient maps stay in cache
// while all frames pass over them; each voxel still sums its frames in increasing order.
// A block is also the unit of work the two threads share.
constexpr std::int64_t voxel_block = 512;

inline std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

// --- Voxel loops -------------------------------------------------------------------------

// Adds frames [f0, f1) of voxels [0, n) to their trend sums, frames ascending for every voxel.
VOXEL_LOOP
void trend_add(const sample_t* __restrict y0, std::int64_t npts, std::int64_t n, int f0, int f1,
               float* __restrict Sy, float* __restrict Syt, float* __restrict Sytt) {
    for (int it = f0; it < f1; ++it) {
        const sample_t* y = y0 + static_cast<std::int64_t>(it) * npts;
        const float t = static_cast<float>(it);
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(y[i]);
            Sy[i] += v;
            Syt[i] += (t * v);
            Sytt[i] += (t * (t * v));
        }
    }
}

// The trend of voxels [0, n) from their finished sums, by Cramer's rule.
VOXEL_LOOP
void trend_cramer(std::int64_t n, TimeSums ts, const float* __restrict Sy, const float* __restrict Syt,
                  const float* __restrict Sytt, float* __restrict c0, float* __restrict c1, float* __restrict c2) {
    const float S0 = ts.S0, St = ts.St, Stt = ts.Stt, Sttt = ts.Sttt, Stttt = ts.Stttt, den = ts.den;
    for (std::int64_t i = 0; i < n; ++i) {
        const float sy = Sy[i], syt = Syt[i], sytt = Sytt[i];
        c0[i] = (((((((sy * Stt) * Stttt) + ((St * Sttt) * sytt)) + (Sttt * (Stt * syt))) -
                   ((Stt * sytt) * Stt)) -
                  (Stttt * (St * syt))) -
                 (Sttt * (Sttt * sy))) /
                den;
        c1[i] = (((((((S0 * syt) * Stttt) + ((Sttt * sy) * Stt)) + ((St * Stt) * sytt)) -
                   (Stt * (Stt * syt))) -
                  (Stttt * (St * sy))) -
                 ((S0 * sytt) * Sttt)) /
                den;
        c2[i] = (((((((S0 * Stt) * sytt) + ((St * syt) * Stt)) + ((St * sy) * Sttt)) - (sy * (Stt * Stt))) -
                  (sytt * (St * St))) -
                 (syt * (S0 * Sttt))) /
                den;
    }
}

// Eight voxels side by side: each lane is one voxel, and every operation acts on each lane
// alone, exactly as the scalar form would.
typedef float lanes8 __attribute__((vector_size(32)));
typedef sample_t samples8 __attribute__((vector_size(16)));

// Adds every fitted frame's residual times each basis value to the eight coefficient sums
// of voxels [0, n). basis[k] is indexed by frame. Eight voxels at a time keep their sums in
// registers through a run of frames, rather than adding them up in memory frame after
// frame; each voxel still adds its frames in ascending order.
VOXEL_LOOP
void project_block(const sample_t* __restrict y0, std::int64_t npts, std::int64_t n, int nframes,
                   const float* const* basis, const float* __restrict c0, const float* __restrict c1,
                   const float* __restrict c2, float* __restrict m0, float* __restrict m1, float* __restrict m2,
                   float* __restrict m3, float* __restrict m4, float* __restrict m5, float* __restrict m6,
                   float* __restrict m7) {
    // Frames in a run: their rows of the block stay in the first-level cache while every
    // group of eight voxels passes over them.
    constexpr int run = 16;
    float* const m[ncoef] = {m0, m1, m2, m3, m4, m5, m6, m7};
    for (std::int64_t i = 0; i < n; ++i) m0[i] = m1[i] = m2[i] = m3[i] = m4[i] = m5[i] = m6[i] = m7[i] = 0.0f;
    const std::int64_t n8 = n - n % 8;
    for (int f = first_fitted_frame; f < nframes; f += run) {
        const int fe = std::min(f + run, nframes);
        for (std::int64_t i0 = 0; i0 < n8; i0 += 8) {
            lanes8 C0, C1, C2, M[ncoef];
            std::memcpy(&C0, c0 + i0, sizeof C0);
            std::memcpy(&C1, c1 + i0, sizeof C1);
            std::memcpy(&C2, c2 + i0, sizeof C2);
            for (int k = 0; k < ncoef; ++k) std::memcpy(&M[k], m[k] + i0, sizeof M[k]);
            for (int it = f; it < fe; ++it) {
                samples8 ys;
                std::memcpy(&ys, y0 + static_cast<std::int64_t>(it) * npts + i0, sizeof ys);
                const lanes8 y = __builtin_convertvector(ys, lanes8);
                const float t = static_cast<float>(it);
                const lanes8 r = (y - C0) - (((t * C2) + C1) * t);
                for (int k = 0; k < ncoef; ++k) M[k] += r * basis[k][it];
            }
            for (int k = 0; k < ncoef; ++k) std::memcpy(m[k] + i0, &M[k], sizeof M[k]);
        }
        for (int it = f; it < fe && n8 < n; ++it) {
            const sample_t* y = y0 + static_cast<std::int64_t>(it) * npts;
            const float t = static_cast<float>(it);
            for (std::int64_t i = n8; i < n; ++i) {
                const float r = (static_cast<float>(y[i]) - c0[i]) - (((t * c2[i]) + c1[i]) * t);
                for (int k = 0; k < ncoef; ++k) m[k][i] += r * basis[k][it];
            }
        }
    }
}

// Corrected frames f0 .. f0 + nf - 1 of voxels [0, npts): ydata and basis start at frame f0,
// frame k goes to out + k * npts. The values of fitted voxels are finite (their coefficients
// are bounded); any other value still converts within range, and the caller replaces it.
// Inlined into each build of correct_block, so that it is built for that processor too.
template <bool cardiac, bool respiratory>
__attribute__((always_inline)) inline void correct_with(std::int64_t npts, int nf, const sample_t* __restrict ydata,
                                                        const float* const* coef, const float* const* basis,
                                                        sample_t* __restrict out) {
    const float* __restrict a1c = coef[0];
    const float* __restrict b1c = coef[1];
    const float* __restrict a2c = coef[2];
    const float* __restrict b2c = coef[3];
    const float* __restrict a1r = coef[4];
    const float* __restrict b1r = coef[5];
    const float* __restrict a2r = coef[6];
    const float* __restrict b2r = coef[7];
    float v[voxel_block];
    for (std::int64_t i0 = 0; i0 < npts; i0 += voxel_block) {
        const std::int64_t m = std::min(voxel_block, npts - i0);
        for (int k = 0; k < nf; ++k) {
            const sample_t* y = ydata + k * npts + i0;
            // The rows of a block lie a whole image apart, too far for the processor to
            // foresee: ask for the next frame's row while this one is corrected.
            if (k + 1 < nf)
                for (std::int64_t p = 0; p < m; p += 32) __builtin_prefetch(y + npts + p);
            const float a0 = basis[0][k], a1 = basis[1][k], a2 = basis[2][k], a3 = basis[3][k];
            const float a4 = basis[4][k], a5 = basis[5][k], a6 = basis[6][k], a7 = basis[7][k];
            for (std::int64_t j = 0; j < m; ++j) {
                const std::int64_t i = i0 + j;
                float x = static_cast<float>(y[j]);
                if (cardiac) x = x - (((a1c[i] * a0 + b1c[i] * a1) + a2c[i] * a2) + b2c[i] * a3);
                if (respiratory) x = x - (((a1r[i] * a4 + b1r[i] * a5) + a2r[i] * a6) + b2r[i] * a7);
                v[j] = x;
            }
            saturate_finite_samples(v, out + k * npts + i0, m);
        }
    }
}

VOXEL_LOOP
void correct_block(int bits, std::int64_t npts, int nf, const sample_t* __restrict ydata, const float* const* coef,
                   const float* const* basis, sample_t* __restrict out) {
    switch (bits) {
    case 1: correct_with<true, false>(npts, nf, ydata, coef, basis, out); break;
    case 2: correct_with<false, true>(npts, nf, ydata, coef, basis, out); break;
    case 3: correct_with<true, true>(npts, nf, ydata, coef, basis, out); break;
    default: correct_with<false, false>(npts, nf, ydata, coef, basis, out); break;
    }
}

}  // namespace

TimeSums time_sums(int nframes) {
    TimeSums s;
    for (int it = first_fitted_frame; it < nframes; ++it) {
        const float t = static_cast<float>(it);
        const float t2 = t * t;
        const float t3 = t2 * t;
        const float t4 = t * t3;
        s.S0 += 1.0f;
        s.St += t;
        s.Stt += t2;
        s.Sttt += t3;
        s.Stttt += t4;
    }
    s.den = ((((s.S0 * s.Stt) * s.Stttt) + (((s.St + s.St) * s.Sttt) * s.Stt)) - (s.Stt * (s.Stt * s.Stt)) -
             (s.Stttt * (s.St * s.St))) -
            (s.Sttt * (s.S0 * s.Sttt));
    return s;
}

SliceStore make_slice_store(int nframes, std::int64_t npts) {
    SliceStore st;
    st.nframes = nframes;
    st.npts = npts;
    const std::size_t n = idx(npts);
    st.ydata = make_store<sample_t>(static_cast<std::size_t>(nframes) * n, "the slice's series store");
    for (auto* v : {&st.Sy, &st.Syt, &st.Sytt, &st.c0, &st.c1, &st.c2}) *v = make_store<float>(n, "the trend maps");
    for (auto& b : st.basis) b = make_store<float>(static_cast<std::size_t>(nframes), "the basis values");
    for (auto& c : st.coef) c = make_store<float>(n, "the coefficient maps");
    st.uncorrected = make_store<unsigned char>(n, "the voxel flags");
    return st;
}

void slice_start(SliceStore& st) {
    std::fill(st.Sy.begin(), st.Sy.end(), 0.0f);
    std::fill(st.Syt.begin(), st.Syt.end(), 0.0f);
    std::fill(st.Sytt.begin(), st.Sytt.end(), 0.0f);
}

void frame_intake(SliceStore& st, int t, const sample_t* img) {
    std::copy_n(img, st.npts, st.ydata.data() + static_cast<std::int64_t>(t) * st.npts);
}

void trend_add_frames(SliceStore& st, int f0, int f1) {
    for (std::int64_t i0 = 0; i0 < st.npts; i0 += voxel_block)
        trend_add(st.ydata.data() + i0, st.npts, std::min(voxel_block, st.npts - i0), f0, f1, st.Sy.data() + i0,
                  st.Syt.data() + i0, st.Sytt.data() + i0);
}

namespace {

// body(b) for every voxel block, shared with the helper when there is one.
void for_each_block(SliceHelper* helper, std::int64_t npts, const std::function<void(std::int64_t)>& body) {
    const std::int64_t nblocks = (npts + voxel_block - 1) / voxel_block;
    if (helper)
        helper->for_each(nblocks, body);
    else
        for (std::int64_t b = 0; b < nblocks; ++b) body(b);
}

}  // namespace

void trend_solve(SliceStore& st, const TimeSums& ts, int summed, SliceHelper* helper) {
    for_each_block(helper, st.npts, [&](std::int64_t b) {
        const std::int64_t i0 = b * voxel_block, n = std::min(voxel_block, st.npts - i0);
        float* Sy = st.Sy.data() + i0;
        float* Syt = st.Syt.data() + i0;
        float* Sytt = st.Sytt.data() + i0;
        trend_add(st.ydata.data() + i0, st.npts, n, summed, st.nframes, Sy, Syt, Sytt);
        trend_cramer(n, ts, Sy, Syt, Sytt, st.c0.data() + i0, st.c1.data() + i0, st.c2.data() + i0);
    });
}

FitReport fourier_fit(SliceStore& st, const PhaseTables& ph, int isl, SliceHelper* helper) {
    st.sumsq.fill(0.0f);

    // The cosines and sines once per frame, shared by every voxel.
    for (int it = first_fitted_frame; it < st.nframes; ++it) {
        const float phic = ph.ecgphase[ph.at(it, isl)];
        const float phir = ph.respphase[ph.at(it, isl)];
        const std::array<float, ncoef> a = fourier_terms(phic, phir);
        for (int k = 0; k < ncoef; ++k) {
            st.basis[idx(k)][idx(it)] = a[k];
            st.sumsq[idx(k)] += a[k] * a[k];
        }
    }

    FitReport report;
    // A basis function that vanishes at every fitted frame has nothing to estimate.
    for (int k = 0; k < ncoef; ++k) report.zero_sumsq[idx(k)] = st.sumsq[idx(k)] == 0.0f;

    const float* basis[ncoef];
    for (int k = 0; k < ncoef; ++k) basis[k] = st.basis[idx(k)].data();
    std::atomic<std::int64_t> uncorrected{0};
    for_each_block(helper, st.npts, [&](std::int64_t b) {
        const std::int64_t i0 = b * voxel_block, n = std::min(voxel_block, st.npts - i0);
        float* m[ncoef];
        for (int k = 0; k < ncoef; ++k) m[k] = st.coef[idx(k)].data() + i0;
        project_block(st.ydata.data() + i0, st.npts, n, st.nframes, basis, st.c0.data() + i0, st.c1.data() + i0,
                      st.c2.data() + i0, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
        for (int k = 0; k < ncoef; ++k) {
            const float ss = st.sumsq[idx(k)];
            if (report.zero_sumsq[idx(k)])
                std::fill(m[k], m[k] + n, 0.0f);
            else
                for (std::int64_t i = 0; i < n; ++i) m[k][i] = m[k][i] / ss;
        }
        std::int64_t unusable = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t v = i0 + i;
            bool usable = std::isfinite(st.c0[idx(v)]) && std::isfinite(st.c1[idx(v)]) && std::isfinite(st.c2[idx(v)]);
            for (int k = 0; k < ncoef; ++k) usable = usable && std::fabs(m[k][i]) <= coef_limit;
            st.uncorrected[idx(v)] = usable ? 0 : 1;
            if (!usable) {
                for (int k = 0; k < ncoef; ++k) m[k][i] = 0.0f;
                ++unusable;
            }
        }
        uncorrected.fetch_add(unusable, std::memory_order_relaxed);
    });
    report.uncorrected = uncorrected.load(std::memory_order_relaxed);

    st.uncorrected_voxels.clear();
    if (report.uncorrected > 0)
        for (std::int64_t i = 0; i < st.npts; ++i)
            if (st.uncorrected[idx(i)]) st.uncorrected_voxels.push_back(i);
    return report;
}

void correct_frames(const SliceStore& st, int mode, int f0, int nf, sample_t* out) {
    const int bits = mode & 3;  // the mode's two lowest bits, of its two's-complement value
    const float* coef[ncoef];
    const float* basis[ncoef];
    for (int k = 0; k < ncoef; ++k) {
        coef[k] = st.coef[idx(k)].data();
        basis[k] = st.basis[idx(k)].data() + f0;
    }
    const std::int64_t npts = st.npts;
    const sample_t* y = st.ydata.data() + static_cast<std::int64_t>(f0) * npts;
    correct_block(bits, npts, nf, y, coef, basis, out);
    for (int k = 0; k < nf; ++k)
        for (const std::int64_t i : st.uncorrected_voxels) out[k * npts + i] = y[k * npts + i];
}

}  // namespace fmri::phasecorr
