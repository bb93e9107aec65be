// Small exam headers and image stacks for the converter's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efile.h"

namespace nctest {

using fmri::nifticonv::Point;

// The values of an Efile; text() writes it as the scanner does, with every slice's
// corner points (so lines like "slice =10" appear before "slice =24").
struct EfileFields {
    int runnum = 42;
    int nslc = 24;
    int nframes = 150;
    std::string thick = "4";
    std::string skip = "1";
    int npix = 64;
    std::string tr = "2000";
    std::string pixsize = "3.75";
    int ob_plane = 2;
    Point start_loc{0, 0, 60};
    Point p1{0, 0, 0};
    Point p2{0, 10, 0};
    Point p3{10, 0, 0};
    Point last{0, 0, 115};

    std::string text() const;
};

// text with the first occurrence of `from` replaced by `to` (which must exist).
std::string replaced(std::string text, const std::string& from, const std::string& to);

// Sample p of stack image k: image k starts with the value k (mod 2^16) and every row
// differs from the others, so both the image and its row order can be recognised.
std::int16_t stack_sample(std::int64_t k, std::int64_t p);
std::vector<std::int16_t> stack_image(std::int64_t k, int npix);
// A little-endian onefile of `nimages` images of stack_sample.
void write_stack(const std::string& path, int npix, std::int64_t nimages);

std::int16_t i16_at(const std::string& bytes, std::size_t offset);
std::int32_t i32_at(const std::string& bytes, std::size_t offset);
float f32_at(const std::string& bytes, std::size_t offset);
// npts samples starting at a byte offset.
std::vector<std::int16_t> samples_at(const std::string& bytes, std::size_t offset, std::size_t npts);

// Captures what a library call printed on standard error before ending the run.
struct Ended {
    bool ended = false;
    int status = 0;
    std::string err;
};
template <class F>
Ended capture_end(F&& f);

}  // namespace nctest

#include <gtest/gtest.h>

#include "run.h"

template <class F>
nctest::Ended nctest::capture_end(F&& f) {
    Ended e;
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const fmri::RunExit& x) {
        e.ended = true;
        e.status = fmri::report_exit(x);
    }
    e.err = testing::internal::GetCapturedStderr();
    return e;
}
