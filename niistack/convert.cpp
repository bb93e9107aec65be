/*
 * Turns a run's raw voxels into 16-bit stack samples. update_range is fed the data piece by piece
 * to gather the largest value, the largest magnitude and the first non-finite voxel.
 * choose_conversion then picks either a plain copy or one scale factor from that range, and
 * convert_row applies it row by row through scaled_sample. with_type maps a NIfTI datatype code to
 * a C++ type, so each loop runs over the real element type.
 */
#include "convert.h"

#include "run.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace fmri::niistack {

namespace {

// Any code not listed falls to double, so only the types voxel_bytes accepts are read as what they
// are.
template <class F>
decltype(auto) with_type(int datatype, F&& f) {
    switch (datatype) {
        case DT_INT8: return f(std::int8_t{});
        case DT_UINT8: return f(std::uint8_t{});
        case DT_INT16: return f(std::int16_t{});
        case DT_UINT16: return f(std::uint16_t{});
        case DT_INT32: return f(std::int32_t{});
        case DT_UINT32: return f(std::uint32_t{});
        case DT_INT64: return f(std::int64_t{});
        case DT_UINT64: return f(std::uint64_t{});
        case DT_FLOAT32: return f(float{});
        default: return f(double{});  // DT_FLOAT64
    }
}

template <class V>
V load(const unsigned char* p) {
    V v;
    // memcpy reads a value at any alignment without breaking aliasing rules.
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

bool convertible_type(int datatype) { return voxel_bytes(datatype) != 0; }

bool needs_range(int datatype) {
    return !(datatype == DT_INT8 || datatype == DT_UINT8 || datatype == DT_INT16);
}

void update_range(const unsigned char* data, int datatype, std::int64_t n, std::int64_t first, ValueRange& r) {
    with_type(datatype, [&](auto typed) {
        using V = decltype(typed);
        for (std::int64_t i = 0; i < n; ++i) {
            const double d = static_cast<double>(load<V>(data + i * sizeof(V)));
            // NaN and infinities are left out of the range; only the first one met is recorded.
            if (!std::isfinite(d)) {
                if (r.first_bad < 0) {
                    r.first_bad = first + i;
                    r.bad_value = d;
                }
                continue;
            }
            // max_value starts at 0, so data that is all negative leaves it at 0.
            if (d > r.max_value) r.max_value = d;
            const double m = std::fabs(d);
            if (m > r.max_magnitude) r.max_magnitude = m;
        }
    });
}

std::string voxel_position(const Geometry& g, std::int64_t index) {
    // With nx = ny = 64 and nslc = 30, index 122945 gives x 1 and row 1921, then y 1 and plane 30:
    // frame 1, slice 0.
    const std::int64_t x = index % g.nx, row = index / g.nx;
    const std::int64_t y = row % g.ny, plane = row / g.ny;
    return fmri::format("frame %lld, slice %lld, voxel x %lld, y %lld", static_cast<long long>(plane / g.nslc),
                        static_cast<long long>(plane % g.nslc), static_cast<long long>(x),
                        static_cast<long long>(y));
}

Conversion choose_conversion(int datatype, const ValueRange& range) {
    // uint16 values up to 32767 fit int16 unchanged.
    bool raw = !needs_range(datatype) || (datatype == DT_UINT16 && range.max_value <= 32767);
    if (raw) return {};
    Conversion c;
    c.scaled = true;
    // All-zero data keeps its zeros with any factor; 1 keeps the scale file meaningful.
    c.factor = range.max_magnitude > 0 ? range.max_magnitude / scaled_peak : 1.0;
    return c;
}

std::int16_t scaled_sample(double value, double factor) {
    double q = std::round(value / factor);
    // The largest magnitude lands on the peak; rounding of the quotient never carries a
    // value past it, and the clamp only guards a factor from elsewhere.
    if (q > 32767) q = 32767;
    if (q < -32768) q = -32768;
    return static_cast<std::int16_t>(q);
}

void convert_row(const unsigned char* row, int datatype, std::int64_t nx, const Conversion& conv, std::int16_t* out,
                 std::int64_t npix) {
    with_type(datatype, [&](auto typed) {
        using V = decltype(typed);
        if (conv.scaled) {
            for (std::int64_t c = 0; c < nx; ++c)
                out[c] = scaled_sample(static_cast<double>(load<V>(row + c * sizeof(V))), conv.factor);
        } else {
            // Reached only for types whose values all fit int16 as they are.
            for (std::int64_t c = 0; c < nx; ++c) out[c] = static_cast<std::int16_t>(load<V>(row + c * sizeof(V)));
        }
    });
    // npix is the larger side, so rows narrower than it are padded with zeros.
    for (std::int64_t c = nx; c < npix; ++c) out[c] = 0;
}

}  // namespace fmri::niistack
