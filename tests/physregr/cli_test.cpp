// The physregr-a and physregr-b programs, run on small recordings and stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "support.h"

using namespace testing_support;
using physregr_fixtures::RecordingShape;

namespace {

// The two program paths come from the PROGRAM_PHYSREGR_A and PROGRAM_PHYSREGR_B macros, and each
// test below runs one of them through run().
const std::string exe_a = PROGRAM_PHYSREGR_A;
const std::string exe_b = PROGRAM_PHYSREGR_B;
// This is the exact text both programs are expected to print on standard output for an unknown
// switch or a switch missing its value, with status 1 and an empty standard error.
const std::string turkey = "U turkey!  Poopoo switches or args.  Try again.\n";

// A run in a temporary folder: recording "rec", input stack "in", output "out".
struct Workdir {
    // Declared first because rec, in and out are built by joining names onto it, and members are
    // initialized in declaration order.
    TempDir dir;
    std::string rec = dir / "rec", in = dir / "in", out = dir / "out";
    // These are the defaults for one run: 16x16 images, 3 slices and 40 frames. args() reads them
    // when it is called, so a test may change nslc as long as it writes a stack of the new size.
    int npix = 16, nslc = 3, nframes = 40;
    // Kept as text because it is passed as the last positional word as written. The constructor
    // parses it only to size the recording.
    std::string TR = "2.0";

    explicit Workdir(RecordingShape shape = {}, bool write_stack = true) {
        // The recording must cover the whole scan: with TR "2.0" and 40 frames, Tscan becomes 80
        // s. This uses the field values at construction, so later changes to TR or nframes do not
        // resize the recording.
        shape.Tscan = std::stod(TR) * nframes;
        write_file(rec, physregr_fixtures::recording_text(shape));
        // Passing false leaves "in" absent, for the runs that must not need a stack or must fail
        // to open it.
        if (write_stack) write_samples(in, physregr_fixtures::stack_samples(npix, nslc, nframes));
    }
    // Builds the words in the order the usage line shows: program, -N npix, the caller's options,
    // then the six positional words. With the defaults and no options it gives {exe, "-N", "16",
    // in, out, rec, "40", "3", "2.0"}.
    std::vector<std::string> args(const std::string& exe, std::vector<std::string> options = {}) const {
        std::vector<std::string> a = {exe, "-N", std::to_string(npix)};
        a.insert(a.end(), options.begin(), options.end());
        a.insert(a.end(), {in, out, rec, std::to_string(nframes), std::to_string(nslc), TR});
        return a;
    }
    // The product is taken in size_t: 16 * 16 = 256 samples per image by default.
    std::size_t image_samples() const { return static_cast<std::size_t>(npix) * npix; }
};

// A trailing newline adds no empty last entry, so a 40-line file ending in '\n' gives 40 lines and
// empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// One number "%f" prints: optional minus, digits, a point, six digits.
bool fixed_number(const std::string& s) {
    // A single leading minus is skipped; digits records where the integer part starts, so that an
    // empty integer part can be rejected.
    std::size_t i = s.empty() || s[0] != '-' ? 0 : 1;
    const std::size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    // This requires at least one integer digit, then exactly seven characters: the point and six
    // decimals. "-12.345678" stops at i = 3, 3 + 7 = 10 is its size, and s[3] is '.'. "1.5" fails
    // because 1 + 7 is not 3.
    if (i == digits || i + 7 != s.size() || s[i] != '.') return false;
    // The six characters after the point must all be digits.
    for (i++; i < s.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// A line of the series and regressor files: "%f  %f".
bool pair_line(const std::string& l) {
    // The split is at the first double space. A third field would stay in the right part and make
    // fixed_number reject it.
    const auto gap = l.find("  ");
    return gap != std::string::npos && fixed_number(l.substr(0, gap)) && fixed_number(l.substr(gap + 2));
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size check comes first, so compare never starts before the beginning of s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(PhysregrCli, TooFewWordsPrintTheUsage) {
    for (const auto& exe : {exe_a, exe_b}) {
        TempDir d;
        // Five positional words, one short of six. The usage that follows begins with the program
        // path exactly as passed.
        const RunResult r5 = run({exe, d / "in", d / "out", d / "rec", "40", "3"});
        EXPECT_EQ(r5.status, 1);
        EXPECT_EQ(r5.out, "");
        EXPECT_EQ(r5.err,
                  "Usage: " + exe +
                      " [-B] [-b] [-N npix] [-e] [-w Twin] [-m mode] [-t slicetime] [-T timesfile] infile outfile physfile "
                      "nframes nslc time/frm(s)\n"
                      "  -B for Big Endian input format (applies only for little Endian platform)\n"
                      "  -b to write beta maps\n"
                      "  npix default is 64\n"
                      "  -e to only extract hrate and resp timeseries\n"
                      "  Twin = width (s) of ave window, default is 6s\n"
                      "  mode = 1 (resp), 2 (hrate), 3 (both) [3]\n"
                      "  -t slicetime correction: 0 = none, 1 = sequential (default), 2 = intlvd\n"
                      "  -T timesfile: slice times (s from frame start), one per slice; replaces -t\n"
                      "This is source rev 7: 1/19/11\n\n");
        // Refused before any work: no series file appears beside the recording.
        EXPECT_FALSE(file_exists(d / "rec.rvhr"));
    }
}

TEST(PhysregrCli, BadOptionsPrintTheTurkeyLine) {
    const Workdir r;
    // Three ways to fail parsing: an unknown switch, -N as the last word with no value, and an
    // unknown switch after a valid -e on program B.
    const std::vector<std::vector<std::string>> cases = {
        r.args(exe_a, {"-x"}),
        {exe_a, "-b", "-b", "-b", "-b", "-b", "-N"},  // -N without its value
        {exe_b, "-e", "-q", r.in, r.out, r.rec, "40", "3", "2.0"},
    };
    for (const auto& args : cases) {
        const RunResult res = run(args);
        // args[1] tells the cases apart in a failure message.
        EXPECT_EQ(res.status, 1) << args[1];
        EXPECT_EQ(res.out, turkey);
        EXPECT_EQ(res.err, "");
        // Neither the series file nor the output stack may be created.
        EXPECT_FALSE(file_exists(r.rec + ".rvhr"));
        EXPECT_FALSE(file_exists(r.out));
    }
}

TEST(PhysregrCli, RunsTheModelCannotServeAreRefusedBeforeAnyFileIsWritten) {
    struct Case {
        const char* what;
        RecordingShape shape;
        std::vector<std::string> options;
        int nframes, nslc;
        std::string TR, message;
    };
    RecordingShape one_trigger;
    one_trigger.max_triggers = 1;
    RecordingShape flat;
    flat.flat = true;
    RecordingShape regular;
    regular.vary = false;
    regular.period = 1.0;
    // Each case carries its own recording shape, options, frame count, slice count and TR, and
    // only a fragment of the expected error is matched.
    const Case cases[] = {
        {"one stored trigger", one_trigger, {}, 40, 3, "2.0", "at least 2 are needed"},
        {"8 frames", {}, {}, 8, 3, "2.0", "at least 9 are needed"},
        {"TR beyond the respiration kernel", {}, {}, 20, 3, "7.5", "7.06 s"},
        {"flat respiration", flat, {}, 40, 3, "2.0", "respiration volume never changes"},
        {"window of 0 s", {}, {"-w", "0"}, 40, 3, "2.0", "Averaging window (-w) 0 s"},
        {"window of 3601 s", {}, {"-w", "3601"}, 40, 3, "2.0", "Averaging window (-w) 3601 s"},
        {"negative window", {}, {"-w", "-6"}, 40, 3, "2.0", "Averaging window (-w) -6 s"},
        {"perfectly regular heartbeat", regular, {}, 40, 3, "2.0", "Can't fit slice 1: its heart rate regressor"},
        {"65 slices", {}, {}, 40, 65, "2.0", "Number of slices 65"},
        {"image size 0", {}, {"-N", "0"}, 40, 3, "2.0", "Image size (npix) 0"},
    };
    for (const auto& c : cases) {
        // Each case runs with and without -e, so the refusal must come before the text files as
        // well as before the stack.
        for (bool extract : {false, true}) {
            TempDir d;
            RecordingShape shape = c.shape;
            // The recording length follows each case's own numbers, for example 7.5 * 20 = 150 s
            // for the kernel case.
            shape.Tscan = std::stod(c.TR) * c.nframes;
            write_file(d / "rec", physregr_fixtures::recording_text(shape));
            // A small flat stack of 1000s. Every case must end with status 1 and no outputs,
            // whatever the stack holds.
            write_samples(d / "in", std::vector<std::int16_t>(256 * 3, 1000));
            std::vector<std::string> args = {exe_a, "-N", "16"};
            if (extract) args.push_back("-e");
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {d / "in", d / "out", d / "rec", std::to_string(c.nframes),
                                     std::to_string(c.nslc), c.TR});
            const RunResult r = run(args);
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
            EXPECT_FALSE(file_exists(d / "rec.rvhr")) << c.what;
            EXPECT_FALSE(file_exists(d / "out")) << c.what;
        }
    }
}

TEST(PhysregrCli, NormalRunOutputsAndMessages) {
    for (int nslc : {1, 3}) {
        Workdir r;
        r.nslc = nslc;
        // A stack of the new slice count is written again. The recording stays as the constructor
        // wrote it, because its length depends only on TR and nframes.
        write_samples(r.in, physregr_fixtures::stack_samples(r.npix, r.nslc, r.nframes));
        const RunResult res = run(r.args(exe_a));
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        std::string tail = "time0 = 10.000\n";
        // One progress line per slice, numbered from 1 and followed by three spaces.
        for (int s = 1; s <= nslc; s++) tail += "slice " + std::to_string(s) + "   \n";
        tail += "Done!\n\n";
        // rfind from position 0 checks a prefix.
        EXPECT_TRUE(res.out.rfind("Using PPG Trigs\naverage HR = ", 0) == 0) << res.out;
        EXPECT_TRUE(ends_with(res.out, tail)) << res.out;
        // The output holds npix * npix * nslc * nframes samples, for example 256 * 3 * 40 = 30720.
        EXPECT_EQ(read_samples(r.out).size(), r.image_samples() * nslc * r.nframes);

        // Both text files: one line per frame, "%f  %f".
        for (const char* suffix : {".rvhr", ".rvhrx"}) {
            // Both the series file and the regressor file must hold one "%f  %f" line per frame.
            const auto lines = lines_of(read_file(r.rec + suffix));
            EXPECT_EQ(lines.size(), static_cast<std::size_t>(r.nframes)) << suffix;
            for (const auto& l : lines) EXPECT_TRUE(pair_line(l)) << suffix << ": " << l;
        }
        // lines_of hides whether the last line ends in a newline, so the series file is checked
        // for one here.
        EXPECT_TRUE(ends_with(read_file(r.rec + ".rvhr"), "\n"));
    }
}

TEST(PhysregrCli, ExtractionModeNeedsNoStacks) {
    // A full run in its own folder gives the reference text files.
    const Workdir full;
    ASSERT_EQ(run(full.args(exe_a)).status, 0);

    // No stack is written, so -e must not need "in".
    Workdir r({}, false);
    const RunResult res = run(r.args(exe_a, {"-e"}));
    EXPECT_EQ(res.status, 0) << res.err;
    // An extraction run ends with one blank line fewer than a full run, and it prints no per-slice
    // lines.
    EXPECT_TRUE(ends_with(res.out, "time0 = 10.000\nDone!\n")) << res.out;
    EXPECT_FALSE(ends_with(res.out, "Done!\n\n"));
    // The run creates neither the input nor the output.
    EXPECT_FALSE(file_exists(r.in));
    EXPECT_FALSE(file_exists(r.out));
    // The same series and slice-0 regressors as the full run.
    EXPECT_EQ(read_file(r.rec + ".rvhr"), read_file(full.rec + ".rvhr"));
    EXPECT_EQ(read_file(r.rec + ".rvhrx"), read_file(full.rec + ".rvhrx"));
}

TEST(PhysregrCli, MissingInputLeavesTheSeriesFileOnly) {
    Workdir r({}, false);
    // The expected result shows the order of work: the series file is already written when the
    // input fails to open, and the regressor file is not.
    const RunResult res = run(r.args(exe_a));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "Can't open input file " + r.in + "!\n");
    EXPECT_TRUE(file_exists(r.rec + ".rvhr"));
    EXPECT_FALSE(file_exists(r.rec + ".rvhrx"));
    EXPECT_FALSE(file_exists(r.out));
}

TEST(PhysregrCli, BigEndianInputGivesTheSameOutput) {
    const Workdir little;
    Workdir big;
    // The same values, with the two bytes of each sample swapped.
    write_samples(big.in, physregr_fixtures::byte_swapped(read_samples(little.in)));
    // -b is given to both runs so that beta maps are compared as well; -B marks the second input
    // as big endian.
    ASSERT_EQ(run(little.args(exe_a, {"-b"})).status, 0);
    ASSERT_EQ(run(big.args(exe_a, {"-B", "-b"})).status, 0);
    EXPECT_EQ(read_file(big.out), read_file(little.out));
    // Only slice 2's .betr map and slice 3's .beth map are compared.
    EXPECT_EQ(read_file(big.out + "02.betr"), read_file(little.out + "02.betr"));
    EXPECT_EQ(read_file(big.out + "03.beth"), read_file(little.out + "03.beth"));
}

TEST(PhysregrCli, ModeChoosesWhatIsRemoved) {
    const Workdir r;
    const std::string input = read_file(r.in);
    std::map<std::string, std::string> out;
    // Every mode from 0 to 7 is run on the same input. As far as these checks show, modes 4 to 7
    // act like 0 to 3, and 0 leaves the stack untouched.
    for (const char* mode : {"0", "1", "2", "3", "4", "5", "6", "7"}) {
        ASSERT_EQ(run(r.args(exe_a, {"-m", mode})).status, 0) << mode;
        out[mode] = read_file(r.out);
    }
    EXPECT_EQ(out["0"], input);
    EXPECT_EQ(out["4"], input);
    EXPECT_EQ(out["5"], out["1"]);
    EXPECT_EQ(out["6"], out["2"]);
    EXPECT_EQ(out["7"], out["3"]);
    // Per the usage, 1, 2 and 3 remove the respiration regressor, the heart-rate regressor and
    // both, so each must change the stack and differ from the others.
    EXPECT_NE(out["1"], input);
    EXPECT_NE(out["2"], input);
    EXPECT_NE(out["1"], out["2"]);
    EXPECT_NE(out["3"], out["1"]);
    EXPECT_NE(out["3"], out["2"]);
}

TEST(PhysregrCli, ExtraWordsBeforeThePositionalOnesAreIgnored) {
    const Workdir plain, extra;
    ASSERT_EQ(run(plain.args(exe_a, {"-b"})).status, 0);
    // "stray" sits after -b and before the six positional words; the result must match the run
    // without it byte for byte.
    const RunResult res = run(extra.args(exe_a, {"-b", "stray"}));
    ASSERT_EQ(res.status, 0);
    EXPECT_EQ(read_file(extra.out), read_file(plain.out));
}

// A slice's regression depends on its samples, on its respiration volume sampled at its
// acquisition time and on the heart rate sampled at sequential slice times. Here one beat
// falls late in each 1 s frame, after all five slices (at 0, 0.2 .. 0.8 s): every heart-rate
// window of a frame then holds the same beats, and the heart rate is the same at every
// position. So an interleaved run must treat slice s exactly as a sequential run treats
// the slice acquired at the same position, and with slice timing off every slice is
// treated like the one slice of a run of one slice (the respiration volume is scaled over
// all slices of a run, so it is a run whose slices all lie at position 0 too). The series
// file shows slice 0 only,
// acquired first in every mode; the later slices of the output tell the modes apart. An
// odd slice count tells (nslc + 1) / 2 from nslc / 2.
TEST(PhysregrCli, SliceTimingModesPlaceEachSliceAtItsAcquisitionTime) {
    // Small images and an odd slice count; TR is 1 s, passed below as "1".
    const int npix = 8, nslc = 5, nframes = 60;
    // Seconds of recording before the scan starts, matching the reported "time0 = 10.000".
    const double lead = 10.0;
    // npts is the number of samples per image and slice is the number of samples per slice over
    // all frames: 64 * 60 = 3840.
    const std::size_t npts = npix * npix, slice = npts * nframes;
    TempDir dir;
    {
        std::ostringstream rec;
        // One beat per second at lead + k + 0.9 s, jittered by at most 0.06 s, written in 0.01 s
        // units. k = 0 gives round(10.9 / 0.01) = 1090. The jitter keeps each beat between 0.84
        // and 0.96 s into its frame, after the last slice at 0.8 s.
        for (int k = -10; k < nframes + 6; k++)
            rec << std::lround((lead + k + 0.9 + 0.06 * std::sin(1.3 * k)) / 0.01) << "\n";
        rec << "-9999\n";
        // A sample every 0.04 s over lead + nframes = 70 s, 1750 samples in all: a 0.27 Hz
        // oscillation around 2000 whose amplitude drifts between 150 and 450.
        for (long k = 0; k < std::lround((lead + nframes) / 0.04); k++) {
            const double t = 0.04 * static_cast<double>(k);
            rec << 2000 + std::lround((300 + 150 * std::sin(t / 5.9)) * std::sin(6.283185307179586 * 0.27 * t)) << "\n";
        }
        write_file(dir / "rec", rec.str());
    }
    // One run: the corrected stack and both beta maps of every slice, slice by slice.
    auto run_on = [&](const std::vector<std::int16_t>& stack, const char* timing) {
        write_samples(dir / "in", stack);
        // The slice count comes from the stack size, so the same lambda runs one slice or five.
        const int n = static_cast<int>(stack.size() / slice);
        const RunResult r = run({exe_a, "-N", std::to_string(npix), "-b", "-t", timing, dir / "in", dir / "out",
                                 dir / "rec", std::to_string(nframes), std::to_string(n), "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("time0 = 10.000\n"), std::string::npos) << r.out;
        const std::string out = read_file(dir / "out");
        std::vector<std::string> slices;
        for (int s = 0; s < n; s++) {
            char num[16];
            // Map names use a two-digit slice number from 1: out01 to out05.
            std::snprintf(num, sizeof num, "%02d", s + 1);
            // Each sample takes two bytes, so slice s starts at byte 2 * slice * s. Joining those
            // bytes with the slice's two maps lets one comparison cover all three.
            slices.push_back(out.substr(2 * slice * s, 2 * slice) + read_file(dir / ("out" + std::string(num) + ".betr")) +
                             read_file(dir / ("out" + std::string(num) + ".beth")));
        }
        return slices;
    };

    const auto stack = physregr_fixtures::stack_samples(npix, nslc, nframes);
    std::vector<std::int16_t> moved(stack.size());
    // Under interleaving, slice s is acquired at position place[s], giving the acquisition order
    // 0, 2, 4, 1, 3. With five slices the odd ones start at (5 + 1) / 2 = 3, not at 5 / 2 = 2.
    const int place[nslc] = {0, 3, 1, 4, 2};  // even slices first, then the odd ones
    for (int s = 0; s < nslc; s++)
        std::copy_n(stack.begin() + s * slice, slice, moved.begin() + place[s] * slice);
    const auto interleaved = run_on(stack, "2");
    const auto sequential = run_on(moved, "1");
    // Each interleaved slice must equal, byte for byte, the sequential slice that holds its
    // samples.
    for (int s = 0; s < nslc; s++)
        EXPECT_TRUE(interleaved[s] == sequential[place[s]])
            << "-t 2 slice " << s << " differs from -t 1 slice " << place[s] << " holding the same samples";

    const std::vector<std::int16_t> first(stack.begin(), stack.begin() + slice);
    // The run of slice 0's samples alone sets the reference for timing turned off.
    const auto alone = run_on(first, "1");
    std::vector<std::int16_t> alike;
    // Five copies of slice 0, so only acquisition time can tell the slices apart.
    for (int s = 0; s < nslc; s++) alike.insert(alike.end(), first.begin(), first.end());
    const auto alike_sequential = run_on(alike, "1");
    // Sequential timing must make each later copy differ from slice 0.
    for (int s = 1; s < nslc; s++)
        EXPECT_FALSE(alike_sequential[s] == alike_sequential[0]) << "-t 1 slice " << s << " acquired later than slice 0";
    // "0" turns timing off; "3" is expected to act the same.
    for (const char* off : {"0", "3"}) {
        const auto none = run_on(alike, off);
        for (int s = 0; s < nslc; s++)
            EXPECT_TRUE(none[s] == alone[0]) << "-t " << off << " slice " << s << " differs from a run of that slice alone";
    }
}

TEST(PhysregrCli, BetaMapsPerSlice) {
    // Slice 0 holds 1000 + 50 xr + 20 xh: its maps read about 5000 and 2000, and the
    // correction leaves 1000.
    Workdir r;
    // The extraction run gives the per-frame regressors for slice 0 before the stack is rebuilt
    // from them.
    ASSERT_EQ(run(r.args(exe_a, {"-e"})).status, 0);
    std::vector<double> xr, xh;
    // The first column of each line goes into xr and the second into xh.
    for (const auto& l : lines_of(read_file(r.rec + ".rvhrx"))) {
        std::istringstream in(l);
        double a, b;
        in >> a >> b;
        xr.push_back(a);
        xh.push_back(b);
    }
    ASSERT_EQ(xr.size(), static_cast<std::size_t>(r.nframes));
    auto stack = physregr_fixtures::stack_samples(r.npix, r.nslc, r.nframes);
    // Only the first image_samples * nframes samples change, which is slice 0 in the slice-major
    // layout; slices 2 and 3 keep the fixture data.
    for (int f = 0; f < r.nframes; f++)
        for (std::size_t p = 0; p < r.image_samples(); p++)
            stack[f * r.image_samples() + p] = static_cast<std::int16_t>(std::lround(1000 + 50 * xr[f] + 20 * xh[f]));
    write_samples(r.in, stack);

    const RunResult res = run(r.args(exe_a, {"-b"}));
    ASSERT_EQ(res.status, 0) << res.err;
    for (int s = 1; s <= r.nslc; s++) {
        char num[16];
        std::snprintf(num, sizeof num, "%02d", s);
        // The progress line for each slice names both of its map files.
        const std::string line = "slice " + std::to_string(s) + "   write: " + r.out + num + ".betr  " + r.out + num + ".beth\n";
        EXPECT_NE(res.out.find(line), std::string::npos) << res.out;
        EXPECT_EQ(read_samples(r.out + num + ".betr").size(), r.image_samples());
        EXPECT_EQ(read_samples(r.out + num + ".beth").size(), r.image_samples());
    }
    for (auto v : read_samples(r.out + "01.betr")) EXPECT_NEAR(v, 5000, 60);
    for (auto v : read_samples(r.out + "01.beth")) EXPECT_NEAR(v, 2000, 60);
    const auto corrected = read_samples(r.out);
    // Every sample of slice 0, across all frames, must come back within 2 of 1000.
    for (std::size_t i = 0; i < r.image_samples() * r.nframes; i++) EXPECT_NEAR(corrected[i], 1000, 2) << i;
}

TEST(PhysregrCli, TruncatedInputIsReportedAndTheRunEndsWithStatusOne) {
    const Workdir full;
    ASSERT_EQ(run(full.args(exe_a)).status, 0);
    Workdir cut;
    const std::string bytes = read_file(cut.in);
    // Bytes per image, two per sample: 2 * 256 = 512.
    const std::size_t nbpi = 2 * cut.image_samples();
    // The last five images missing and the one before them half there.
    write_file(cut.in, bytes.substr(0, bytes.size() - 5 * nbpi - nbpi / 2));
    const RunResult res = run(cut.args(exe_a));
    EXPECT_EQ(res.status, 1);
    // The run still finishes with "Done!" before the status reports the failure.
    EXPECT_TRUE(ends_with(res.out, "Done!\n\n"));
    std::string want;
    const int total = cut.nslc * cut.nframes;
    // Images are counted from 1. With 3 * 40 = 120 images, the half image 115 through image 120
    // are reported: six in all.
    for (int k = total - 5; k <= total; k++) want += "Can't read image " + std::to_string(k) + "!\n";
    want += "Run incomplete: 6 image(s) could not be read, 0 image(s) could not be written\n";
    EXPECT_EQ(res.err, want);
    // Slices read in full are corrected as before.
    const std::string a = read_file(cut.out), b = read_file(full.out);
    ASSERT_EQ(a.size(), b.size());
    // slice_bytes is 512 * 40 = 20480. Image 115 is frame 35 of slice 3, so slices 1 and 2 match
    // the full run and the rest differs.
    const std::size_t slice_bytes = nbpi * cut.nframes;
    EXPECT_EQ(a.substr(0, 2 * slice_bytes), b.substr(0, 2 * slice_bytes));
    EXPECT_NE(a.substr(2 * slice_bytes), b.substr(2 * slice_bytes));
}

TEST(PhysregrCli, FailedWritesEndWithStatusOne) {
    // A failing stack counts all 120 images as unwritten, a failing beta map counts as one image,
    // and the text-file cases match only part of the summary.
    struct Case { const char* what; std::string link; std::string message, summary; } cases[] = {
        {"output stack", "out", "Can't write image 1\n", "0 image(s) could not be read, 120 image(s) could not be written"},
        {"beta map", "out02.beth", "Can't write image_file\n", "0 image(s) could not be read, 1 image(s) could not be written"},
        {"series file", "rec.rvhr", ".rvhr: No space left on device\n", "; writes to "},
        {"regressor file", "rec.rvhrx", ".rvhrx: No space left on device\n", "; writes to "},
    };
    for (const auto& c : cases) {
        Workdir r;
        // A link to /dev/full replaces one output, so writes through it fail with "No space left
        // on device".
        std::filesystem::create_symlink("/dev/full", r.dir / c.link);
        const RunResult res = run(r.args(exe_a, {"-b"}));
        EXPECT_EQ(res.status, 1) << c.what;
        EXPECT_TRUE(ends_with(res.out, "Done!\n\n")) << c.what;
        EXPECT_NE(res.err.find(c.message), std::string::npos) << c.what << ": " << res.err;
        const auto lines = lines_of(res.err);
        ASSERT_FALSE(lines.empty());
        // The summary is expected as the last line of standard error.
        EXPECT_NE(lines.back().find(c.summary), std::string::npos) << c.what << ": " << lines.back();
    }
}

TEST(PhysregrCli, ProfileBReadsItsOwnRecordings) {
    RecordingShape shape;
    // Profile 'b' with pulse set gives a recording that program B reports as a PPG waveform.
    shape.profile = 'b';
    shape.pulse = true;
    const Workdir r(shape);
    const RunResult res = run(r.args(exe_b, {"-b"}));
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(res.out.rfind("Using PPG waveform\naverage HR = ", 0) == 0) << res.out;
    EXPECT_NE(res.out.find("time0 = 10.000\n"), std::string::npos);
    // Read by profile A, its 3600 respiration samples span 144 s instead of 90 s.
    const Workdir other(shape);
    // The numbers match time0 being the recording span less the 80 s scan: 90 - 80 = 10 for B, and
    // 144 - 80 = 64 for A.
    EXPECT_NE(run(other.args(exe_a)).out.find("time0 = 64.000\n"), std::string::npos);
}

TEST(PhysregrCli, OutputsThatAreInputsOrEachOtherAreRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string in, out, rec;  // "" keeps the work folder's file
        bool refused;
        std::string message = "is the same file as";
    };
    Workdir w;
    // A second name for the recording, for the case that writes through the link.
    std::filesystem::create_symlink(w.rec, w.dir / "rec-link");
    // Files named like the slice 1 and slice 3 maps an outfile of "run" would produce, each
    // holding a full stack so that it can serve as the input.
    for (const char* name : {"run01.betr", "run03.betr", "run03.beth"})
        write_samples(w.dir / name, physregr_fixtures::stack_samples(w.npix, w.nslc, w.nframes));
    const Case cases[] = {
        // The recording named as the output is never opened for writing: the run stops on
        // the word now in the physfile place first.
        {"outfile and physfile swapped", {}, "", w.rec, w.out, true, "error opening phys file="},
        {"outfile a link to the recording", {}, "", w.dir / "rec-link", "", true},
        {"outfile the input, spelled differently", {}, "", (w.dir / ".") + "/in", "", true},
        {"outfile named like the series file", {}, "", w.rec + ".rvhr", "", true},
        {"a beta map that is the input stack", {"-b"}, w.dir / "run01.betr", w.dir / "run", "", true},
        {"the last slice's respiration beta map is the input stack", {"-b"}, w.dir / "run03.betr", w.dir / "run", "",
         true},
        {"the last slice's heart-rate beta map is the input stack", {"-b"}, w.dir / "run03.beth", w.dir / "run", "",
         true},
        {"extraction mode writes only the text files", {"-e"}, "", w.rec, "", false},
    };
    for (const auto& c : cases) {
        // Taken before each run: the recording and the input must stay byte for byte the same,
        // whether the run is refused or not.
        const std::string before = read_file(w.rec);
        const std::string input = c.in.empty() ? w.in : c.in;
        const std::string input_before = read_file(input);
        std::vector<std::string> a = {exe_a, "-N", std::to_string(w.npix)};
        a.insert(a.end(), c.options.begin(), c.options.end());
        a.insert(a.end(), {c.in.empty() ? w.in : c.in, c.out.empty() ? w.out : c.out, c.rec.empty() ? w.rec : c.rec,
                           std::to_string(w.nframes), std::to_string(w.nslc), w.TR});
        const RunResult r = run(a);
        EXPECT_EQ(r.status, c.refused ? 1 : 0) << c.what << "\n" << r.err;
        EXPECT_EQ(read_file(w.rec), before) << c.what;
        EXPECT_TRUE(read_file(input) == input_before) << c.what << ": the input stack changed";
        if (c.refused) {
            EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.what << ": " << r.err;
            // A refused run has not written the series file yet.
            EXPECT_FALSE(file_exists(w.rec + ".rvhr")) << c.what;
        }
        // Clears the text files so the next case starts without them; removing a missing path just
        // returns false.
        std::filesystem::remove(w.rec + ".rvhr");
        std::filesystem::remove(w.rec + ".rvhrx");
    }
}

// -T divides each slice time by the time per frame as its word is written. Fifteen slices
// of a 2.1 s frame, 0.14 s apart, written as decimals (0, 0.14 .. 1.96), lie exactly where
// -t 1 puts them, and the run gives the bytes of the -t 1 run. Through a float, 2.1 would
// move the slices at 0.98, 1.82 and 1.96 s by a float's step in some frames; at 0.98 and
// 1.96 s that step carries a window's edge across a sample, and the series sampled there
// change.
TEST(PhysregrCli, ATimesFileOfTheSequentialTimesGivesTheSequentialRun) {
    const int npix = 4, nslc = 15, nframes = 40;
    TempDir dir;
    RecordingShape shape;
    // The recording covers 2.1 * 40 = 84 s.
    shape.Tscan = 2.1 * nframes;
    write_file(dir / "rec", physregr_fixtures::recording_text(shape));
    std::string times;
    // The words are 0.14 * k for k = 0 to 14, with 0.14 = 2.1 / 15, written as short decimals.
    for (const char* t : {"0", "0.14", "0.28", "0.42", "0.56", "0.7", "0.84", "0.98", "1.12", "1.26", "1.4", "1.54",
                          "1.68", "1.82", "1.96"})
        times += std::string(t) + "\n";
    write_file(dir / "times", times);
    // Every slice follows slice 1's respiration regressor closely, so that a small change
    // in its own moves its corrected samples and maps.
    const std::string frames = std::to_string(nframes), slices = std::to_string(nslc);
    // An extraction run first, before any stack exists, to read slice 1's regressors.
    ASSERT_EQ(run({exe_a, "-e", dir / "in", dir / "out", dir / "rec", frames, slices, "2.1"}).status, 0);
    std::vector<double> xr;
    // stod stops at the double space, so only the first column is kept.
    for (const auto& l : lines_of(read_file(dir / "rec.rvhrx"))) xr.push_back(std::stod(l));
    ASSERT_EQ(xr.size(), static_cast<std::size_t>(nframes));
    auto stack = physregr_fixtures::stack_samples(npix, nslc, nframes);
    for (std::size_t i = 0; i < stack.size(); i++)
        stack[i] = static_cast<std::int16_t>(stack[i] + std::lround(3000 * xr[i / (npix * npix) % nframes]));
    write_samples(dir / "in", stack);

    // Each output file of a run, by name: the stack, the series, and every slice's maps.
    auto outputs = [&](const std::vector<std::string>& timing) {
        std::vector<std::string> args = {exe_a, "-N", std::to_string(npix), "-b"};
        args.insert(args.end(), timing.begin(), timing.end());
        args.insert(args.end(), {dir / "in", dir / "out", dir / "rec", frames, slices, "2.1"});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> files;
        for (const char* name : {"out", "rec.rvhr", "rec.rvhrx"}) files[name] = read_file(dir / name);
        for (int s = 1; s <= nslc; s++) {
            char num[16];
            std::snprintf(num, sizeof num, "%02d", s);
            for (const char* map : {".betr", ".beth"}) {
                const std::string name = "out" + std::string(num) + map;
                files[name] = read_file(dir / name);
            }
        }
        return files;
    };
    // The same stack run twice: once with the times file and once with sequential timing.
    const auto given = outputs({"-T", dir / "times"}), sequential = outputs({"-t", "1"});
    for (const auto& [name, bytes] : sequential) {
        // Both sides being empty would compare equal, so each file must hold something.
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_TRUE(given.at(name) == bytes) << name << " differs from the -t 1 run's";
    }
}
