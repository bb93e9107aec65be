/*
 * Builds inputs for the converter tests: exam file text with corner points laid out slice by
 * slice, an image stack whose every sample is a known function of image and pixel index, and
 * readers that take host-order numbers from a byte string at any offset.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support.h"

namespace nctest {

namespace {

std::string point_text(const Point& p) {
    char buf[128];
    // Nine significant digits are enough for a float to read back as the same value.
    std::snprintf(buf, sizeof buf, "%.9g %.9g %.9g", p[0], p[1], p[2]);
    return buf;
}

// Linear interpolation: t 0 gives a, t 1 gives b.
Point along(const Point& a, const Point& b, double t) {
    Point r;
    for (int i = 0; i < 3; ++i) r[i] = static_cast<float>(a[i] + t * (b[i] - a[i]));
    return r;
}

}  // namespace

std::string EfileFields::text() const {
    std::string t;
    t += "exam = 1234  series = 3\n";
    t += "runnum = " + std::to_string(runnum) + "\n";
    t += "slquant = " + std::to_string(nslc) + "\n";
    t += "num time frames = " + std::to_string(nframes) + "\n";
    t += "slice thick = " + thick + "\nskip = " + skip + "\n";
    t += "imgsize = " + std::to_string(npix) + "\n";
    t += "time/frame = " + tr + "\n";
    t += "pixel size = " + pixsize + "\n";
    t += "ob_plane = " + std::to_string(ob_plane) + "\n";
    t += "start_loc= " + point_text(start_loc) + "\n";
    // Later slices are the first one moved along the slice direction, the last exactly at
    // its own corner point.
    for (int s = 1; s <= nslc; ++s) {
        // Slice s sits at fraction (s-1)/(nslc-1) from p1 to last: with 24 slices, p1 at the
        // origin and last at z 115, slice 2 is at z 5. The division is reached only when nslc is
        // at least 3.
        Point q1 = s == 1 ? p1 : s == nslc ? last : along(p1, last, double(s - 1) / (nslc - 1));
        Point q2 = p2, q3 = p3;
        // Later slices keep the in-plane offsets of p2 and p3 from p1, moved along with q1.
        for (int i = 0; i < 3 && s > 1; ++i) {
            q2[i] = q1[i] + (p2[i] - p1[i]);
            q3[i] = q1[i] + (p3[i] - p1[i]);
        }
        t += "slice =" + std::to_string(s) + "\n";
        t += "gw_point1= " + point_text(q1) + "\n";
        t += "gw_point2= " + point_text(q2) + "\n";
        t += "gw_point3= " + point_text(q3) + "\n";
    }
    t += "end of header\n";
    return t;
}

// Only the first occurrence is replaced; a pattern absent from the text throws, so a stale pattern
// cannot leave the fixture unchanged unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture has no '" + from + "'");
    return text.replace(at, from.size(), to);
}

std::int16_t stack_sample(std::int64_t k, std::int64_t p) {
    // k + 31p taken to 16 bits: pixel 1 of image 6 is 37, and neighbouring images differ by 1 at
    // every pixel.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(k + 31 * p));
}

std::vector<std::int16_t> stack_image(std::int64_t k, int npix) {
    std::vector<std::int16_t> img(static_cast<std::size_t>(npix) * npix);
    for (std::size_t p = 0; p < img.size(); ++p) img[p] = stack_sample(k, static_cast<std::int64_t>(p));
    return img;
}

void write_stack(const std::string& path, int npix, std::int64_t nimages) {
    std::vector<std::int16_t> all;
    all.reserve(static_cast<std::size_t>(nimages) * npix * npix);
    for (std::int64_t k = 0; k < nimages; ++k) {
        auto img = stack_image(k, npix);
        all.insert(all.end(), img.begin(), img.end());
    }
    testing_support::write_samples(path, all);
}

std::int16_t i16_at(const std::string& bytes, std::size_t offset) {
    // memcpy reads the value in host byte order from any offset, aligned or not.
    std::int16_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

std::int32_t i32_at(const std::string& bytes, std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

float f32_at(const std::string& bytes, std::size_t offset) {
    float v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Expects bytes to hold at least offset + 2*npts bytes.
std::vector<std::int16_t> samples_at(const std::string& bytes, std::size_t offset, std::size_t npts) {
    std::vector<std::int16_t> s(npts);
    std::memcpy(s.data(), bytes.data() + offset, npts * 2);
    return s;
}

}  // namespace nctest
