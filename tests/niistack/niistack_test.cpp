// The niistack program as scripts use it: split, join, and the refusals.
#include "commands.h"
#include "fault_files.h"
#include "fixture.h"
#include "gzip_block.h"
#include "outfile.h"
#include "run.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using niistack_test::RunShape;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::run;

// Runs the niistack binary as a child process on small NIfTI runs made by the fixture helpers. It
// checks what split writes: a stack of 16-bit samples padded to squares, a JSON file with npix,
// nslc, nframes, TR and scale, and optional slice times. It also checks what join rebuilds from a
// template and a stack, and when python3 with nibabel is present it hands join's output to a
// comparison script. Refusal tables pair a setup that writes files into a fresh TempDir with a
// command line whose "@" words become paths in that folder, then check the status, the message and
// that nothing was left behind. A few tests call fmri::niistack::run in-process with a
// fault-injecting file system, or drive the gzip block writer directly.
const std::string program = PROGRAM_NIISTACK;
// Only this interpreter is probed and used for the nibabel comparisons; another python on PATH is
// never consulted.
const char* const python = "/usr/bin/python3";

// Returns the reason the nibabel comparison cannot run, or an empty string when the interpreter is
// executable and can import both nibabel and numpy. Any nonzero import status counts as missing.
std::string nibabel_missing() {
    if (access(python, X_OK) != 0) return std::string(python) + " is not installed";
    if (run({python, "-c", "import nibabel, numpy"}).status != 0)
        return "nibabel is not installed for " + std::string(python) + " (package python3-nibabel)";
    return "";
}

// join's output against its template, read by nibabel.
void expect_nibabel_agrees(const std::string& tmpl, const std::string& out, const std::string& mode) {
    // Being static, the probe runs once per test process on the first comparison, and every later
    // call reuses its answer.
    static const std::string why = nibabel_missing();
    // GTEST_SKIP returns from this helper only, so the calling test is marked skipped but still
    // runs its remaining checks.
    if (!why.empty()) GTEST_SKIP() << "nibabel check skipped: " << why;
    // mode reaches the script unchanged; callers pass "raw" or a "scaled:" string joining slope,
    // intercept and tolerance with colons.
    RunResult r = run({python, NIFTI_COMPARE_SCRIPT, tmpl, out, mode});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Drops one trailing newline and returns what follows the last remaining one, so "a\nb\n" gives
// "b" and text without a newline comes back whole.
std::string last_line(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    // rfind runs after the pop_back, so it finds the break before the last line rather than the
    // final newline.
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Seventeen significant digits tell any two doubles apart, which is how the printed values are
// matched: 0.7 comes out as 0.69999999999999996.
std::string g17(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The stack split must write for a fixture run: slice-major images, x = column, y = row,
// zeros beyond the in-plane size; `convert` turns a voxel value into its sample.
std::vector<std::int16_t> expected_stack(const RunShape& s, const std::function<int(double)>& convert,
                                         double (*value)(int, std::int64_t) = niistack_test::fixture_value) {
    // Split pads each image to an npix x npix square, the larger in-plane size: 5 x 3 gives npix
    // 5, with rows 3 and 4 left zero.
    std::int64_t npix = std::max(s.nx, s.ny);
    // Zero-filled, so every padded row and column needs no further writing.
    std::vector<std::int16_t> stack(s.nz * s.nt * npix * npix, 0);
    for (std::int64_t isl = 0; isl < s.nz; ++isl)
        for (std::int64_t ifr = 0; ifr < s.nt; ++ifr)
            for (std::int64_t y = 0; y < s.ny; ++y)
                for (std::int64_t x = 0; x < s.nx; ++x) {
                    // The source index runs x fastest, then y, slice and frame; the destination is
                    // slice-major, then frame. With nx 5, ny 3, nz 3 and nt 9, voxel x 1, y 2,
                    // slice 0, frame 1 is index 1 + 5*(2 + 3*(0 + 3*1)) = 56 and lands at ((0*9 +
                    // 1)*5 + 2)*5 + 1 = 36.
                    double v = value(s.datatype, x + s.nx * (y + s.ny * (isl + s.nz * ifr)));
                    // A float32 run stores each value rounded to single precision, so the
                    // expectation rounds the same way before converting.
                    if (s.datatype == DT_FLOAT32) v = static_cast<float>(v);
                    // convert decides between plain truncation and scaled rounding; the test
                    // supplies it per case.
                    stack[((isl * s.nt + ifr) * npix + y) * npix + x] = static_cast<std::int16_t>(convert(v));
                }
    return stack;
}

// True when any .tmp file sits at the top level of the folder; subfolders are not searched. Tests
// use it to show that a run removed its temporary outputs.
bool leftovers(const TempDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".tmp") return true;
    return false;
}


namespace {

// A run the command must refuse: the files `setup` makes, the words ("@" prefixes a name in
// the folder), the output that must not appear and a part of the message.
struct RefusalCase {
    // Shown by SCOPED_TRACE so a failing row can be told apart.
    const char* name;
    // Runs on the fresh folder before the command and makes every input the case needs.
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    // A name relative to the folder that must not exist after the run.
    const char* output;
    // Matched as a substring of standard error, not as the whole text.
    const char* message;
};

}  // namespace

// Each case splits a run, checks the output line, the stack and the JSON, then joins it back and
// checks the result against the template.
TEST(Niistack, Int16RoundTripKeepsValuesAndHeader) {
    struct Case {
        int version;
        const char* ext;
        std::int64_t nx, ny;
        // Marks the one case whose quaternion fields are overwritten after writing.
        bool stray_quaternion = false;
    } cases[] = {
        {1, ".nii", 4, 4},    {1, ".nii.gz", 4, 4}, {2, ".nii", 4, 4},
        {2, ".nii.gz", 4, 4}, {1, ".nii", 5, 3},    {2, ".nii.gz", 3, 6},
        {1, ".nii", 4, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "NIfTI-" << c.version << c.ext << " " << c.nx << "x" << c.ny);
        TempDir dir;
        RunShape s;
        s.version = c.version;
        s.nx = c.nx;
        s.ny = c.ny;
        // With qform_code 0 the quaternion fields carry no meaning, which is what lets them hold
        // arbitrary values here.
        if (c.stray_quaternion) s.qform_code = 0;
        std::string in = niistack_test::write_run(dir / (std::string("run") + c.ext), s);
        if (c.stray_quaternion) {
            // Values some writers leave in the quaternion fields while qform_code is 0:
            // meaningless, but a round trip should not change them.
            std::string bytes = testing_support::read_file(in);
            // Offsets 76, 256 and 268 are pixdim[0] (qfac), quatern_b and qoffset_x in a NIfTI-1
            // header; only the NIfTI-1 .nii case sets stray_quaternion, so they apply unchanged.
            const float qfac = -1, quatern_b = 0.25f, qoffset_x = 5.5f;
            std::memcpy(&bytes[76], &qfac, 4);
            std::memcpy(&bytes[256], &quatern_b, 4);
            std::memcpy(&bytes[268], &qoffset_x, 4);
            testing_support::write_file(in, bytes);
        }

        RunResult r = run({program, "split", in, dir / "run.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::int64_t npix = std::max(c.nx, c.ny);
        // The line is npix, slices, frames and TR; for 5 x 3, npix is 5, giving "5 3 9 2".
        EXPECT_EQ(r.out, std::to_string(npix) + " 3 9 2\n");
        EXPECT_EQ(testing_support::read_samples(dir / "run.img"),
                  expected_stack(s, [](double v) { return static_cast<int>(v); }));
        auto info = nlohmann::json::parse(testing_support::read_file(dir / "run.img.json"));
        EXPECT_EQ(info["npix"], npix);
        EXPECT_EQ(info["nslc"], 3);
        EXPECT_EQ(info["nframes"], 9);
        EXPECT_EQ(info["TR"], 2.0);
        // int16 data is copied without scaling, so no scale is recorded.
        EXPECT_TRUE(info["scale"].is_null());
        if (c.nx != c.ny) {
            // Only a non-square image is padded, and only then is the padding reported on standard
            // error.
            EXPECT_NE(r.err.find("padded"), std::string::npos) << r.err;
        }

        std::string out = dir / (std::string("back") + c.ext);
        r = run({program, "join", in, dir / "run.img", out});
        ASSERT_EQ(r.status, 0) << r.err;
        // A successful join prints nothing on standard output.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(leftovers(dir));
        expect_nibabel_agrees(in, out, "raw");
        // The plain file lets its bytes be read directly: the NIfTI-2 signature is 8 bytes at
        // offset 4 and the NIfTI-1 one is 4 bytes at offset 344.
        if (std::string(c.ext) == ".nii") {  // the signature of the version written
            const std::string bytes = testing_support::read_file(out);
            EXPECT_EQ(c.version == 2 ? bytes.substr(4, 8) : bytes.substr(344, 4),
                      c.version == 2 ? std::string("n+2\0\r\n\032\n", 8) : std::string("n+1\0", 4));
        }
    }
}

// Each datatype is split, and the stack and scale record are checked. Unscaled types must join
// with or without a null scale file; scaled types must join only when given -s.
TEST(Niistack, ConversionByTypeAndScaleFile) {
    struct Case {
        const char* name;
        int datatype;
        double (*value)(int, std::int64_t);
        bool scaled;
    } cases[] = {
        {"int8", DT_INT8, niistack_test::fixture_value, false},
        {"uint8", DT_UINT8, niistack_test::fixture_value, false},
        {"uint16 up to 32767", DT_UINT16, [](int, std::int64_t i) { return i == 0 ? 32767.0 : i % 300; }, false},
        {"uint16 above 32767", DT_UINT16, [](int, std::int64_t i) { return i == 0 ? 65535.0 : i % 300; }, true},
        {"float32", DT_FLOAT32, niistack_test::fixture_value, true},
        {"float64", DT_FLOAT64, niistack_test::fixture_value, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunShape s;
        s.datatype = c.datatype;
        s.nx = 5;
        s.ny = 4;
        std::string in = niistack_test::write_run(dir / "run.nii.gz", s, c.value);
        RunResult r = run({program, "split", in, dir / "run.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::int16_t> stack = testing_support::read_samples(dir / "run.img");
        std::string out = dir / "back.nii";
        auto info = nlohmann::json::parse(testing_support::read_file(dir / "run.img.json"));
        // Types whose values fit are truncated straight into samples and get a null scale.
        if (!c.scaled) {
            EXPECT_TRUE(info["scale"].is_null());
            EXPECT_EQ(stack, expected_stack(s, [](double v) { return static_cast<int>(v); }, c.value));
            // A scale file without a scale applies to data copied unscaled; one with a scale does not.
            r = run({program, "join", "-s", dir / "run.img.json", in, dir / "run.img", out});
            ASSERT_EQ(r.status, 0) << r.err;
            expect_nibabel_agrees(in, out, "raw");
            // A scale file with a slope must be refused for data copied unscaled, and the output
            // name must stay unused.
            testing_support::write_file(dir / "scaled.json", R"({"scale": {"scl_slope": 2, "scl_inter": 0}})");
            RunResult refused = run({program, "join", "-s", dir / "scaled.json", in, dir / "run.img", dir / "x.nii"});
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find("-s"), std::string::npos) << refused.err;
            EXPECT_FALSE(testing_support::file_exists(dir / "x.nii"));
            continue;
        }
        // Largest magnitude over every voxel, as stored.
        auto nim = niistack_test::make_run(s, c.value);
        double peak = 0;
        for (std::int64_t i = 0; i < nim->nvox; ++i) {
            double v = c.value(c.datatype, i);
            if (c.datatype == DT_FLOAT32) v = static_cast<float>(v);
            peak = std::max(peak, std::fabs(v));
        }
        // The factor maps the peak onto 16383. A peak of 65535 gives 65535 / 16383 ≈ 4.000244, and
        // round(65535 / 4.000244) = 16383.
        double factor = peak / 16383;
        auto scale = info["scale"];
        EXPECT_EQ(scale["scale_factor"].get<double>(), factor);
        // A sample q stands for the stored value q*factor, whose real value is q*factor*s.slope +
        // s.inter. The record therefore carries the product as scl_slope and the template's
        // intercept unchanged.
        EXPECT_EQ(scale["scl_slope"].get<double>(), s.slope * factor);
        EXPECT_EQ(scale["scl_inter"].get<double>(), s.inter);
        // Standard error reports the factor with all 17 digits, so the search string must be
        // formatted the same way.
        EXPECT_NE(r.err.find(g17(factor)), std::string::npos) << r.err;
        EXPECT_EQ(stack, expected_stack(
                             s, [&](double v) { return static_cast<int>(std::round(v / factor)); }, c.value));
        // The largest sample magnitude must be exactly 16383, reached at the peak voxel.
        int largest = 0;
        for (std::int16_t v : stack) largest = std::max(largest, std::abs(static_cast<int>(v)));
        EXPECT_EQ(largest, 16383);

        // Without -s, join refuses scaled data, names the option it wants and creates nothing.
        RunResult refused = run({program, "join", in, dir / "run.img", out});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("-s"), std::string::npos) << refused.err;
        EXPECT_FALSE(testing_support::file_exists(out));
        r = run({program, "join", "--scale", dir / "run.img.json", in, dir / "run.img", out});
        ASSERT_EQ(r.status, 0) << r.err;
        // Half a step of the scaled values, plus what single precision does to the slope.
        double tol = 0.5 * s.slope * factor * (1 + 1e-6) + 1e-9;
        expect_nibabel_agrees(in, out,
                              "scaled:" + g17(s.slope * factor) + ":" + g17(s.inter) + ":" + g17(tol));
    }
}

// Each sidecar is given with -j. Successful cases check the TR on the last output line and the
// slice times file; refused ones leave neither the stack nor the times file, nor any temporary
// file.
TEST(Niistack, SidecarTimesAndTr) {
    struct Case {
        const char* name;
        const char* sidecar;
        int status;
        const char* tr;                   // as printed last on standard output
        std::vector<std::string> times;   // lines of out.img.times
        const char* report;               // a piece of standard error
    } cases[] = {
        {"SliceTiming as given", R"({"SliceTiming": [0, 1, 0.5]})", 0, "2", {"0", "1", "0.5"}, "from SliceTiming"},
        {"k- reversed", R"({"SliceTiming": [0, 1, 0.5], "SliceEncodingDirection": "k-"})", 0, "2",
         {"0.5", "1", "0"}, "from SliceTiming"},
        {"RepetitionTime wins, sequential fallback", R"({"RepetitionTime": 0.7})", 0, "0.69999999999999996",
         {"0", g17(1 * 0.7 / 3), g17(2 * 0.7 / 3)}, "no SliceTiming"},
        {"i refused", R"({"SliceTiming": [0, 1, 0.5], "SliceEncodingDirection": "i"})", 1, "", {}, "SliceEncodingDirection"},
        {"times that do not fit the slices", R"({"SliceTiming": [0, 1]})", 1, "", {}, "2 times for 3 slices"},
        {"not JSON", "RepetitionTime = 2", 1, "", {}, "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunShape s;
        std::string in = niistack_test::write_run(dir / "run.nii", s);
        testing_support::write_file(dir / "bold.json", c.sidecar);
        // RepetitionTime in the sidecar overrides the header's TR of 2, and without SliceTiming
        // the times are sequential: slice k at k*TR/3, so 0, 0.7/3 and 1.4/3 for TR 0.7.
        RunResult r = run({program, "split", "-j", dir / "bold.json", in, dir / "run.img"});
        EXPECT_EQ(r.status, c.status) << r.err;
        // The report is checked on success as well as on refusal: it says where the times came
        // from.
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(testing_support::file_exists(dir / "run.img"));
            EXPECT_FALSE(testing_support::file_exists(dir / "run.img.times"));
            EXPECT_FALSE(leftovers(dir));
            continue;
        }
        // Only the last line is compared, since earlier lines can precede it on standard output.
        EXPECT_EQ(last_line(r.out), std::string("4 3 9 ") + c.tr);
        std::string want;
        // The times file holds one value per slice, each ending in a newline, in the order the
        // case lists them.
        for (const auto& t : c.times) want += t + "\n";
        EXPECT_EQ(testing_support::read_file(dir / "run.img.times"), want);
    }
}

// pixdim[4] is read in the header's time unit: 720 ms gives 0.72, printed as 0.71999999999999997,
// and 1500000 µs gives 1.5. An unknown unit is taken as seconds, while a Hz unit and a zero TR are
// refused.
TEST(Niistack, HeaderTrInItsTimeUnit) {
    struct Case {
        int units;
        double pixdim4;
        int status;
        const char* tr;
    } cases[] = {
        {NIFTI_UNITS_SEC, 2.5, 0, "2.5"},
        {NIFTI_UNITS_MSEC, 720, 0, "0.71999999999999997"},
        {NIFTI_UNITS_USEC, 1500000, 0, "1.5"},
        {NIFTI_UNITS_UNKNOWN, 3, 0, "3"},
        {NIFTI_UNITS_HZ, 2, 1, ""},
        {NIFTI_UNITS_SEC, 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " " << c.pixdim4);
        TempDir dir;
        RunShape s;
        s.time_units = c.units;
        s.tr = c.pixdim4;
        std::string in = niistack_test::write_run(dir / "run.nii", s);
        RunResult r = run({program, "split", in, dir / "run.img"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, std::string("4 3 9 ") + c.tr + "\n");
        } else {
            // A refused header leaves no stack behind.
            EXPECT_FALSE(testing_support::file_exists(dir / "run.img"));
        }
    }
}

// Every refusal: status 1, a message saying why, nothing under the output name and no
// temporary file left behind.
TEST(Niistack, RefusalsLeaveNoOutput) {
    // Returns a setup that writes a run of shape s as in.nii. The shape is captured by value, so
    // each case keeps its own.
    auto run_of = [](RunShape s) { return [s](const TempDir& d) { niistack_test::write_run(d / "in.nii", s); }; };
    RunShape three_d;
    // A 3D run has one frame; the refusal names the image's dimensionality.
    three_d.ndim = 3;
    three_d.nt = 1;
    RunShape eight;
    // Eight frames is one short of the nine the fixture run normally has, and the message quotes
    // the count.
    eight.nt = 8;
    RunShape five;
    five.ndim = 5;
    five.nu = 2;
    RunShape good;
    RunShape floats;
    floats.datatype = DT_FLOAT32;
    // Cutting the last 2 bytes removes exactly one int16 sample from the data.
    auto truncated = [good](const TempDir& d) {
        niistack_test::write_run(d / "in.nii", good);
        std::filesystem::resize_file(d / "in.nii", std::filesystem::file_size(d / "in.nii") - 2);
    };
    // Flipping bits in two adjacent bytes mid-file corrupts the compressed data, so inflating or
    // the CRC check fails.
    auto damaged_gz = [good](const TempDir& d) {
        niistack_test::write_run(d / "in.nii.gz", good);
        std::string bytes = testing_support::read_file(d / "in.nii.gz");
        bytes[bytes.size() / 2] ^= 0x55;
        bytes[bytes.size() / 2 + 1] ^= 0x55;
        testing_support::write_file(d / "in.nii.gz", bytes);
    };
    // Dropping the last 6 bytes cuts into the 8-byte gzip trailer, which holds the CRC32 and the
    // uncompressed length.
    auto cut_gz = [good](const TempDir& d) {
        niistack_test::write_run(d / "in.nii.gz", good);
        std::string bytes = testing_support::read_file(d / "in.nii.gz");
        testing_support::write_file(d / "in.nii.gz", bytes.substr(0, bytes.size() - 6));
    };
    // Four hundred bytes are more than a header needs, but carry no NIfTI signature.
    auto not_nifti = [](const TempDir& d) { testing_support::write_file(d / "in.nii", std::string(400, 'x')); };
    // Writes a template and a zero-filled in.img of exactly the given length, so join's size check
    // decides the case.
    auto stack_of = [](RunShape s, std::int64_t bytes) {
        return [s, bytes](const TempDir& d) {
            niistack_test::write_run(d / "in.nii", s);
            testing_support::write_file(d / "in.img", std::string(bytes, '\0'));
        };
    };
    // Three slices, 9 frames, a 4 x 4 square and 2 bytes per sample give 864 bytes, the stack join
    // expects.
    const std::int64_t right = 3 * 9 * 4 * 4 * 2;
    RefusalCase cases[] = {
        {"3D", run_of(three_d), {"split", "@in.nii", "@out.img"}, "out.img", "3D image"},
        {"fewer than 9 frames", run_of(eight), {"split", "@in.nii", "@out.img"}, "out.img", "8 frames"},
        {"fifth dimension", run_of(five), {"split", "@in.nii", "@out.img"}, "out.img", "dimension 5"},
        {"not NIfTI", not_nifti, {"split", "@in.nii", "@out.img"}, "out.img", "not a NIfTI"},
        {"truncated", truncated, {"split", "@in.nii", "@out.img"}, "out.img", "truncated"},
        {"damaged gz", damaged_gz, {"split", "@in.nii.gz", "@out.img"}, "out.img", "damaged"},
        {"gz cut short", cut_gz, {"split", "@in.nii.gz", "@out.img"}, "out.img", "truncated"},
        {"missing input", [](const TempDir&) {}, {"split", "@in.nii", "@out.img"}, "out.img", "cannot open"},
        {"stack too short", stack_of(good, right - 2), {"join", "@in.nii", "@in.img", "@out.nii"}, "out.nii",
         "needs"},
        {"stack too long", stack_of(good, right + 32), {"join", "@in.nii", "@in.img", "@out.nii.gz"},
         "out.nii.gz", "needs"},
        {"template not NIfTI", not_nifti, {"join", "@in.nii", "@in.img", "@out.nii"}, "out.nii", "not a NIfTI"},
        {"-s missing for scaled data", stack_of(floats, right), {"join", "@in.nii", "@in.img", "@out.nii"},
         "out.nii", "-s"},
        {"output not NIfTI", stack_of(good, right), {"join", "@in.nii", "@in.img", "@out.img"}, "out.img",
         ".nii"},
        {"unknown option", stack_of(good, right), {"split", "-x", "@in.nii", "@out.img"}, "out.img", "-x"},
        {"a word missing", stack_of(good, right), {"join", "@in.nii", "@out.nii"}, "out.nii", "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir);
        std::vector<std::string> args{program};
        // "@" words become paths in this case's folder; every other word passes through as
        // written.
        for (const auto& a : c.args) args.push_back(a[0] == '@' ? dir / a.substr(1) : a);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing may exist under the output name, not even a partial file.
        EXPECT_FALSE(testing_support::file_exists(dir / c.output));
        EXPECT_FALSE(leftovers(dir));
    }
}

// Copies v's bytes in host order to offset at; the string must already reach at + sizeof v.
template <class T>
void poke(std::string& bytes, std::size_t at, T v) {
    std::memcpy(&bytes[at], &v, sizeof v);
}

// A fixture run written and then changed in place, byte by byte.
std::function<void(const TempDir&)> patched(RunShape s, std::function<void(std::string&)> change,
                                           const char* name = "in.nii") {
    // The shape, change and file name are captured by value, so the returned setup can run after
    // this call returns. The name defaults to in.nii.
    return [s, change, name](const TempDir& d) {
        std::string path = niistack_test::write_run(d / name, s);
        std::string bytes = testing_support::read_file(path);
        change(bytes);
        testing_support::write_file(path, bytes);
    };
}

// A gzip stream of the given bytes, as another writer makes one.
void write_gz(const std::string& path, const std::string& bytes) {
    // Mode "wb6" writes one ordinary zlib gzip stream at level 6, unlike the program's own block
    // writer.
    gzFile g = gzopen(path.c_str(), "wb6");
    gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(g);
}

// Files made to break a reader: each is refused with status 1 and a message of ours alone
// (none of the NIfTI library's), and nothing appears under the output name.
TEST(Niistack, HostileFilesRefused) {
    // A float NaN, for vox_offset pokes and sample cases.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    RunShape f64;
    f64.version = 2;
    f64.datatype = DT_FLOAT64;
    RunShape f32;
    f32.datatype = DT_FLOAT32;
    RunShape good;
    // Sample 50 is set to NaN. A 4 x 4 x 3 frame has 48 voxels, so 50 is frame 1, slice 0, x 2, y
    // 0, exactly as the messages say.
    auto with_sample = [](RunShape s, double bad) {
        return [s, bad](const TempDir& d) {
            niistack_test::write_run(d / "in.nii", s, [](int type, std::int64_t i) {
                return i == 50 ? std::numeric_limits<double>::quiet_NaN() : niistack_test::fixture_value(type, i);
            });
            if (std::isinf(bad)) {  // an infinity in place of the NaN, in a float64 file
                std::string bytes = testing_support::read_file(d / "in.nii");
                // For an infinity, the four bytes of sample 50, at 352 + 50*4 = 552, are
                // overwritten with a float infinity.
                poke(bytes, 352 + 50 * 4, static_cast<float>(bad));
                testing_support::write_file(d / "in.nii", bytes);
            }
        };
    };
    auto five_d_gz = [](const TempDir& d) {
        // 104 x 104 x 72 x 600 x 5000 float64: the header alone, compressed.
        std::string bytes = niistack_test::write_run(d / "h.nii", RunShape{}), all = testing_support::read_file(bytes);
        std::string h = all.substr(0, 352);
        const std::int16_t dims[8] = {5, 104, 104, 72, 600, 5000, 1, 1};
        std::memcpy(&h[40], dims, sizeof dims);
        poke<std::int16_t>(h, 70, DT_FLOAT64);
        poke<std::int16_t>(h, 72, 64);
        write_gz(d / "in.nii.gz", h);
    };
    // Writes only a header claiming 32767 x 32767 x 1000 x 30000 int16 voxels. The plain file is
    // refused as truncated against its size on disk, and the compressed one, per its case name,
    // for want of free space before any data.
    auto huge_no_data = [](const char* ext) {
        return [ext](const TempDir& d) {
            std::string all = testing_support::read_file(niistack_test::write_run(d / "h.nii", RunShape{}));
            std::string h = all.substr(0, 352);
            const std::int16_t dims[8] = {4, 32767, 32767, 1000, 30000, 1, 1, 1};
            std::memcpy(&h[40], dims, sizeof dims);
            if (std::string(ext) == ".nii.gz")
                write_gz(d / "in.nii.gz", h);
            else
                testing_support::write_file(d / "in.nii", h);
        };
    };
    // A float32 template needs -s to join; the zero stack has the right 864 bytes, and the slope
    // is spliced in as raw JSON text.
    auto scale_file = [good](const char* slope) {
        return [good, slope](const TempDir& d) {
            RunShape s = good;
            s.datatype = DT_FLOAT32;
            niistack_test::write_run(d / "in.nii", s);
            testing_support::write_file(d / "in.img", std::string(3 * 9 * 4 * 4 * 2, '\0'));
            testing_support::write_file(d / "s.json",
                                        std::string(R"({"scale": {"scl_slope": )") + slope + R"(, "scl_inter": 0}})");
        };
    };
    // Splices tr into the sidecar as raw JSON text, so out-of-range numbers such as 1e308 reach
    // the parser unchanged.
    auto sidecar_tr = [good](const char* tr) {
        return [good, tr](const TempDir& d) {
            niistack_test::write_run(d / "in.nii", good);
            testing_support::write_file(d / "bold.json", std::string(R"({"RepetitionTime": )") + tr + "}");
        };
    };
    auto sidecar_text = [good](std::string text) {
        return [good, text](const TempDir& d) {
            niistack_test::write_run(d / "in.nii", good);
            testing_support::write_file(d / "bold.json", text);
        };
    };
    auto scale_file_text = [good](std::string text) {
        return [good, text](const TempDir& d) {
            RunShape s = good;
            s.datatype = DT_FLOAT32;
            niistack_test::write_run(d / "in.nii", s);
            testing_support::write_file(d / "in.img", std::string(3 * 9 * 4 * 4 * 2, '\0'));
            testing_support::write_file(d / "s.json", text);
        };
    };
    // A 4D header of nx x ny x 1 x 9, with no data, compressed.
    auto header_only = [](std::int16_t nx, std::int16_t ny) {
        return [nx, ny](const TempDir& d) {
            std::string h = testing_support::read_file(niistack_test::write_run(d / "h.nii", RunShape{})).substr(0, 352);
            const std::int16_t dims[8] = {4, nx, ny, 1, 9, 1, 1, 1};
            std::memcpy(&h[40], dims, sizeof dims);
            write_gz(d / "in.nii.gz", h);
        };
    };
    // Fixture values times `by`, with the header's own slope of 1.5.
    auto float64_scaled_by = [](int version, double by) {
        return [version, by](const TempDir& d) {
            RunShape s;
            s.version = version;
            s.datatype = DT_FLOAT64;
            // The value lambda captures nothing, so the factor reaches it through this static. It
            // is set just before each write, so every setup uses its own value.
            static double factor;
            factor = by;
            niistack_test::write_run(d / "in.nii", s, [](int type, std::int64_t i) {
                return niistack_test::fixture_value(type, i) * factor;
            });
        };
    };
    // Appends bytes zeros after a complete run. 352 + 864 = 1216 is where the image ends, the byte
    // both tail messages name.
    auto with_tail = [good](const char* ext, std::size_t bytes) {
        return [good, ext, bytes](const TempDir& d) {
            const std::string all =
                testing_support::read_file(niistack_test::write_run(d / "plain.nii", good)) + std::string(bytes, '\0');
            if (std::string(ext) == ".nii.gz")
                write_gz(d / "in.nii.gz", all);
            else
                testing_support::write_file(d / "in.nii", all);
        };
    };
    // An object holding depth - 1 nested arrays is depth levels deep: nested(65) is one object
    // plus 64 arrays. In the scale file case, nested(64) inside the outer object also makes 65.
    auto nested = [](int depth) {
        return "{\"RepetitionTime\": 2, \"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    RefusalCase cases[] = {
        {"NIfTI-2 float64 whose byte count wraps",
         patched(f64, [](std::string& b) {
             // Offset 16 holds the int64 dims of a NIfTI-2 header. 16384^3 * 2147483647 voxels of
             // 8 bytes is about 2^76 bytes, past any 64-bit count, so a product taken in int64
             // would wrap.
             const std::int64_t dims[5] = {4, 16384, 16384, 16384, 2147483647};
             std::memcpy(&b[16], dims, sizeof dims);
         }),
         {"split", "@in.nii", "@out.img"}, "out.img", "more than a stack can hold"},
        {"NaN sample", with_sample(f32, nan), {"split", "@in.nii", "@out.img"}, "out.img",
         "not finite (nan) at frame 1, slice 0, voxel x 2, y 0"},
        {"infinite sample", with_sample(f32, std::numeric_limits<double>::infinity()), {"split", "@in.nii", "@out.img"},
         "out.img", "not finite (inf) at frame 1, slice 0, voxel x 2, y 0"},
        {"vox_offset 100", patched(good, [](std::string& b) { poke(b, 108, 100.0f); }), {"split", "@in.nii", "@out.img"},
         "out.img", "vox_offset 100 lies inside the header"},
        {"vox_offset negative", patched(good, [](std::string& b) { poke(b, 108, -352.0f); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "vox_offset -352"},
        {"vox_offset NaN", patched(good, [nan](std::string& b) { poke(b, 108, nan); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "vox_offset nan"},
        {"vox_offset past the end", patched(good, [](std::string& b) { poke(b, 108, 1e6f); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "truncated"},
        {"negative dimension", patched(good, [](std::string& b) { poke<std::int16_t>(b, 46, -3); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "dimension 3 has -3 entries"},
        {"a 5-D .nii.gz of 4.6 GB", five_d_gz, {"split", "@in.nii.gz", "@out.img"}, "out.img", "dimension 5 has 5000"},
        {"huge dimensions, no data", huge_no_data(".nii"), {"split", "@in.nii", "@out.img"}, "out.img", "truncated"},
        {"huge dimensions, no data, compressed: refused before any data for want of room",
         huge_no_data(".nii.gz"), {"split", "@in.nii.gz", "@out.img"}, "out.img", "bytes free"},
        {"join -s 1e300", scale_file("1e300"), {"join", "-s", "@s.json", "@in.nii", "@in.img", "@out.nii"}, "out.nii",
         "scl_slope 1e+300 cannot be stored"},
        {"join -s 1e-50", scale_file("1e-50"), {"join", "-s", "@s.json", "@in.nii", "@in.img", "@out.nii.gz"},
         "out.nii.gz", "scl_slope 1e-50 cannot be stored"},
        {"header TR 1e-30", patched(good, [](std::string& b) { poke(b, 92, 1e-30f); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "outside 0.01 to 3600"},
        {"sidecar TR 1e-300", sidecar_tr("1e-300"), {"split", "-j", "@bold.json", "@in.nii", "@out.img"}, "out.img",
         "outside 0.01 to 3600"},
        {"sidecar TR 1e308", sidecar_tr("1e308"), {"split", "-j", "@bold.json", "@in.nii", "@out.img"}, "out.img",
         "outside 0.01 to 3600"},
        {"-j with no name", patched(good, [](std::string&) {}), {"split", "-j", "", "@in.nii", "@out.img"}, "out.img",
         "-j needs a file name"},
        {"infinite scl_slope", patched(good, [](std::string& b) { poke(b, 112, std::numeric_limits<float>::infinity()); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "scl_slope inf"},
        {"complex data", patched(good, [](std::string& b) { poke<std::int16_t>(b, 70, DT_COMPLEX64); poke<std::int16_t>(b, 72, 64); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "cannot be made into 16-bit samples"},
        {"half of a two-file pair", patched(good, [](std::string& b) { std::memcpy(&b[344], "ni1", 4); }),
         {"split", "@in.nii", "@out.img"}, "out.img", "two-file"},
        {"an extension past vox_offset",
         patched(good, [](std::string& b) {
             // Sixteen bytes make room for one extension: byte 348 flags that extensions follow,
             // its size field at 352 claims 4096 bytes, and vox_offset 368 starts the data only 16
             // bytes in.
             b.insert(352, 16, '\0');
             b[348] = 1;
             poke<std::int32_t>(b, 352, 4096);
             poke(b, 108, 368.0f);
         }),
         {"split", "@in.nii", "@out.img"}, "out.img", "runs past vox_offset"},
        {"a big-endian template with a wrapped size",
         patched(f64, [](std::string& b) {
             // The same wrapping dims, with the whole header then swapped to big-endian, so the
             // size check must hold after byte swapping. The file serves as both template and
             // stack.
             const std::int64_t dims[5] = {4, 16384, 16384, 16384, 2147483647};
             std::memcpy(&b[16], dims, sizeof dims);
             nifti_2_header h;
             std::memcpy(&h, b.data(), sizeof h);
             nifti_swap_as_nifti2(&h);
             std::memcpy(&b[0], &h, sizeof h);
         }),
         {"join", "@in.nii", "@in.nii", "@out.nii"}, "out.nii", "more than a stack can hold"},
        {"a 1 x 32767 image, padded to a square of 32767 times its data", header_only(1, 32767),
         {"split", "@in.nii.gz", "@out.img"}, "out.img",
         "a 1 x 32767 image would be padded to a 32767 x 32767 square, more than 16 times its data"},
        {"float64 values whose scale factor is subnormal", float64_scaled_by(2, 1e-310),
         {"split", "@in.nii", "@out.img"}, "out.img",
         "cannot be stored in a NIfTI-2 header"},
        {"float64 values whose slope single precision cannot hold", float64_scaled_by(1, 1e41),
         {"split", "@in.nii", "@out.img"}, "out.img",
         "cannot be scaled to 16-bit samples: scl_slope 3"},
        {"zeros after the image, compressed", with_tail(".nii.gz", 1 << 20), {"split", "@in.nii.gz", "@out.img"},
         "out.img", "the uncompressed data goes on past the end of the image (byte 1216)"},
        {"bytes after the image", with_tail(".nii", 16), {"split", "@in.nii", "@out.img"}, "out.img",
         "the file goes on past the end of the image (byte 1216)"},
        {"-j /dev/zero", patched(good, [](std::string&) {}), {"split", "-j", "/dev/zero", "@in.nii", "@out.img"},
         "out.img", "/dev/zero: it is a character device, not a regular file"},
        {"a sidecar of 2 MiB", sidecar_text(std::string(2 << 20, ' ') + "{}"),
         {"split", "-j", "@bold.json", "@in.nii", "@out.img"}, "out.img", "larger than 1048576 bytes"},
        {"a sidecar nested 65 deep", sidecar_text(nested(65)), {"split", "-j", "@bold.json", "@in.nii", "@out.img"},
         "out.img", "nested more than 64 deep"},
        {"a scale file nested 65 deep", scale_file_text("{\"scale\": null, \"x\": " + nested(64) + "}"),
         {"join", "-s", "@s.json", "@in.nii", "@in.img", "@out.nii"}, "out.nii", "nested more than 64 deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir);
        std::vector<std::string> args{program};
        // The "-j" case passes an empty word, so the empty check keeps it from being taken for a
        // name in the folder.
        for (const auto& a : c.args) args.push_back(!a.empty() && a[0] == '@' ? dir / a.substr(1) : a);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // rfind with position 0 matches only at the start, so this checks that standard error
        // begins with the program's prefix.
        EXPECT_EQ(r.err.rfind("niistack: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("** ERROR"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("looks bad"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(testing_support::file_exists(dir / c.output));
        // Split also writes a JSON beside its output, so that name must stay unused too.
        EXPECT_FALSE(testing_support::file_exists(dir / (std::string(c.output) + ".json")));
        EXPECT_FALSE(leftovers(dir));
    }
}

// The same run stored in the other byte order gives the same stack, TR and join output.
TEST(Niistack, BigEndianRunsRoundTrip) {
    // Each version's header is swapped by its own routine: 348 bytes for NIfTI-1 and 540 for
    // NIfTI-2.
    for (int version : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "NIfTI-" << version);
        TempDir dir;
        RunShape s;
        s.version = version;
        s.nx = 5;
        s.tr = 0.8;
        const std::string little = niistack_test::write_run(dir / "little.nii", s);
        std::string bytes = testing_support::read_file(little);
        // The data begins after the header and its 4-byte extender, at 352 or 544.
        const std::size_t hsize = version == 2 ? 540 : 348, data = hsize + 4;
        if (version == 2) {
            nifti_2_header h;
            std::memcpy(&h, bytes.data(), hsize);
            nifti_swap_as_nifti2(&h);
            std::memcpy(&bytes[0], &h, hsize);
        } else {
            nifti_1_header h;
            std::memcpy(&h, bytes.data(), hsize);
            nifti_swap_as_nifti1(&h);
            std::memcpy(&bytes[0], &h, hsize);
        }
        // Swapping each byte pair reverses every int16 sample, the fixture's default type.
        for (std::size_t i = data; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
        const std::string big = dir / "big.nii.gz";
        write_gz(big, bytes);

        RunResult a = run({program, "split", little, dir / "a.img"});
        RunResult b = run({program, "split", big, dir / "b.img"});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.out, a.out);
        // A TR of 0.8 held in single precision does not print as exactly 0.8 at 17 digits, so only
        // the leading digits are compared.
        EXPECT_EQ(b.out.rfind("5 3 9 0.800000", 0), 0u) << b.out;
        EXPECT_EQ(testing_support::read_file(dir / "b.img"), testing_support::read_file(dir / "a.img"));
        EXPECT_EQ(testing_support::read_samples(dir / "b.img"),
                  expected_stack(s, [](double v) { return static_cast<int>(v); }));

        a = run({program, "join", little, dir / "a.img", dir / "a.nii"});
        // The big-endian template with the little run's stack must give the same bytes as the
        // little template, so the output byte order never follows the template's.
        b = run({program, "join", big, dir / "a.img", dir / "b.nii"});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(testing_support::read_file(dir / "b.nii"), testing_support::read_file(dir / "a.nii"));
        expect_nibabel_agrees(little, dir / "b.nii", "raw");
    }
}

// The file named is the one read, whatever lies beside it; a vox_offset of 0 puts the data
// right after the header.
TEST(Niistack, ReadsTheExactFileNamed) {
    // The same stem in two forms, of different sizes (4 and 6), shows from the printed npix which
    // file was read.
    TempDir dir;
    RunShape gz, plain;
    gz.nx = gz.ny = 4;
    plain.nx = plain.ny = 6;
    niistack_test::write_run(dir / "x.nii.gz", gz);
    niistack_test::write_run(dir / "x.nii", plain);
    RunResult r = run({program, "split", dir / "x.nii.gz", dir / "out.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4 3 9 2\n");
    EXPECT_EQ(testing_support::read_samples(dir / "out.img"),
              expected_stack(gz, [](double v) { return static_cast<int>(v); }));

    std::string bytes = testing_support::read_file(dir / "x.nii");
    // Offset 108 is vox_offset; set to 0, the data is still found right after the 352 header
    // bytes.
    poke(bytes, 108, 0.0f);
    testing_support::write_file(dir / "zero.nii", bytes);
    r = run({program, "split", dir / "zero.nii", dir / "zero.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing_support::read_samples(dir / "zero.img"),
              expected_stack(plain, [](double v) { return static_cast<int>(v); }));

    const std::string functional = "/usr/lib/python3/dist-packages/nibabel/tests/data/functional.nii";
    // This run comes from nibabel's installed test data, and the test skips when that file is not
    // there.
    if (!testing_support::file_exists(functional)) GTEST_SKIP() << functional << " is not installed (python3-nibabel)";
    r = run({program, "split", functional, dir / "f.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "21 3 20 2\n");
}

// Streams written in blocks of several sizes are read back whole by nibabel and by the
// NIfTI library's own tool, and by niistack itself member after member.
TEST(Niistack, BlockWrittenStreamsReadEverywhere) {
    TempDir dir;
    RunShape s;
    s.nx = 7;
    s.ny = 5;
    const std::string plain = niistack_test::write_run(dir / "run.nii", s);
    const std::string bytes = testing_support::read_file(plain);
    RunResult ref = run({program, "split", plain, dir / "ref.img"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    // command -v finds nifti_tool on PATH; its first output line is taken as the tool's path.
    RunResult which = run({"/bin/sh", "-c", "command -v nifti_tool"});
    const std::string tool = which.status == 0 ? which.out.substr(0, which.out.find('\n')) : "";
    const bool have_tool = !tool.empty();
    // This 7 x 5 run is 352 + 7*5*3*9*2 = 2242 bytes, so blocks of 100 give 23 members, blocks of
    // 1000 give 3 and blocks of 1 MiB give 1.
    for (std::size_t block : {100, 1000, 1 << 20}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        fmri::GzipBlockSettings settings;
        settings.block_bytes = block;
        std::string error;
        std::string name = "b";
        name += std::to_string(block);
        name += ".nii.gz";
        const std::string gz = dir / name;
        // Bytes go through write and then commit; a failure is reported through error at creation
        // and through out->error() at commit.
        auto out = fmri::niistack::OutFile::create(fmri::system_files(), gz, true, error, settings);
        ASSERT_TRUE(out) << error;
        ASSERT_TRUE(out->write(bytes.data(), bytes.size()));
        ASSERT_TRUE(out->commit()) << out->error();
        const std::string packed = testing_support::read_file(gz);
        // The index must find one member per block, rounding the last partial block up.
        EXPECT_EQ(fmri::gzip_block_index(reinterpret_cast<const unsigned char*>(packed.data()), packed.size()).size(),
                  (bytes.size() + block - 1) / block);

        RunResult r = run({program, "split", gz, dir / "b.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testing_support::read_file(dir / "b.img"), testing_support::read_file(dir / "ref.img"));
        expect_nibabel_agrees(plain, gz, "raw");
        if (have_tool) {
            const std::string copy = dir / "copy.nii";
            std::filesystem::remove(copy);
            // nifti_tool reads the stream whole and writes a plain copy, removed beforehand so a
            // copy from the previous block size cannot be mistaken for this one.
            r = run({tool, "-copy_im", "-prefix", copy, "-infiles", gz});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const std::string back = testing_support::read_file(copy);
            // Only the data after byte 352 is compared, taken from the end of the copy, so
            // whatever header the tool writes does not matter.
            const std::size_t n = bytes.size() - 352;
            ASSERT_GE(back.size(), n);
            EXPECT_EQ(back.compare(back.size() - n, n, bytes, 352, n), 0);
        }
    }
    // The skip comes last, so every check that needs no tool has already run.
    if (!have_tool) GTEST_SKIP() << "nifti_tool is not installed (package nifti-bin)";
}

// Outputs carry the mode any new file gets: 0666 less the umask.
TEST(Niistack, OutputModeFollowsTheUmask) {
    TempDir dir;
    niistack_test::write_run(dir / "run.nii", RunShape{});
    // In sh -c, "$0" is the program and $1 to $3 the paths; && runs join only after split
    // succeeds. With umask 022 a new file gets 0666 & ~022 = 0644.
    RunResult r = run({"/bin/sh", "-c", "umask 022 && \"$0\" split \"$1\" \"$2\" && \"$0\" join \"$1\" \"$2\" \"$3\"",
                       program, dir / "run.nii", dir / "run.img", dir / "back.nii.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"run.img", "run.img.json", "back.nii.gz"}) {
        struct stat st;
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file type.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
}

// Every file goes through the FileSystem the run is given: a disk that fills up ends the
// run with the system's message, and no output or temporary file is left.
TEST(Niistack, FullDiskLeavesNothing) {
    for (const char* ext : {".img", ".nii.gz"}) {
        SCOPED_TRACE(ext);
        TempDir dir;
        std::filesystem::create_directory(dir / "out");
        niistack_test::write_run(dir / "run.nii", RunShape{});
        // A zero stack of the right 864 bytes, so the join gets as far as writing.
        testing_support::write_file(dir / "run.img", std::string(3 * 9 * 4 * 4 * 2, '\0'));
        testing_support::FaultFiles faults;
        faults.full_disk(dir / "out", 100);
        // .img drives a split and .nii.gz a join, so both kinds of writer meet the full disk.
        const bool split = std::string(ext) == ".img";
        // The first word stands in argv[0]; the command follows it.
        std::vector<std::string> words = split ? std::vector<std::string>{"niistack", "split", dir / "run.nii", dir / "out/x.img"}
                                               : std::vector<std::string>{"niistack", "join", dir / "run.nii", dir / "run.img",
                                                                          dir / "out/x.nii.gz"};
        std::vector<char*> argv;
        // argv points into the strings in words, so words must outlive the call; data() gives a
        // writable char* since C++17.
        for (auto& w : words) argv.push_back(w.data());
        try {
            // A refusal surfaces as a thrown RunExit instead of ending the process, so reaching
            // the next line means the run went through.
            fmri::niistack::run(faults, static_cast<int>(argv.size()), argv.data());
            ADD_FAILURE() << "the run went through";
        } catch (const fmri::RunExit& e) {
            EXPECT_EQ(e.status, 1);
            ASSERT_FALSE(e.lines.empty());
            // The first reported line must carry the system's own no-space text.
            EXPECT_NE(e.lines[0].text.find("No space left"), std::string::npos) << e.lines[0].text;
        }
        // The out folder must be empty afterwards: no output and no temporary file.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
    }
}

// Refusals of the command line: one line naming what is wrong, then the usage text, which
// scripts then find as the last lines; help and version win over any refusal.
TEST(Niistack, CommandLineRefusalsAndRequests) {
    // The help text is kept so refusals can be checked for ending with it, and the -h case for
    // printing it.
    const RunResult help = run({program, "--help"});
    ASSERT_EQ(help.status, 0);
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out, err_first;  // standard output; the first line of standard error
    } cases[] = {
        {{"split", "--json"}, 1, "", "niistack: option --json needs a value"},
        {{"split", "-x1", "a", "b"}, 1, "", "niistack: unknown option -x"},
        {{"split", "--json=a.json", "a"}, 1, "", "niistack: split needs in.nii[.gz] and out.img"},
        {{"join", "a", "b", "c", "d"}, 1, "", "niistack: join needs template.nii[.gz], in.img and out.nii[.gz]"},
        {{"join", "--level", "13", "a", "b", "c"}, 1, "", "niistack: -z 13: the level is a whole number from 0 to 12"},
        {{"join", "-s", "", "a", "b", "c"}, 1, "", "niistack: -s needs a file name"},
        {{"merge", "a"}, 1, "", "niistack: unknown command merge"},
        {{"--help=x"}, 1, "", "niistack: option --help takes no value"},
        {{"--version=1"}, 1, "", "niistack: option --version takes no value"},
        {{"split", "--help=x", "a", "b"}, 1, "", "niistack: option --help takes no value"},
        {{"split", "a", "b", "-h"}, 0, help.out, ""},
        {{"join", "-y", "--version"}, 0, "niistack 1.1.0\n", ""},
    };
    // "-x1" is reported as -x, the unknown option letter. The long --level is reported by its
    // short name, -z. -h after the operands, and --version after an unknown -y, still win.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        std::vector<std::string> args{program};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.status == 0) continue;
        // A refusal writes exactly its one line, a newline and then the whole help text, so the
        // usage is what scripts find last.
        EXPECT_EQ(r.err, c.err_first + "\n" + help.out);
    }
}

TEST(Niistack, HelpAndVersion) {
    RunResult r = run({program, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "niistack 1.1.0\n");
    // Help for either subcommand includes join's usage line.
    for (const char* sub : {"split", "join"}) {
        r = run({program, sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("niistack join [-s scale.json]"), std::string::npos);
    }
    // With no words at all the program refuses and shows usage.
    r = run({program});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
}

// What each name in a folder is, for telling that a refused run changed nothing: its kind,
// its bytes or where it leads.
std::map<std::string, std::string> folder_state(const TempDir& dir) {
    // Maps each name to one character for its kind, followed by the link target for a symbolic
    // link, or the bytes for a regular file. Any change to a name, its kind or its contents shows
    // as a different map.
    std::map<std::string, std::string> state;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const auto st = std::filesystem::symlink_status(e.path());
        std::string& what = state[e.path().filename().string()];
        what.append(1, static_cast<char>('0' + static_cast<int>(st.type())));
        // read_symlink records where the link leads without following it, so a link to /dev/null
        // is never opened.
        if (st.type() == std::filesystem::file_type::symlink)
            what.append(std::filesystem::read_symlink(e.path()).string());
        else if (st.type() == std::filesystem::file_type::regular)
            what.append(testing_support::read_file(e.path()));
    }
    return state;
}

// Names checked before anything is opened: an output that is an input (by name, link or
// hard link) or another output, or that exists as anything but a regular file, is refused,
// and so is an input that is not a regular file, at once rather than waited on or read
// without end. Every name in the folder is left as it was.
TEST(Niistack, NamesCheckedBeforeAnythingIsOpened) {
    // Every case gets the same files. s.nii holds a JSON scale file under a .nii name, so a join
    // output of that name collides with the -s input.
    auto files = [](std::function<void(const TempDir&)> more = {}) {
        return [more](const TempDir& d) {
            niistack_test::write_run(d / "a.nii", RunShape{});
            testing_support::write_file(d / "a.img", std::string(3 * 9 * 4 * 4 * 2, '\0'));
            testing_support::write_file(d / "run.json", R"({"RepetitionTime": 2})");
            testing_support::write_file(d / "s.nii", R"({"scale": null})");
            if (more) more(d);
        };
    };
    // Opening a FIFO for reading blocks until a writer appears, so a program that opened one here
    // would hang instead of refusing.
    auto fifo = [](const char* name) {
        return [name](const TempDir& d) { ASSERT_EQ(mkfifo((d / name).c_str(), 0600), 0); };
    };
    // A relative target resolves against the link's own folder, so a.nii means the run beside it.
    auto link = [](const char* target, const char* name) {
        return [target, name](const TempDir& d) { std::filesystem::create_symlink(target, d / name); };
    };
    RefusalCase cases[] = {
        {"split over its input", files(), {"split", "@a.nii", "@a.nii"}, "", "a.nii: it is the input"},
        {"split's sidecar output over -j", files(), {"split", "-j", "@run.json", "@a.nii", "@run"}, "",
         "run.json: it is the input"},
        {"split's times output over -j", files([](const TempDir& d) {
             std::filesystem::copy_file(d / "run.json", d / "run.times");
         }),
         {"split", "-j", "@run.times", "@a.nii", "@run"}, "", "run.times: it is the input"},
        {"split over a hard link of its input",
         files([](const TempDir& d) { std::filesystem::create_hard_link(d / "a.nii", d / "b.img"); }),
         {"split", "@a.nii", "@b.img"}, "", "b.img: it is the input"},
        {"join over its template", files(), {"join", "@a.nii", "@a.img", "@a.nii"}, "", "a.nii: it is the input"},
        {"join over its scale file", files(), {"join", "-s", "@s.nii", "@a.nii", "@a.img", "@s.nii"}, "",
         "s.nii: it is the input"},
        {"join over a link to its template", files(link("a.nii", "b.nii")), {"join", "@a.nii", "@a.img", "@b.nii"},
         "", "b.nii: it is the input"},
        {"split onto a FIFO", files(fifo("out.img")), {"split", "@a.nii", "@out.img"}, "",
         "out.img: it exists and is a FIFO"},
        {"split onto a link to /dev/null", files(link("/dev/null", "out.img")), {"split", "@a.nii", "@out.img"}, "",
         "out.img: it exists and is a symbolic link"},
        {"split's JSON onto a link", files(link("a.img", "out.img.json")), {"split", "@a.nii", "@out.img"}, "",
         "out.img.json: it exists and is a symbolic link"},
        {"join onto a folder",
         files([](const TempDir& d) { std::filesystem::create_directory(d / "out.nii"); }),
         {"join", "@a.nii", "@a.img", "@out.nii"}, "", "out.nii: it exists and is a folder"},
        {"a FIFO as the run", files(fifo("f.nii")), {"split", "@f.nii", "@out.img"}, "out.img",
         "f.nii: it is a FIFO, not a regular file"},
        {"a FIFO as -j", files(fifo("f.json")), {"split", "-j", "@f.json", "@a.nii", "@out.img"}, "out.img",
         "f.json: it is a FIFO, not a regular file"},
        {"a FIFO as the template", files(fifo("f.nii")), {"join", "@f.nii", "@a.img", "@out.nii"}, "out.nii",
         "f.nii: it is a FIFO, not a regular file"},
        {"a FIFO as the stack", files(fifo("f.img")), {"join", "@a.nii", "@f.img", "@out.nii"}, "out.nii",
         "f.img: it is a FIFO, not a regular file"},
        {"a FIFO as -s", files(fifo("f.json")), {"join", "-s", "@f.json", "@a.nii", "@a.img", "@out.nii"},
         "out.nii", "f.json: it is a FIFO, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir);
        // The state is taken after setup, so anything the run creates, removes or rewrites shows
        // as a difference.
        const auto before = folder_state(dir);
        std::vector<std::string> args{program};
        // Split's outputs are its name plus ".json" and ".times", so "@run" clashes with -j
        // run.json or run.times.
        for (const auto& a : c.args) args.push_back(a[0] == '@' ? dir / a.substr(1) : a);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("niistack: ", 0), 0u) << r.err;
        // Exactly one newline: these refusals print their one line without the usage text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(folder_state(dir), before);
    }
}

// Streams laid out in our writer's blocks but with sizes that say otherwise than the deflate
// data, and streams of many tiny members: niistack reads exactly what gzip -dc gives, and
// refuses exactly what gzip -t refuses.
TEST(Niistack, GzipLayoutsReadAsGzipReadsThem) {
    // Each layout is judged by this gzip's verdict, and the test skips without it.
    const char* const gzip = "/usr/bin/gzip";
    if (access(gzip, X_OK) != 0) GTEST_SKIP() << gzip << " is not installed";
    TempDir dir;
    RunShape s;
    const std::string plain = testing_support::read_file(niistack_test::write_run(dir / "run.nii", s));
    RunResult ref = run({program, "split", dir / "run.nii", dir / "ref.img"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    // The writer's sink appends every block to a string and returns true to accept it; both write
    // and finish must succeed.
    auto blocks_of = [&](std::size_t block) {
        fmri::GzipBlockSettings settings;
        settings.block_bytes = block;
        std::string out;
        fmri::GzipBlockWriter w([&out](const void* p, std::size_t n) {
            out.append(static_cast<const char*>(p), n);
            return true;
        }, settings);
        EXPECT_TRUE(w.write(plain.data(), plain.size()) && w.finish());
        return out;
    };
    // Reads the 32-bit value stored 16 bytes into a member, in host byte order, which this test
    // treats as that member's length: the second member starts at size_at(blocks, 0).
    auto size_at = [](const std::string& g, std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, &g[at + 16], 4);
        return v;
    };
    auto set_size = [](std::string& g, std::size_t at, std::uint32_t v) { std::memcpy(&g[at + 16], &v, 4); };
    const std::string blocks = blocks_of(256);
    // Adding the second member's length to its start gives where the third begins.
    const std::size_t second = size_at(blocks, 0), third = second + size_at(blocks, second);
    std::string hidden = blocks, padded = blocks;
    // The second member's recorded length is stretched over the third, while its deflate data
    // still ends where it did.
    set_size(hidden, second, size_at(blocks, second) + size_at(blocks, third));
    // Three zero bytes go just before the second member's 8-byte trailer, the CRC32 and length,
    // and its recorded length grows by 3 to match.
    padded.insert(third - 8, 3, '\0');
    set_size(padded, second, size_at(blocks, second) + 3);
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"the writer's blocks", blocks},
        {"a member hidden inside the one before it", hidden},
        {"bytes before a member's trailer", padded},
        {"a member per byte", blocks_of(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / "in.nii.gz", out = dir / "out.img";
        testing_support::write_file(in, c.file);
        // The output is removed first so a previous case's stack cannot pass for this one's.
        std::filesystem::remove(out);
        // gzip -t sets the expectation: niistack must accept exactly the layouts gzip accepts.
        const bool gzip_reads = run({gzip, "-t", in}).status == 0;
        RunResult r = run({program, "split", in, out});
        EXPECT_EQ(r.status, gzip_reads ? 0 : 1) << r.err;
        if (gzip_reads) {
            // When gzip accepts, its decompressed output must be the plain file. The stack is
            // compared only when the split also succeeded, so a failed status is not followed by
            // reading a missing file.
            EXPECT_EQ(run({gzip, "-dc", in}).out, plain);
            if (r.status == 0) {
                EXPECT_EQ(testing_support::read_file(out), testing_support::read_file(dir / "ref.img"));
            }
        } else {
            // A refused layout is reported as damaged and leaves no stack.
            EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
            EXPECT_FALSE(testing_support::file_exists(out));
        }
    }
}

}  // namespace
