#include "orient.h"

#include <cmath>

namespace fmri::nifticonv {

namespace {

// Unit vector from a to b. The sum of squares is single precision, its root is taken in
// double and rounded to single, and each component is divided by that single length in
// single precision: about half of oblique geometries differ in the last bit of the
// quaternion or offset under any other reading.
DirectionFault unit(const Point& a, const Point& b, float& x, float& y, float& z) {
    float dx = b[0] - a[0];
    float dy = b[1] - a[1];
    float dz = b[2] - a[2];
    float ss = dx * dx + dy * dy + dz * dz;
    if (!std::isfinite(ss)) return DirectionFault::overflow;
    if (ss == 0.0f) return DirectionFault::coincident;
    float len = static_cast<float>(std::sqrt(static_cast<double>(ss)));
    x = dx / len;
    y = dy / len;
    z = dz / len;
    return DirectionFault::none;
}

}  // namespace

RotmatResult rotmat(const ExamHeader& h, Matrix& R, float& qfac) {
    RotmatResult r;
    auto check = [&r](DirectionFault f, const char* from, const char* to) {
        if (f != DirectionFault::none && r.fault == DirectionFault::none) r = {f, from, to};
    };
    check(unit(h.gw_point1, h.gw_point3, R[0], R[3], R[6]), "gw_point1", "gw_point3");
    check(unit(h.gw_point1, h.gw_point2, R[1], R[4], R[7]), "gw_point1", "gw_point2");
    if (r.fault != DirectionFault::none) return r;
    if (h.nslc > 1) {
        check(unit(h.gw_point1, h.gw_point1_last, R[2], R[5], R[8]), "gw_point1",
              "gw_point1 of the last slice");
        if (r.fault != DirectionFault::none) return r;
    } else {
        R[2] = R[3] * R[7] - R[4] * R[6];
        R[5] = R[6] * R[1] - R[0] * R[7];
        R[8] = R[0] * R[4] - R[1] * R[3];
    }
    float det = R[0] * R[4] * R[8] + R[1] * R[5] * R[6] + R[2] * R[3] * R[7] -
                R[2] * R[4] * R[6] - R[1] * R[3] * R[8] - R[0] * R[5] * R[7];
    // A NaN determinant keeps qfac 1, as "det < 0" is false for it.
    if (det < 0.0f) {
        qfac = -1.0f;
        R[2] = -R[2];
        R[5] = -R[5];
        R[8] = -R[8];
    } else {
        qfac = 1.0f;
    }
    return r;
}

void rot2quat(const Matrix& R, const ExamHeader& h, float qfac, std::array<float, 4>& quat,
              std::array<float, 3>& qoff) {
    const float r11 = R[0], r12 = R[1], r13 = R[2];
    const float r21 = R[3], r22 = R[4], r23 = R[5];
    const float r31 = R[6], r32 = R[7], r33 = R[8];

    // a, b, c, d and xd, yd, zd are single precision variables; each right-hand side mixes
    // single values with double constants, so it is evaluated in double and rounded once
    // on assignment, and a value rounded that way feeds the next line.
    float a = static_cast<float>(static_cast<double>(r11 + r22 + r33) + 1.0);
    float b, c, d;
    if (a > 0.5) {
        a = static_cast<float>(0.5 * std::sqrt(static_cast<double>(a)));
        b = static_cast<float>(0.25 * static_cast<double>(r32 - r23) / a);
        c = static_cast<float>(0.25 * static_cast<double>(r13 - r31) / a);
        d = static_cast<float>(0.25 * static_cast<double>(r21 - r12) / a);
    } else {
        float xd = static_cast<float>(1.0 + r11 - static_cast<double>(r22 + r33));
        float yd = static_cast<float>(1.0 + r22 - static_cast<double>(r11 + r33));
        float zd = static_cast<float>(1.0 + r33 - static_cast<double>(r11 + r22));
        if (xd > 1.0) {
            b = static_cast<float>(0.5 * std::sqrt(static_cast<double>(xd)));
            c = static_cast<float>(0.25 * static_cast<double>(r12 + r21) / b);
            d = static_cast<float>(0.25 * static_cast<double>(r13 + r31) / b);
            a = static_cast<float>(0.25 * static_cast<double>(r32 - r23) / b);
        } else if (yd > 1.0) {
            c = static_cast<float>(0.5 * std::sqrt(static_cast<double>(yd)));
            b = static_cast<float>(0.25 * static_cast<double>(r12 + r21) / c);
            d = static_cast<float>(0.25 * static_cast<double>(r23 + r32) / c);
            a = static_cast<float>(0.25 * static_cast<double>(r13 - r31) / c);
        } else {
            d = static_cast<float>(0.5 * std::sqrt(static_cast<double>(zd)));
            b = static_cast<float>(0.25 * static_cast<double>(r13 + r31) / d);
            c = static_cast<float>(0.25 * static_cast<double>(r23 + r32) / d);
            a = static_cast<float>(0.25 * static_cast<double>(r21 - r12) / d);
        }
        if (a < 0.0) {
            a = -a;
            b = -b;
            c = -c;
            d = -d;
        }
    }
    quat = {a, b, c, d};

    float s = h.start_loc[2];
    if (std::fabs(static_cast<double>(r33)) > 0.01) s = s / std::fabs(r33);
    float z;
    if (h.ob_plane == 2 || h.ob_plane == 18) {
        float t = std::fabs(s) - static_cast<float>(h.nslc - 1) * h.slspace * 0.5f;
        if (s < 0.0f) t = -t;
        z = t * qfac + h.gw_point1[2];
    } else {
        z = static_cast<float>(static_cast<double>(h.gw_point1[2]) +
                               static_cast<double>(std::fabs(s)) * static_cast<double>(qfac));
    }
    qoff = {h.gw_point1[0], h.gw_point1[1], z};
}

}  // namespace fmri::nifticonv
