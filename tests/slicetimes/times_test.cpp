// Slice times from a file (-T) in both correction tools, run as programs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "physio.h"
#include "support.h"

using namespace testing_support;

namespace {

// profile picks the recording format written by the fixtures; phasecorr picks the command-line
// layout in run.
struct Tool {
    const char* name;
    std::string exe;
    char profile;
    bool phasecorr;
};
// Both programs, each with both recording profiles.
const Tool tools[] = {
    {"physregr-a", PROGRAM_PHYSREGR_A, 'a', false},
    {"physregr-b", PROGRAM_PHYSREGR_B, 'b', false},
    {"phasecorr-a", PROGRAM_PHASECORR_A, 'a', true},
    {"phasecorr-b", PROGRAM_PHASECORR_B, 'b', true},
};

// A run in its own folder, with relative names so that two runs print the same text: the
// recording "rec", the input onefile "in", the output "out" (and what else the tool
// writes beside them).
struct ToolRun {
    const Tool& tool;
    TempDir dir;
    int npix = 4, nslc, nframes = 40;
    std::string TR;

    // Every run gets its own folder, with the recording and a stack of npix × npix images for nslc
    // slices and 40 frames.
    ToolRun(const Tool& t, int slices, std::string tr) : tool(t), nslc(slices), TR(std::move(tr)) {
        physregr_fixtures::RecordingShape shape;
        shape.profile = tool.profile;
        // The recording is shaped for a scan of TR × 40 s, for example 28.8 s at 0.72 s.
        shape.Tscan = std::stod(TR) * nframes;
        write_file(dir / "rec", physregr_fixtures::recording_text(shape));
        write_samples(dir / "in", physregr_fixtures::stack_samples(npix, nslc, nframes));
    }

    // Every output the tool can write: beta maps, coefficient file.
    RunResult run(std::vector<std::string> options) const {
        // The given options come right after the fixed ones and keep their order, which the "-t
        // before -T" case relies on. phasecorr also gets -C and a trailing 3.
        std::vector<std::string> a = {tool.exe, "-N", std::to_string(npix), tool.phasecorr ? "-O" : "-b"};
        if (tool.phasecorr) a.push_back("-C");
        a.insert(a.end(), options.begin(), options.end());
        a.insert(a.end(), {"in", "out", "rec", std::to_string(nframes), std::to_string(nslc), TR});
        if (tool.phasecorr) a.push_back("3");
        // Runs inside the folder, so relative names resolve there and messages name files as
        // "times" or "missing".
        return testing_support::run(a, dir.path().string());
    }

    // A times file of slice positions pos[isl] / nslc in seconds, computed in double from
    // the decimal TR and printed to round-trip.
    std::string times_file(const std::vector<int>& pos, const std::string& sep = "\n") const {
        const double tr = std::strtod(TR.c_str(), nullptr);
        std::string text;
        for (int p : pos) {
            char word[40];
            // %.17g prints enough digits that the tool reads back exactly the double p × TR /
            // nslc.
            std::snprintf(word, sizeof word, "%.17g", p * tr / nslc);
            // The separator also follows the last time, so trailing separators are exercised too.
            text += word + sep;
        }
        write_file(dir / "times", text);
        return "times";
    }

    // The files the run wrote, by name.
    std::map<std::string, std::string> outputs() const {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            // The inputs and the FIFO are left out, so only what the tool wrote is compared, and
            // an empty map means it wrote nothing.
            if (name != "rec" && name != "in" && name != "times" && name != "fifo") files[name] = read_file(e.path().string());
        }
        return files;
    }
};

void expect_same_run(const RunResult& a, const RunResult& b, const std::map<std::string, std::string>& fa,
                     const std::map<std::string, std::string>& fb, const std::string& what) {
    EXPECT_EQ(a.status, 0) << what << a.err;
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.out, b.out) << what;
    EXPECT_EQ(a.err, b.err) << what;
    // At least two outputs are required, so two runs that each wrote almost nothing cannot match
    // trivially.
    EXPECT_GT(fa.size(), 1u) << what;
    EXPECT_EQ(fa.size(), fb.size()) << what;
    for (const auto& [name, bytes] : fa) {
        const auto it = fb.find(name);
        ASSERT_NE(it, fb.end()) << what << name;
        // A byte comparison reports only the file name on a mismatch, not the binary contents.
        EXPECT_TRUE(bytes == it->second) << what << name << " differs";
    }
}

}  // namespace

TEST(SliceTimesOption, SequentialTimesFileMatchesSequentialOrder) {
    for (const Tool& tool : tools)
        for (const char* TR : {"2.0", "0.72"}) {
            const int nslc = 5;
            const ToolRun with_t(tool, nslc, TR), with_T(tool, nslc, TR);
            const RunResult a = with_t.run({"-t", "1"});
            // At 2.0 s the times are separated by doubled CRLF line ends, so blank lines and
            // carriage returns must be skipped as whitespace.
            const std::string sep = std::string(TR) == "2.0" ? "\r\n\r\n" : "\n";
            const RunResult b = with_T.run({"-T", with_T.times_file(fmri::make_slorder(1, nslc), sep)});
            expect_same_run(a, b, with_t.outputs(), with_T.outputs(), std::string(tool.name) + " TR " + TR + ": ");
        }
}

// phasecorr times every slice by its acquisition position, so interleaved times are -t 2.
// physregr samples heart rate at the slice number without -T and at the slice's own time
// with it: the series file (slice 1, acquired first either way) agrees, the corrected
// stack does not.
TEST(SliceTimesOption, InterleavedTimesFile) {
    for (const Tool& tool : tools) {
        const int nslc = 5;
        const ToolRun with_t(tool, nslc, "2.0"), with_T(tool, nslc, "2.0");
        const RunResult a = with_t.run({"-t", "2"});
        // Spaces and tabs as separators.
        const RunResult b = with_T.run({"-T", with_T.times_file(fmri::make_slorder(2, nslc), " \t")});
        const auto fa = with_t.outputs(), fb = with_T.outputs();
        if (tool.phasecorr) {
            expect_same_run(a, b, fa, fb, tool.name);
            continue;
        }
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        // rec.rvhr holds slice 1, acquired first under either order, so it matches; the corrected
        // stack "out" does not.
        EXPECT_EQ(fa.at("rec.rvhr"), fb.at("rec.rvhr")) << tool.name;
        EXPECT_NE(fa.at("out"), fb.at("out")) << tool.name;
    }
}

TEST(SliceTimesOption, MoreThan64SlicesOnlyWithTimes) {
    for (const Tool& tool : tools) {
        const int nslc = 70;
        const ToolRun r(tool, nslc, "2.0");
        std::vector<int> reversed;
        for (int isl = nslc - 1; isl >= 0; --isl) reversed.push_back(isl);
        // Without -T, 70 slices must be refused before any file is written.
        const RunResult refused = r.run({});
        EXPECT_EQ(refused.status, 1) << tool.name;
        EXPECT_NE(refused.err.find("Number of slices 70 is not supported: it must be 1 to 64"), std::string::npos)
            << refused.err;
        EXPECT_TRUE(r.outputs().empty()) << tool.name;

        // With -T, the same 70 slices are accepted, here in reverse acquisition order.
        const RunResult ok = r.run({"-T", r.times_file(reversed)});
        EXPECT_EQ(ok.status, 0) << tool.name << ok.err;
        const auto files = r.outputs();
        ASSERT_EQ(files.count("out"), 1u) << tool.name;
        // 70 slices × 40 frames × 16 pixels (4 × 4) × 2 bytes per sample.
        EXPECT_EQ(files.at("out").size(), 70u * 40u * 16u * 2u) << tool.name;
        EXPECT_EQ(files.count(tool.phasecorr ? "in.retcof" : "out70.beth"), 1u) << tool.name;
    }
}

TEST(SliceTimesOption, RefusedBeforeAnyFileIsCreated) {
    struct Case {
        const char* what;
        std::string text;  // of the file "times"
        std::vector<std::string> options;
        std::string message;
    };
    // Byte positions count from 0: in "0 nan 0.4", 'nan' starts at byte 2.
    const std::string bad = "Can't use slice times file times: ";
    const std::vector<std::string> T = {"-T", "times"};
    // Every case uses 3 slices and TR 2.0. A time must be at least 0 and below 2 s, so 2.0 itself
    // is refused. -T and -t are refused in either order.
    const Case cases[] = {
        {"missing file", "", {"-T", "missing"}, "Can't read slice times file missing: No such file or directory\n"},
        {"folder", "", {"-T", "."}, "Can't read slice times file .: Is a directory\n"},
        // Not waited on, not read without end.
        {"FIFO", "", {"-T", "fifo"}, "Can't read slice times file fifo: not a regular file\n"},
        {"device", "", {"-T", "/dev/zero"}, "Can't read slice times file /dev/zero: not a regular file\n"},
        {"beyond 64 bytes a slice", std::string(65537, ' '), T,
         "Can't read slice times file times: larger than 65536 bytes\n"},
        {"nan", "0 nan 0.4", T, bad + "'nan' at byte 2 is not a finite decimal number\n"},
        {"inf", "0 0.2 inf", T, bad + "'inf' at byte 6 is not a finite decimal number\n"},
        {"hexadecimal", "0 0x0.1p0 0.4", T, bad + "'0x0.1p0' at byte 2 is not a finite decimal number\n"},
        {"trailing text", "0 0.2s 0.4", T, bad + "'0.2s' at byte 2 is not a finite decimal number\n"},
        {"overflow", "0 1e999 0.4", T, bad + "'1e999' at byte 2 is not a finite decimal number\n"},
        {"too few", "0 0.5", T, bad + "it holds 2 time(s), the run has 3 slice(s)\n"},
        {"too many", "0 0.5 1 1.5", T, bad + "it holds 4 time(s), the run has 3 slice(s)\n"},
        {"empty", "\n\n", T, bad + "it holds 0 time(s), the run has 3 slice(s)\n"},
        {"negative", "0 -1e-9 1", T,
         bad + "the time of slice 2, -1e-09 s, must be at least 0 s and below the time per frame, 2 s\n"},
        {"at TR", "0 1 2.0", T, bad + "the time of slice 3, 2 s, must be at least 0 s and below the time per frame, 2 s\n"},
        {"with -t", "0 0.5 1", {"-T", "times", "-t", "1"},
         "Options -T and -t cannot be used together: -T gives every slice's time\n"},
        {"with -t before", "0 0.5 1", {"-t", "2", "-T", "times"},
         "Options -T and -t cannot be used together: -T gives every slice's time\n"},
    };
    for (const Tool& tool : tools)
        for (const auto& c : cases) {
            const ToolRun r(tool, 3, "2.0");
            // The times file is written even for cases that name another path, so that a wrong
            // read would find a valid file.
            write_file(r.dir / "times", c.text);
            ::unlink((r.dir / "fifo").c_str());
            ASSERT_EQ(::mkfifo((r.dir / "fifo").c_str(), 0600), 0);
            const RunResult res = r.run(c.options);
            EXPECT_EQ(res.status, 1) << tool.name << " " << c.what;
            EXPECT_EQ(res.out, "") << tool.name << " " << c.what;
            EXPECT_EQ(res.err, c.message) << tool.name << " " << c.what;
            // A refusal must leave no output behind, whichever check fails.
            EXPECT_TRUE(r.outputs().empty()) << tool.name << " " << c.what;
        }
}
