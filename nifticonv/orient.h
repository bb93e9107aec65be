// Orientation of the run: the rotation matrix built from the slice corner points, and its
// NIfTI quaternion form with the offset vector.
#pragma once

#include "efile.h"

namespace fmri::nifticonv {

// R is stored row by row (R[3i + j] is row i, column j); column j is the unit direction
// of voxel axis j (0: column within a row, 1: row, 2: slice).
using Matrix = std::array<float, 9>;

enum class DirectionFault { none, coincident, overflow };

struct RotmatResult {
    DirectionFault fault = DirectionFault::none;
    const char* from = "";  // the two corner points of the faulty direction
    const char* to = "";
};

// Fills R and qfac from the corner points of h. A direction of zero length, or one whose
// squared length overflows single precision, is reported instead of divided by (R and
// qfac are then unspecified).
RotmatResult rotmat(const ExamHeader& h, Matrix& R, float& qfac);

// The quaternion (a, b, c, d), a >= 0, of R as it stands (no orthogonalisation), and the
// offset vector (x, y, z) in mm from the header's first corner point and start location.
void rot2quat(const Matrix& R, const ExamHeader& h, float qfac, std::array<float, 4>& quat,
              std::array<float, 3>& qoff);

}  // namespace fmri::nifticonv
