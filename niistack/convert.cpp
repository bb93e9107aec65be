#include "convert.h"

#include "run.h"

#include <cmath>
#include <type_traits>

namespace fmri::niistack {

namespace {

template <class F>
decltype(auto) with_type(int datatype, F&& f) {
    switch (datatype) {
        case DT_INT8: return f(static_cast<const std::int8_t*>(nullptr));
        case DT_UINT8: return f(static_cast<const std::uint8_t*>(nullptr));
        case DT_INT16: return f(static_cast<const std::int16_t*>(nullptr));
        case DT_UINT16: return f(static_cast<const std::uint16_t*>(nullptr));
        case DT_INT32: return f(static_cast<const std::int32_t*>(nullptr));
        case DT_UINT32: return f(static_cast<const std::uint32_t*>(nullptr));
        case DT_INT64: return f(static_cast<const std::int64_t*>(nullptr));
        case DT_UINT64: return f(static_cast<const std::uint64_t*>(nullptr));
        case DT_FLOAT32: return f(static_cast<const float*>(nullptr));
        default: return f(static_cast<const double*>(nullptr));  // DT_FLOAT64
    }
}

template <class V>
ValueRange range_of(const V* v, std::int64_t n) {
    ValueRange r;
    for (std::int64_t i = 0; i < n; ++i) {
        double d = static_cast<double>(v[i]);
        if (!std::isfinite(d)) {
            r.finite = false;
            continue;
        }
        if (d > r.max_value) r.max_value = d;
        double m = std::fabs(d);
        if (m > r.max_magnitude) r.max_magnitude = m;
    }
    return r;
}

template <class V>
void fill_image(const V* data, const Geometry& g, const Conversion& conv, std::int64_t isl,
                std::int64_t ifr, std::int16_t* image) {
    const V* plane = data + (ifr * g.nslc + isl) * g.nx * g.ny;
    for (std::int64_t r = 0; r < g.npix; ++r) {
        std::int16_t* row = image + r * g.npix;
        std::int64_t c = 0;
        if (r < g.ny) {
            const V* src = plane + r * g.nx;
            if (conv.scaled) {
                for (; c < g.nx; ++c) row[c] = scaled_sample(static_cast<double>(src[c]), conv.factor);
            } else {
                for (; c < g.nx; ++c) row[c] = static_cast<std::int16_t>(src[c]);
            }
        }
        for (; c < g.npix; ++c) row[c] = 0;
    }
}

}  // namespace

bool convertible_type(int datatype) {
    switch (datatype) {
        case DT_INT8: case DT_UINT8: case DT_INT16: case DT_UINT16: case DT_INT32:
        case DT_UINT32: case DT_INT64: case DT_UINT64: case DT_FLOAT32: case DT_FLOAT64:
            return true;
        default:
            return false;
    }
}

Conversion choose_conversion(int datatype, const ValueRange& range) {
    bool raw = datatype == DT_INT8 || datatype == DT_UINT8 || datatype == DT_INT16 ||
               (datatype == DT_UINT16 && range.max_value <= 32767);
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

ValueRange value_range(const nifti_image& nim) {
    return with_type(nim.datatype, [&](auto typed) {
        using V = std::remove_cv_t<std::remove_pointer_t<decltype(typed)>>;
        return range_of(static_cast<const V*>(nim.data), nim.nvox);
    });
}

Conversion plan_conversion(const nifti_image& nim, const std::string& path) {
    if (!convertible_type(nim.datatype))
        fmri::fatal("niistack: %s: %s data cannot be made into 16-bit samples\n", path.c_str(),
                    nifti_datatype_string(nim.datatype));
    ValueRange range = value_range(nim);
    if (!range.finite)
        fmri::fatal("niistack: %s: the data holds values that are not finite (NaN or infinite)\n",
                    path.c_str());
    return choose_conversion(nim.datatype, range);
}

bool split_scales(const nifti_image& nim, const std::string& path) {
    if (!convertible_type(nim.datatype))
        fmri::fatal("niistack: %s: %s data cannot be made into 16-bit samples\n", path.c_str(),
                    nifti_datatype_string(nim.datatype));
    ValueRange range;
    if (nim.datatype == DT_UINT16) range = value_range(nim);
    return choose_conversion(nim.datatype, range).scaled;
}

void stack_image(const nifti_image& nim, const Geometry& g, const Conversion& conv, std::int64_t isl,
                 std::int64_t ifr, std::int16_t* image) {
    with_type(nim.datatype, [&](auto typed) {
        using V = std::remove_cv_t<std::remove_pointer_t<decltype(typed)>>;
        fill_image(static_cast<const V*>(nim.data), g, conv, isl, ifr, image);
    });
}

void crop_image(const std::int16_t* image, const Geometry& g, std::int16_t* plane) {
    for (std::int64_t y = 0; y < g.ny; ++y)
        for (std::int64_t x = 0; x < g.nx; ++x) plane[y * g.nx + x] = image[y * g.npix + x];
}

}  // namespace fmri::niistack
