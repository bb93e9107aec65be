// A correction run whose input stack was cut short must give exactly what the same run gives
// on the stack completed by hand: every byte a read could not fill keeps what the image
// buffer held at that moment (the image read before, at a slice's first frame the last
// corrected image written, zeros before the first read), and under -B the whole buffer,
// kept bytes included, is then byte-swapped. The completion below is worked out from that
// rule alone, on raw bytes, so any rewrite of the stack transfer that loses the rule (at
// run boundaries, at slice starts, in the order of swap and fill) shows up here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

constexpr int npix = 8;
constexpr int npts = npix * npix;
constexpr int nbpi = 2 * npts;
constexpr int nslc = 2;
constexpr int nframes = 12;
constexpr int nimg = nslc * nframes;

using Bytes = std::string;

enum class Tool { physregr, phasecorr };
// uncorrected: a onefile run with outfile "none", which writes only the coefficient file.
enum class Layout { onefile, uncorrected, per_image, in_place };

struct Cut {
    const char* name;
    int image;  // index of the image that is cut
    int keep;   // bytes of it left in the file (whole samples)
};

struct Case {
    Tool tool;
    Layout layout;
    bool big;  // -B: the stack is stored big-endian
    Cut cut;
};

std::string per_image_name(const std::string& base, int k) {
    char num[16];
    std::snprintf(num, sizeof num, ".%03d", k + 1);
    return base + num;
}

Bytes swapped(Bytes b) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return b;
}

// Image k as stored: a level per image and a pattern across it, so that each image differs
// from the one before it in every sample and a sample differs from its byte swap.
Bytes stored_image(int k, bool big) {
    Bytes b;
    for (int p = 0; p < npts; ++p) {
        const auto v = static_cast<std::uint16_t>(1000 + (k * 37 + p * 13) % 400);
        const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>(v >> 8);
        b += big ? hi : lo;
        b += big ? lo : hi;
    }
    return b;
}

// Profile A: stored triggers every 0.9 s (units of 0.01 s), respiration every 0.04 s,
// covering the 12 s scan and 2 s before it.
std::string recording() {
    std::ostringstream os;
    for (int k = 0; k < 17; ++k) os << 30 + 90 * k << '\n';
    os << "-9999\n";
    for (int j = 0; j < 350; ++j)
        os << static_cast<int>(1000 + 400 * std::sin(6.283185307179586 * j * 0.04 / 4.1)) << '\n';
    return os.str();
}

// Bytes of image k the cut stack still holds.
int readable(const Case& c, int k) {
    if (c.layout == Layout::per_image || c.layout == Layout::in_place) return k == c.cut.image ? c.cut.keep : nbpi;
    const int left = (c.cut.image - k) * nbpi + c.cut.keep;
    return std::clamp(left, 0, nbpi);
}

// The stack as the cut run sees it, completed by the rule. `written` holds the images the
// run writes (from a run on an earlier completion); without it, or in a run that writes no
// images, a slice's first frame goes on from the last image read.
std::vector<Bytes> complete(const Case& c, const std::vector<Bytes>* written) {
    std::vector<Bytes> done(nimg);
    Bytes buf(nbpi, '\0');
    for (int s = 0; s < nslc; ++s) {
        if (s > 0 && written && !written->empty()) buf = (*written)[static_cast<std::size_t>(s * nframes - 1)];
        for (int f = 0; f < nframes; ++f) {
            const int k = s * nframes + f;
            const auto n = static_cast<std::size_t>(readable(c, k));
            Bytes image = stored_image(k, c.big).substr(0, n) + buf.substr(n);
            buf = c.big ? swapped(image) : image;
            done[static_cast<std::size_t>(k)] = std::move(image);
        }
    }
    return done;
}

struct Outcome {
    RunResult result;
    std::map<std::string, Bytes> outputs;  // every file the run left, its input stack aside
    std::vector<Bytes> images;             // the output stack, image by image (none if uncorrected)
};

// One run in a fresh folder on the given input images; `cut` truncates the stack first.
Outcome run_case(const Case& c, const std::vector<Bytes>& images, bool cut) {
    TempDir dir;
    const bool onefile = c.layout == Layout::onefile || c.layout == Layout::uncorrected;
    if (onefile) {
        Bytes all;
        for (const auto& im : images) all += im;
        testing_support::write_file(dir / "in.img", all);
        if (cut) fs::resize_file(dir / "in.img", static_cast<std::uintmax_t>(c.cut.image) * nbpi + c.cut.keep);
    } else {
        for (int k = 0; k < nimg; ++k)
            testing_support::write_file(dir / per_image_name("in", k), images[static_cast<std::size_t>(k)]);
        if (cut) fs::resize_file(dir / per_image_name("in", c.cut.image), static_cast<std::uintmax_t>(c.cut.keep));
    }
    testing_support::write_file(dir / "rec.phys", recording());

    const std::string in = onefile ? "in.img" : "in";
    const std::string out = c.layout == Layout::in_place ? "in" : c.layout == Layout::uncorrected ? "none" : "out";
    std::vector<std::string> argv;
    if (c.tool == Tool::physregr) {
        argv = {PROGRAM_PHYSREGR_A, "-N", std::to_string(npix), "-b"};
        if (c.big) argv.push_back("-B");
        argv.insert(argv.end(), {in, out, "rec.phys", std::to_string(nframes), std::to_string(nslc), "1"});
    } else {
        argv = {PROGRAM_PHASECORR_A, "-N", std::to_string(npix), "-C"};
        if (onefile) argv.push_back("-O");
        if (c.big) argv.push_back("-B");
        argv.insert(argv.end(), {in, out, "rec.phys", std::to_string(nframes), std::to_string(nslc), "1", "3"});
    }

    Outcome r;
    r.result = testing_support::run(argv, dir.path().string());
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        const bool input = onefile ? name == "in.img"
                                   : c.layout == Layout::per_image && name.size() == 6 && name.rfind("in.", 0) == 0;
        if (!input) r.outputs[name] = testing_support::read_file(e.path().string());
    }
    if (c.layout == Layout::uncorrected) {
        EXPECT_EQ(r.outputs.count("none"), 0u);
    } else if (onefile) {
        const Bytes& all = r.outputs["out"];
        for (int k = 0; k < nimg; ++k) r.images.push_back(all.substr(static_cast<std::size_t>(k) * nbpi, nbpi));
    } else {
        for (int k = 0; k < nimg; ++k) r.images.push_back(r.outputs[per_image_name(out, k)]);
    }
    return r;
}

// The read failures the cut run reports, in order, and the summary after "Done!".
std::string expected_failures(const Case& c) {
    int failed = 0;
    std::string lines;
    for (int k = 0; k < nimg; ++k) {
        if (readable(c, k) == nbpi) continue;
        ++failed;
        lines += c.layout == Layout::per_image || c.layout == Layout::in_place
                     ? "Can't read image_file1\n"
                     : "Can't read image " + std::to_string(k + 1) + "!\n";
    }
    return lines + "Run incomplete: " + std::to_string(failed) +
           " image(s) could not be read, 0 image(s) could not be written\n";
}

// Splits the cut run's standard error into its read-failure lines and the rest (fit
// reports, which the completed run must give alike).
std::pair<std::string, std::string> split_failures(const std::string& err) {
    std::string failures, rest;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const bool failure = line.rfind("Can't read image", 0) == 0 || line.rfind("Run incomplete:", 0) == 0;
        (failure ? failures : rest) += line + "\n";
    }
    return {failures, rest};
}

std::string describe(const Case& c) {
    std::string s = c.tool == Tool::physregr ? "physregr" : "phasecorr";
    const char* const layouts[] = {"_onefile", "_onefile_uncorrected", "_per_image", "_in_place"};
    s += layouts[static_cast<int>(c.layout)];
    s += c.big ? "_big_endian" : "_host_order";
    return s + "_" + c.cut.name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

class ShortRead : public testing::TestWithParam<Case> {};

TEST_P(ShortRead, GivesTheRunOnTheStackCompletedByTheRule) {
    const Case& c = GetParam();
    ASSERT_EQ(c.cut.keep % 2, 0) << "a cut inside a sample leaves its byte indeterminate";

    const Outcome cut = run_case(c, [&] {
        std::vector<Bytes> stored;
        for (int k = 0; k < nimg; ++k) stored.push_back(stored_image(k, c.big));
        return stored;
    }(), true);

    // A slice's first frame takes the last image written before it, which the completed
    // run itself writes: complete again from its output until the completion holds still.
    std::vector<Bytes> completion = complete(c, nullptr);
    Outcome whole = run_case(c, completion, false);
    for (int round = 0; round < nslc; ++round) {
        std::vector<Bytes> next = complete(c, &whole.images);
        if (next == completion) break;
        completion = std::move(next);
        whole = run_case(c, completion, false);
    }
    ASSERT_EQ(complete(c, &whole.images), completion) << "the completion does not settle";

    ASSERT_EQ(whole.result.status, 0) << whole.result.err;
    EXPECT_EQ(cut.result.status, 1);
    const auto [failures, rest] = split_failures(cut.result.err);
    EXPECT_EQ(failures, expected_failures(c));
    EXPECT_EQ(rest, whole.result.err);
    EXPECT_EQ(cut.result.out, whole.result.out);
    EXPECT_NE(cut.result.out.find("Done!\n"), std::string::npos);

    // Output stack, coefficient file or beta maps, series files: all byte for byte.
    ASSERT_EQ(cut.images.size(), whole.images.size());
    for (std::size_t k = 0; k < cut.images.size(); ++k)
        EXPECT_TRUE(cut.images[k] == whole.images[k]) << "output image " << k + 1 << " differs";
    EXPECT_EQ(cut.outputs.size(), whole.outputs.size());
    for (const auto& [name, bytes] : whole.outputs) {
        const auto it = cut.outputs.find(name);
        ASSERT_NE(it, cut.outputs.end()) << name << " missing after the cut run";
        EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
}

std::vector<Case> cases() {
    const Cut cuts[] = {
        {"first_image", 0, 64},                      // half of image 1: the rest from zeros
        {"inside_slice", 5, 40},                     // slice 1, frame 6: the rest from frame 5
        {"first_frame_of_slice_2", nframes, 90},     // the rest from slice 1's last image written (or read)
    };
    const std::pair<Tool, Layout> layouts[] = {
        {Tool::physregr, Layout::onefile},
        {Tool::phasecorr, Layout::onefile},
        {Tool::phasecorr, Layout::uncorrected},
        {Tool::phasecorr, Layout::per_image},
        {Tool::phasecorr, Layout::in_place},
    };
    std::vector<Case> all;
    for (const auto& [tool, layout] : layouts)
        for (bool big : {false, true})
            for (const Cut& cut : cuts) all.push_back({tool, layout, big, cut});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ShortRead, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return describe(info.param); });

}  // namespace
