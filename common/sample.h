// Turning a computed value into a stored 16-bit sample.
#pragma once

#include <cstdint>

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

}  // namespace fmri
