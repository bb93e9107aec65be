#include "fit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "run.h"

namespace fmri::phasecorr {

namespace {

// A coefficient beyond this cannot be a fit of 16-bit data, and eight such terms could
// overflow the correction; such a voxel is treated like a non-finite one.
constexpr float coef_limit = FLT_MAX / 16;

// Voxels are fitted in blocks so that the eight coefficient maps of a block stay in cache
// while all frames pass over them; each voxel still sums its frames in increasing order.
constexpr std::int64_t voxel_block = 512;

inline std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

void intake_sums(std::int64_t n, float t, const sample_t* __restrict img, float* __restrict y,
                 float* __restrict Sy, float* __restrict Syt, float* __restrict Sytt) {
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(img[i]);
        y[i] = v;
        Sy[i] += v;
        Syt[i] += (t * v);
        Sytt[i] += (t * (t * v));
    }
}

void intake_store(std::int64_t n, const sample_t* __restrict img, float* __restrict y) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = static_cast<float>(img[i]);
}

void solve_voxels(std::int64_t n, const TimeSums& ts, const float* __restrict Sy, const float* __restrict Syt,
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

void project_frame(std::int64_t n, float t, const float* __restrict y, const float* __restrict c0,
                   const float* __restrict c1, const float* __restrict c2, const float (&a)[ncoef],
                   float* __restrict m0, float* __restrict m1, float* __restrict m2, float* __restrict m3,
                   float* __restrict m4, float* __restrict m5, float* __restrict m6, float* __restrict m7) {
    const float a1 = a[0], a2 = a[1], a3 = a[2], a4 = a[3], a5 = a[4], a6 = a[5], a7 = a[6], a8 = a[7];
    for (std::int64_t i = 0; i < n; ++i) {
        const float r = (y[i] - c0[i]) - (((t * c2[i]) + c1[i]) * t);
        m0[i] += r * a1;
        m1[i] += r * a2;
        m2[i] += r * a3;
        m3[i] += r * a4;
        m4[i] += r * a5;
        m5[i] += r * a6;
        m6[i] += r * a7;
        m7[i] += r * a8;
    }
}

void apply_terms(std::int64_t n, bool cardiac, bool respiratory, const float* __restrict y,
                 const float* __restrict const* coef, const float (&a)[ncoef],
                 const unsigned char* __restrict keep, float* __restrict v) {
    const float* __restrict a1c = coef[0];
    const float* __restrict b1c = coef[1];
    const float* __restrict a2c = coef[2];
    const float* __restrict b2c = coef[3];
    const float* __restrict a1r = coef[4];
    const float* __restrict b1r = coef[5];
    const float* __restrict a2r = coef[6];
    const float* __restrict b2r = coef[7];
    for (std::int64_t i = 0; i < n; ++i) {
        float x = y[i];
        if (cardiac) x = x - (((a1c[i] * a[0] + b1c[i] * a[1]) + a2c[i] * a[2]) + b2c[i] * a[3]);
        if (respiratory) x = x - (((a1r[i] * a[4] + b1r[i] * a[5]) + a2r[i] * a[6]) + b2r[i] * a[7]);
        v[i] = keep[i] ? y[i] : x;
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
    st.ydata = make_store<float>(static_cast<std::size_t>(nframes) * n, "the slice's series store");
    for (auto* v : {&st.Sy, &st.Syt, &st.Sytt, &st.c0, &st.c1, &st.c2}) *v = make_store<float>(n, "the trend maps");
    for (auto& b : st.basis) b = make_store<float>(static_cast<std::size_t>(nframes), "the basis values");
    for (auto& c : st.coef) c = make_store<float>(n, "the coefficient maps");
    st.uncorrected = make_store<unsigned char>(n, "the voxel flags");
    st.row = make_store<float>(n, "the corrected image");
    return st;
}

void slice_start(SliceStore& st) {
    std::fill(st.Sy.begin(), st.Sy.end(), 0.0f);
    std::fill(st.Syt.begin(), st.Syt.end(), 0.0f);
    std::fill(st.Sytt.begin(), st.Sytt.end(), 0.0f);
}

void frame_intake(SliceStore& st, int t, const sample_t* img) {
    float* y = st.ydata.data() + static_cast<std::int64_t>(t) * st.npts;
    if (t >= first_fitted_frame)
        intake_sums(st.npts, static_cast<float>(t), img, y, st.Sy.data(), st.Syt.data(), st.Sytt.data());
    else
        intake_store(st.npts, img, y);
}

void trend_solve(SliceStore& st, const TimeSums& ts) {
    solve_voxels(st.npts, ts, st.Sy.data(), st.Syt.data(), st.Sytt.data(), st.c0.data(), st.c1.data(),
                 st.c2.data());
}

FitReport fourier_fit(SliceStore& st, const PhaseTables& ph, int isl) {
    for (auto& c : st.coef) std::fill(c.begin(), c.end(), 0.0f);
    st.sumsq.fill(0.0f);

    // The cosines and sines once per frame, shared by every voxel.
    for (int it = first_fitted_frame; it < st.nframes; ++it) {
        const float phic = ph.ecgphase[ph.at(it, isl)];
        const float phir = ph.respphase[ph.at(it, isl)];
        const float a[ncoef] = {std::cos(phic),        std::sin(phic),        std::cos(phic + phic),
                                std::sin(phic + phic), std::cos(phir),        std::sin(phir),
                                std::cos(phir + phir), std::sin(phir + phir)};
        for (int k = 0; k < ncoef; ++k) {
            st.basis[idx(k)][idx(it)] = a[k];
            st.sumsq[idx(k)] += a[k] * a[k];
        }
    }

    for (std::int64_t i0 = 0; i0 < st.npts; i0 += voxel_block) {
        const std::int64_t n = std::min(voxel_block, st.npts - i0);
        for (int it = first_fitted_frame; it < st.nframes; ++it) {
            float a[ncoef];
            for (int k = 0; k < ncoef; ++k) a[k] = st.basis[idx(k)][idx(it)];
            project_frame(n, static_cast<float>(it), st.frame(it) + i0, st.c0.data() + i0, st.c1.data() + i0,
                          st.c2.data() + i0, a, st.coef[0].data() + i0, st.coef[1].data() + i0,
                          st.coef[2].data() + i0, st.coef[3].data() + i0, st.coef[4].data() + i0,
                          st.coef[5].data() + i0, st.coef[6].data() + i0, st.coef[7].data() + i0);
        }
    }

    FitReport report;
    for (int k = 0; k < ncoef; ++k) {
        auto& map = st.coef[idx(k)];
        const float ss = st.sumsq[idx(k)];
        if (ss == 0.0f) {
            // The basis function vanishes at every fitted frame: nothing to estimate.
            report.zero_sumsq[idx(k)] = true;
            std::fill(map.begin(), map.end(), 0.0f);
        } else {
            for (float& c : map) c = c / ss;
        }
    }

    for (std::int64_t i = 0; i < st.npts; ++i) {
        bool usable = std::isfinite(st.c0[idx(i)]) && std::isfinite(st.c1[idx(i)]) && std::isfinite(st.c2[idx(i)]);
        for (int k = 0; k < ncoef; ++k) usable = usable && std::fabs(st.coef[idx(k)][idx(i)]) <= coef_limit;
        st.uncorrected[idx(i)] = usable ? 0 : 1;
        if (!usable) {
            for (auto& c : st.coef) c[idx(i)] = 0.0f;
            ++report.uncorrected;
        }
    }
    return report;
}

void correct_frame(SliceStore& st, int ifr, int mode, sample_t* out) {
    float a[ncoef];
    for (int k = 0; k < ncoef; ++k) a[k] = st.basis[idx(k)][idx(ifr)];
    const float* coef[ncoef];
    for (int k = 0; k < ncoef; ++k) coef[k] = st.coef[idx(k)].data();
    apply_terms(st.npts, (mode & 1) != 0, (mode & 2) != 0, st.frame(ifr), coef, a, st.uncorrected.data(),
                st.row.data());
    // The fit bounds every coefficient (coef_limit), so every value here is finite.
    for (std::int64_t i = 0; i < st.npts; ++i) out[i] = saturate_sample(st.row[idx(i)]);
}

}  // namespace fmri::phasecorr
