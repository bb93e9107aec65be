// Files written by nifticonv, opened by real NIfTI readers: nibabel (through a Python
// script) and nifti_tool. Under CI a missing reader is a failure; elsewhere the test is
// skipped with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "fixtures.h"
#include "support.h"

using nctest::EfileFields;
using nctest::Point;
using testing_support::run;
using testing_support::TempDir;

namespace {

// A fixed interpreter path: the check needs this python3 to import nibabel and numpy.
const char* const python = "/usr/bin/python3";

bool under_ci() {
    const char* ci = std::getenv("CI");
    // Only CI=true counts; any other value, or none, makes a missing reader a skip.
    return ci && std::string(ci) == "true";
}

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory.
        std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (access(p.c_str(), X_OK) == 0) return p.string();
    }
    // Empty when no entry holds an executable of that name.
    return "";
}

// Empty when the readers are there, else why not.
std::string missing_readers() {
    // Checked in order, so the first missing piece is the one reported.
    if (access(python, X_OK) != 0) return std::string(python) + " is not installed";
    if (run({python, "-c", "import nibabel, numpy"}).status != 0)
        return "nibabel is not installed for " + std::string(python) + " (package python3-nibabel)";
    if (find_in_path("nifti_tool").empty()) return "nifti_tool is not installed (package nifti-bin)";
    return "";
}

using Vec = std::array<double, 3>;

Vec unit(const Point& a, const Point& b) {
    Vec d{double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    // A double-precision unit vector, independent of the converter's float arithmetic; equal
    // points would divide by zero.
    double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return {d[0] / n, d[1] / n, d[2] / n};
}

std::string json_vec(const Vec& v) {
    std::ostringstream s;
    // 17 significant digits so each double reaches the script unchanged.
    s.precision(17);
    s << "[" << v[0] << ", " << v[1] << ", " << v[2] << "]";
    return s.str();
}

// Corner points of a run whose voxel axes point along u (columns), v (rows), w (slices).
EfileFields geometry(EfileFields s, Point origin, Vec u, Vec v, Vec w) {
    // First to last column spans (npix - 1) * 3.75 mm and first to last slice (nslc - 1) * 5 mm,
    // the default pixel size and 4 + 1 mm spacing.
    const double fov = (s.npix - 1) * 3.75, depth = (s.nslc - 1) * 5.0;
    auto at = [&](const Vec& d, double len) {
        return Point{float(origin[0] + d[0] * len), float(origin[1] + d[1] * len),
                     float(origin[2] + d[2] * len)};
    };
    s.p1 = origin;
    s.p3 = at(u, fov);
    s.p2 = at(v, fov);
    s.last = at(w, depth);
    return s;
}

// What a reader must find, worked out from the corner points in double precision.
std::string expectations(const EfileFields& s, int nfr2do) {
    // The same column order as the converter: p1 to p3, p1 to p2, p1 to the last slice.
    Vec c0 = unit(s.p1, s.p3), c1 = unit(s.p1, s.p2), c2 = unit(s.p1, s.last);
    double det = c0[0] * (c1[1] * c2[2] - c1[2] * c2[1]) - c1[0] * (c0[1] * c2[2] - c0[2] * c2[1]) +
                 c2[0] * (c0[1] * c1[2] - c0[2] * c1[1]);
    // A left-handed set of directions gives qfac -1.
    double qfac = det < 0 ? -1 : 1;
    double r33 = c2[2] * qfac;
    double start = s.start_loc[2];
    // The converter's offset rules: start divided by |r33| above 0.01, then the ob_plane 2/18 rule
    // or the plain one.
    if (std::fabs(r33) > 0.01) start /= std::fabs(r33);
    double z;
    if (s.ob_plane == 2 || s.ob_plane == 18) {
        double t = std::fabs(start) - (s.nslc - 1) * 5.0 * 0.5;
        z = (start < 0 ? -t : t) * qfac + s.p1[2];
    } else {
        z = s.p1[2] + std::fabs(start) * qfac;
    }
    std::ostringstream j;
    j.precision(17);
    // The JSON the reader script compares against; rows are expected reversed for ob_plane 8 and
    // 24.
    j << "{\"npix\": " << s.npix << ", \"nslc\": " << s.nslc << ", \"nframes\": " << s.nframes
      << ", \"nfr2do\": " << nfr2do << ", \"reverse_rows\": "
      << (s.ob_plane == 8 || s.ob_plane == 24 ? "true" : "false")
      << ", \"pixdim\": [3.75, 3.75, 5.0, " << std::stod(s.tr) / 1000 << "], \"qfac\": " << qfac
      << ", \"directions\": [" << json_vec(c0) << ", " << json_vec(c1) << ", " << json_vec(c2)
      << "], \"offset\": [" << s.p1[0] << ", " << s.p1[1] << ", " << z << "]}";
    return j.str();
}

void check_with_readers(const EfileFields& efile, int nfr2do) {
    const std::string why = missing_readers();
    if (!why.empty()) {
        // FAIL and GTEST_SKIP both return from this function, so nothing below runs.
        if (under_ci()) FAIL() << "NIfTI reader missing under CI: " << why;
        GTEST_SKIP() << "NIfTI reader check skipped: " << why;
    }
    TempDir dir;
    testing_support::write_file(dir / "E", efile.text());
    nctest::write_stack(dir / "P00042.7.mag", efile.npix, std::int64_t(efile.nslc) * efile.nframes);
    // Converts nfr2do frames into run.nii.
    auto conv = run({PROGRAM_NIFTICONV, "-f", std::to_string(nfr2do), "E", "run"}, dir.path().string());
    ASSERT_EQ(conv.status, 0) << conv.err;

    // The script gets the output, the stack it came from and the expectations.
    auto nib = run({python, NIFTI_READER_SCRIPT, dir / "run.nii", dir / "P00042.7.mag",
                    expectations(efile, nfr2do)});
    EXPECT_EQ(nib.status, 0) << "nibabel:\n" << nib.out << nib.err;

    auto tool = run({find_in_path("nifti_tool"), "-check_hdr", "-check_nim", "-infiles", dir / "run.nii"});
    EXPECT_EQ(tool.status, 0) << tool.err;
    EXPECT_NE(tool.out.find("header IS GOOD"), std::string::npos) << tool.out << tool.err;
    EXPECT_NE(tool.out.find("nifti_image IS GOOD"), std::string::npos) << tool.out << tool.err;
}

}  // namespace

TEST(NifticonvReaders, ObliqueAxial) {
    // Turned 20 degrees about x, then 15 about y; the 2/18 offset rule.
    const double a = 20 * M_PI / 180, b = 15 * M_PI / 180;
    // u, v and w are orthonormal with w = u x v, so qfac is 1; r33 = cos 20 * cos 15, about 0.908,
    // scales start -31.5 to about -34.7, and the 2/18 rule gives z of about -(34.7 - 10) - 40 =
    // -64.7.
    const Vec u{std::cos(b), 0, -std::sin(b)};
    const Vec v{std::sin(a) * std::sin(b), std::cos(a), std::sin(a) * std::cos(b)};
    const Vec w{std::cos(a) * std::sin(b), -std::sin(a), std::cos(a) * std::cos(b)};
    EfileFields s;
    s.nslc = 5;
    s.nframes = 4;
    s.npix = 8;
    s.ob_plane = 2;
    s.start_loc = {0, 0, -31.5f};
    check_with_readers(geometry(s, {-120.5f, -110.25f, -40}, u, v, w), 3);
}

TEST(NifticonvReaders, SagittalWithSlicesTowardsTheLeftAndRowsReversed) {
    // Columns run back, rows down, slices towards -x: a left-handed frame (qfac -1).
    EfileFields s;
    s.nslc = 6;
    s.nframes = 3;
    s.npix = 6;
    s.ob_plane = 8;
    s.tr = "1500";
    s.start_loc = {0, 0, 12.5f};
    // The directions of OrientationPrintout: qfac -1, start unscaled since r33 is 0, z = 90 - 12.5
    // = 77.5; TR 1500 gives a pixdim[4] of 1.5.
    check_with_readers(geometry(s, {40, 100, 90}, {0, -1, 0}, {0, 0, -1}, {-1, 0, 0}), 3);
}
