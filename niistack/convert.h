// How a run's voxels become 16-bit stack samples.
#pragma once

#include "niftiio.h"

#include <cstdint>
#include <string>

namespace fmri::niistack {

// Scaled data is brought to this largest magnitude, leaving the correction tools headroom
// below 32767 for what they add.
inline constexpr double scaled_peak = 16383.0;

struct Conversion {
    bool scaled = false;
    double factor = 1.0;  // original value = stored sample x factor
};

// Largest value and largest magnitude of the voxels seen; the first voxel that is NaN or
// infinite, by its index in the file's order (-1 while there is none).
struct ValueRange {
    double max_value = 0;
    double max_magnitude = 0;
    std::int64_t first_bad = -1;
    double bad_value = 0;
};

// Types a stack can be made of: every real integer and floating type of up to 64 bits.
bool convertible_type(int datatype);

// Whether the data must be looked at before converting: every type but int8, uint8 and
// int16, whose values are copied as they are.
bool needs_range(int datatype);

// Folds `n` voxels of `datatype` (host byte order), the first at voxel index `first`, into `r`.
void update_range(const unsigned char* data, int datatype, std::int64_t n, std::int64_t first, ValueRange& r);

// "frame F, slice S, voxel x X, y Y" (all from 0) of a voxel index.
std::string voxel_position(const Geometry& g, std::int64_t index);

// int8, uint8 and int16 are copied; uint16 too while no value exceeds 32767; everything
// else is scaled with offset 0 so that the largest magnitude becomes `scaled_peak`.
Conversion choose_conversion(int datatype, const ValueRange& range);

// A value scaled by `factor` and rounded to the nearest integer (halves away from zero).
std::int16_t scaled_sample(double value, double factor);

// One row of nx voxels as a stack image row of npix samples, zeros past nx.
void convert_row(const unsigned char* row, int datatype, std::int64_t nx, const Conversion& conv, std::int16_t* out,
                 std::int64_t npix);

}  // namespace fmri::niistack
