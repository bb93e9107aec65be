// Small NIfTI runs written with the NIfTI C library, for niistack's tests.
#pragma once

#include "niftiio.h"

#include <cstdint>
#include <string>

namespace niistack_test {

struct RunShape {
    int version = 1;  // NIfTI-1 or NIfTI-2
    int datatype = DT_INT16;
    std::int64_t nx = 4, ny = 4, nz = 3, nt = 9;
    std::int64_t nu = 1;  // a fifth dimension when above 1
    int ndim = 4;
    double tr = 2.0;
    int time_units = NIFTI_UNITS_SEC;
    double slope = 1.5, inter = -3.0;
    int qform_code = NIFTI_XFORM_SCANNER_ANAT;
};

// The voxel value the fixtures hold at a linear voxel index: signed, varied, and within
// every type's range once `datatype` is considered (non-negative for unsigned types).
double fixture_value(int datatype, std::int64_t index);

// An image of that shape with fixture values, an oblique qform, a different sform and
// descriptive fields set. `value` overrides fixture_value when given.
fmri::niistack::NiftiImage make_run(const RunShape& shape, double (*value)(int, std::int64_t) = fixture_value);

// Writes it (the name's extension decides .nii or .nii.gz) and returns the path.
std::string write_run(const std::string& path, const RunShape& shape,
                      double (*value)(int, std::int64_t) = fixture_value);

}  // namespace niistack_test
