// How a run's voxels become 16-bit stack samples, and back.
#pragma once

#include "niftiio.h"

#include <cstdint>
#include <optional>
#include <string>

namespace fmri::niistack {

// Scaled data is brought to this largest magnitude, leaving the correction tools headroom
// below 32767 for what they add.
inline constexpr double scaled_peak = 16383.0;

struct Conversion {
    bool scaled = false;
    double factor = 1.0;  // original value = stored sample x factor
};

// Largest value and largest magnitude of the voxels; `finite` false when any is NaN or
// infinite.
struct ValueRange {
    double max_value = 0;
    double max_magnitude = 0;
    bool finite = true;
};

// Types a stack can be made of: every real integer and floating type of up to 64 bits.
bool convertible_type(int datatype);

// int8, uint8 and int16 are copied; uint16 too while no value exceeds 32767; everything
// else is scaled with offset 0 so that the largest magnitude becomes `scaled_peak`.
Conversion choose_conversion(int datatype, const ValueRange& range);

// A value scaled by `factor` and rounded to the nearest integer (halves away from zero).
std::int16_t scaled_sample(double value, double factor);

// The value range of an image's data (which must be loaded).
ValueRange value_range(const nifti_image& nim);

// The conversion split makes of this image: ends the run for a type that cannot be
// stacked or for data that is not finite. The image's data must be loaded unless its type
// alone decides (every type but uint16 and those that are scaled).
Conversion plan_conversion(const nifti_image& nim, const std::string& path);

// Whether split scales data of this image; loads nothing but reads the data of uint16
// images, which must then be loaded.
bool split_scales(const nifti_image& nim, const std::string& path);

// Stack image `isl x nframes + ifr`: row r, column c is voxel x = c, y = r of slice isl
// and frame ifr, converted; rows y >= ny and columns x >= nx are 0.
void stack_image(const nifti_image& nim, const Geometry& g, const Conversion& conv, std::int64_t isl,
                 std::int64_t ifr, std::int16_t* image);

// The in-plane voxels (x fastest) of a stack image, the padding dropped.
void crop_image(const std::int16_t* image, const Geometry& g, std::int16_t* plane);

}  // namespace fmri::niistack
