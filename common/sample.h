// Turning a computed value into a stored 16-bit sample.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fmri {

using sample_t = std::int16_t;

// Truncates toward zero and saturates to -32768..32767. Clamping happens in floating point
// before any integer conversion: converting an out-of-range float to int is undefined (and
// on x86 turns 3e9 into INT_MIN), and wrapping to the low 16 bits would flip the sign of a
// bright voxel. Returns false, leaving `out` untouched, for a value that is not finite;
// the caller decides what to store then.
template <class Real>
inline bool to_sample(Real v, sample_t& out) {
    if (!(v - v == Real(0))) return false;  // NaN or infinite
    if (v >= Real(32767)) {
        out = 32767;
    } else if (v <= Real(-32768)) {
        out = -32768;
    } else {
        out = static_cast<sample_t>(static_cast<int>(v));
    }
    return true;
}

// Voxel loops that have already checked finiteness (or do not care) use this form;
// a non-finite value becomes 0.
template <class Real>
inline sample_t saturate_sample(Real v) {
    sample_t s = 0;
    to_sample(v, s);
    return s;
}

// saturate_sample over a row of values that are all finite (a NaN would give -32768 here,
// not 0): each value is clamped in floating point, then truncated, so every conversion is
// in range. On x86-64 eight at a time with instructions every such processor has (min,
// max, truncating conversion, saturating pack); the compiler's own vectorisation of the
// scalar form is about twice as slow.
inline void saturate_finite_samples(const float* __restrict in, sample_t* __restrict out, std::int64_t n) {
    std::int64_t i = 0;
#if defined(__SSE2__)
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    for (; i + 8 <= n; i += 8) {
        // maxps(x, lo) is x > lo ? x : lo, minps(x, hi) is x < hi ? x : hi: the scalar form below.
        const __m128 a = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), lo), hi);
        const __m128 b = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i + 4), lo), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)));
    }
#endif
    for (; i < n; ++i) {
        float c = in[i] > -32768.0f ? in[i] : -32768.0f;
        c = c < 32767.0f ? c : 32767.0f;
        out[i] = static_cast<sample_t>(static_cast<int>(c));
    }
}

}  // namespace fmri
