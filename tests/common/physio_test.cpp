/*
 * Tests the physiological-recording helpers. They cover slice order and acquisition-time
 * arithmetic, run parameter limits, and splitting recording text into trigger, respiration and
 * pulse sections at the -9999 and -8888 markers. They also cover pulse peak detection in two
 * profiles, trigger clean-up, the average heart rate line, readphys end to end on files in a
 * temporary folder, and parsing and range checks for a slice times file. Functions that refuse
 * input throw RunExit. The tests capture stdout and stderr, pass the exception to report_exit, and
 * compare the returned status and printed text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "physio.h"
#include "run.h"
#include "support.h"

using namespace fmri;
using testing_support::TempDir;

TEST(SliceOrder, EveryTimingMode) {
    // Mode 2 gives an interleaved vector: for 5 slices it is 0,3,1,4,2 and for 7 it is
    // 0,4,1,5,2,6,3. Mode 1 gives 0 to nslc-1 in order. Modes 0, 3 and -1 give all zeros, and zero
    // slices give an empty vector.
    struct Case { int slicetime, nslc; std::vector<int> want; } cases[] = {
        {2, 5, {0, 3, 1, 4, 2}}, {2, 6, {0, 3, 1, 4, 2, 5}}, {2, 7, {0, 4, 1, 5, 2, 6, 3}},
        {2, 1, {0}},             {2, 2, {0, 1}},             {1, 4, {0, 1, 2, 3}},
        {0, 3, {0, 0, 0}},       {3, 3, {0, 0, 0}},          {-1, 2, {0, 0}},
        {1, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(make_slorder(c.slicetime, c.nslc), c.want) << c.slicetime << "/" << c.nslc;
}

TEST(RunTiming, ScanDurationAndAcquisitionTime) {
    // TR 2.5 times 100 frames is exactly 250 in float.
    EXPECT_EQ(scan_duration(2.5f, 100), 250.0f);
    // Position 1 of 3 in frame 4 with TR 2 s and time0 0.5 s, in single precision.
    const float want = ((1.0f / 3.0f) + 4.0f) * 2.0f + 0.5f;
    // The expected value is built with the same float operations in the same order, so exact
    // equality can be required.
    EXPECT_EQ(acqtime(1, 3, 4, 2.0f, 0.5f), want);
    EXPECT_EQ(acqtime(0, 30, 0, 2.0f, 0.0f), 0.0f);
}

TEST(RunParameters, RefusedBeforeAnyWork) {
    // The accepted and refused cases bound the slices at 1 to 64 and the frames at one or more. TR
    // must be at least 0.001 (0.0009, zero, negative and NaN are refused), and the pixel count
    // must be 1 to 32767.
    struct Case { int nslc, nframes; float TR; int npix; bool ok; } cases[] = {
        {64, 1, 0.001f, 1, true},  {1, 5000, 2.0f, 32767, true}, {65, 10, 2.0f, 64, false},
        {0, 10, 2.0f, 64, false},  {-3, 10, 2.0f, 64, false},    {10, 0, 2.0f, 64, false},
        {10, 10, 0.0f, 64, false}, {10, 10, -2.0f, 64, false},   {10, 10, 0.0009f, 64, false},
        {10, 10, NAN, 64, false},  {10, 10, 2.0f, 0, false},     {10, 10, 2.0f, 32768, false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        bool ok = true;
        try {
            check_run_parameters(c.nslc, c.nframes, c.TR, c.npix);
        } catch (const RunExit& e) {
            ok = false;
            EXPECT_EQ(report_exit(e), 1);
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.nslc << " " << c.nframes << " " << c.TR << " " << c.npix;
        // Accepted parameters print nothing, and every refusal prints a message.
        EXPECT_EQ(err.empty(), c.ok) << err;
    }
}

TEST(RunParameters, SliceLimitWithTimesFile) {
    // Passing max_slices_with_times raises the slice limit to 1024, and 1025 gives the exact
    // message checked below.
    EXPECT_NO_THROW(check_run_parameters(1024, 10, 2.0f, 4, max_slices_with_times));
    testing::internal::CaptureStderr();
    int status = 0;
    try {
        check_run_parameters(1025, 10, 2.0f, 4, max_slices_with_times);
    } catch (const RunExit& e) {
        status = report_exit(e);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Number of slices 1025 is not supported: it must be 1 to 1024\n");
    EXPECT_EQ(status, 1);
}

TEST(RecordingSections, SentinelsCountOnlyInTheirOwnSection) {
    // The first -9999 ends the triggers; after it, -9999 is an ordinary value. The first -8888
    // after that starts the pulse section, and later -8888s are values. A -8888 before the -9999
    // is a trigger value. A trailing -8888 sets has_pulse with an empty pulse section, and leading
    // plus signs are accepted.
    struct Case { std::string text; std::vector<int> trig, resp, pulse; bool has_pulse; } cases[] = {
        {"87 171 -8888 256 -9999 1 2 3", {87, 171, -8888, 256}, {1, 2, 3}, {}, false},
        {"-9999 5 -9999 6 -8888 7 -9999 -8888", {}, {5, -9999, 6}, {7, -9999, -8888}, true},
        {"1\t2\n-9999\n\n-8888", {1, 2}, {}, {}, true},
        {"+4 -9999 +5", {4}, {5}, {}, false},
    };
    for (const auto& c : cases) {
        RecordingSections s;
        std::string why;
        ASSERT_TRUE(split_recording(c.text, s, why)) << why;
        EXPECT_EQ(s.triggers, c.trig);
        EXPECT_EQ(s.resp, c.resp);
        EXPECT_EQ(s.pulse, c.pulse);
        EXPECT_EQ(s.has_pulse, c.has_pulse);
    }
}

TEST(RecordingSections, MalformedTextIsRefusedWithAReason) {
    // Byte offsets count from 0: in "1 -9999 2 abc 4", 'abc' starts at byte 10. For "2.5", the 2
    // is read as an integer and the remaining '.5' at byte 9 is the refused token. 2147483648 is
    // one above the int range.
    struct Case { std::string text, why; } cases[] = {
        {"", "no -9999"},
        {"1 2 3", "no -9999"},
        {"1 -9999 2 abc 4", "'abc' at byte 10 is not a decimal integer"},
        {"1 -9999 2.5", "'.5' at byte 9"},
        {"1 - 2 -9999", "'-' at byte 2"},
        {"1 -9999 2147483648", "out of range"},
    };
    for (const auto& c : cases) {
        RecordingSections s;
        std::string why;
        EXPECT_FALSE(split_recording(c.text, s, why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
    }
}

namespace {
// Baseline 1 with spikes of 5 at the given indices.
std::vector<int> spikes(std::size_t n, std::initializer_list<int> at) {
    // Every index in at must be below n.
    std::vector<int> x(n, 1);
    for (int i : at) x[static_cast<std::size_t>(i)] = 5;
    return x;
}
}  // namespace

TEST(PulseDetector, RefractoryGapInBothProfiles) {
    // Profile A samples every 0.01 s, so indices 70 and 130 give 0.70 and 1.30. Index 100, only 30
    // samples after the accepted 70, is dropped, while 130, 60 after it, is kept. Profile B
    // samples every 0.025 s.
    struct Case { Profile p; std::vector<int> pulse; std::vector<float> want; } cases[] = {
        // Profile A: raw scores in the first 500 samples; nothing at or before index 50.
        {profile_a, spikes(300, {30, 50, 70, 100, 130}), {0.70f, 1.30f}},
        {profile_a, spikes(300, {51}), {0.51f}},
        // Profile B: the first possible trigger is sample 21 (0.525 s).
        {profile_b, spikes(100, {20}), {}},
        {profile_b, spikes(100, {21}), {static_cast<float>(21 * 0.025)}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_pulse_peaks(c.pulse, c.p), c.want) << c.p.name;
}

TEST(PulseDetector, WindowStatisticsAfterTheFirstWindow) {
    // A regular pulse: one peak a second over a flat-ish baseline, 20 s in profile B.
    std::vector<int> x(800);
    // A peak of 900 at index 5 mod 40, once a second at 0.025 s per sample, over a baseline
    // cycling 100 to 106.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 40 == 5) ? 900 : 100 + static_cast<int>(i % 7);
    // The first window (200 samples) is scored by raw values, so the rising baseline
    // triggers too; once the window is full only the peaks stand out.
    std::vector<float> late;
    // Only beats from 6 s on are compared. The peak at index 205 (5.125 s) is excluded, and the 14
    // peaks from index 245 (6.125 s) to 765 (19.125 s) remain; the next one, 805, lies past the
    // 800 samples.
    for (float t : detect_pulse_peaks(x, profile_b))
        if (t >= 6.0f) late.push_back(t);
    ASSERT_EQ(late.size(), 14u);
    for (std::size_t k = 0; k < late.size(); ++k)
        EXPECT_EQ(late[k], static_cast<float>(static_cast<double>(40 * (k + 6) + 5) * 0.025));
}

TEST(PulseDetector, SamplesBeyondTheIntSquareRangeScoreLikeSmallOnes) {
    // A peak every 100 samples (1 s in profile A) at index 30 mod 100 over a flat baseline:
    // the window always holds five peaks, so its statistics stay put once it is full, and
    // the scores after it do not depend on the scale of the samples. Squares above 2^31
    // must not wrap. Within the first window the raw value is the score: a positive trace
    // beats at every peak after the refractory gap, a negative one only once the window
    // is full.
    auto beats_from = [](int first, int last) {
        std::vector<float> t;
        for (int i = first; i <= last; i += 100) t.push_back(static_cast<float>(i * 0.01));
        return t;
    };
    auto peaks = [](int baseline, int peak) {
        std::vector<int> x(1000, baseline);
        for (std::size_t i = 30; i < x.size(); i += 100) x[i] = peak;
        return x;
    };
    std::vector<int> dip(600, 2000000000);  // flat but for one deep dip: no beat at all
    dip[550] = -2000000000;
    // Positive traces beat at 130, 230 and on up to 930 (1.3 s to 9.3 s). The negative trace beats
    // only from 530, the first peak after the 500-sample window is full.
    struct Case { const char* what; std::vector<int> pulse; std::vector<float> want; } cases[] = {
        {"small", peaks(100, 300), beats_from(130, 930)},
        {"squares above 2^31", peaks(100000, 300000), beats_from(130, 930)},
        {"squares near 2^62", peaks(600000000, 2000000000), beats_from(130, 930)},
        {"negative, squares near 2^62", peaks(-2000000000, -600000000), beats_from(530, 930)},
        {"flat at 2e9 with one dip", dip, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_pulse_peaks(c.pulse, profile_a), c.want) << c.what;
}

TEST(TriggerCleanUp, AcceptInsertAndDrop) {
    // m is the expected interval and thr the tolerance. An interval off by exactly thr * m counts
    // as deviating: after 2, both 2.75 and 3.25 are dropped at thr 0.25. A gap spanning several
    // intervals gets beats inserted at m, a trigger too close to the previous one is dropped, and
    // a single trigger gives an empty result.
    struct Case { const char* what; std::vector<float> T; float m, thr; std::vector<float> want; } cases[] = {
        {"one trigger", {5}, 0, 0.35f, {}},
        {"regular", {0, 1, 2, 3}, 1, 0.35f, {0, 1, 2, 3}},
        {"exactly -tol dropped", {0, 1, 2, 2.75f, 3}, 1, 0.25f, {0, 1, 2, 3}},
        {"exactly +tol dropped, then a beat", {0, 1, 2, 3.25f, 4}, 1, 0.25f, {0, 1, 2, 3, 4}},
        {"2.5 intervals: two beats, trigger dropped", {0, 1, 2, 4.5f, 5.5f}, 1, 0.35f, {0, 1, 2, 3, 4, 5}},
        {"all deviating: all but the last", {0, 2, 4, 6}, 1, 0.35f, {0, 2, 4}},
        {"leading stretch taken over", {0, 3, 3.5f, 4.5f}, 1, 0.35f, {0, 3, 3.5f, 4.5f}},
        {"extra trigger dropped", {0, 1, 1.2f, 2, 3}, 1, 0.35f, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<float> out;
        std::string why;
        ASSERT_TRUE(clean_triggers(c.T, c.m, c.thr, out, why)) << c.what;
        EXPECT_EQ(out, c.want) << c.what;
    }
}

TEST(TriggerCleanUp, BeatThatCannotMoveForwardIsRefused) {
    const float big = 16777216.0f;  // 2^24: adding 0.25 rounds back to it
    std::vector<float> out;
    std::string why;
    // Beats after 2^24 cannot advance by 0.25 in float, so clean_triggers returns false with a
    // reason.
    EXPECT_FALSE(clean_triggers({big, big, big + 84}, 0.25f, 1.35f, out, why));
    EXPECT_NE(why.find("does not move forward"), std::string::npos);
}

TEST(AverageHeartRate, TruncatedOrUnknown) {
    // The rate is 60 over the mean interval, truncated, with the mean taken as (last - first) /
    // count. For example, 1.7 / 2 = 0.85 s gives 70.6, printed as 70. Fewer than two times, a zero
    // or negative span, or a span of 1e-30 s gives unknown.
    struct Case { std::vector<float> strig; std::string want; } cases[] = {
        {{0.0f, 1.7f}, "average HR = 70 beats/min\n"},  // mean interval 0.85 s
        {{1.0f, 2.0f, 3.0f, 4.0f}, "average HR = 80 beats/min\n"},  // (4-1)/4 = 0.75 s
        {{}, "average HR = unknown\n"},
        {{3.0f}, "average HR = unknown\n"},
        {{2.0f, 2.0f}, "average HR = unknown\n"},
        {{5.0f, 1.0f}, "average HR = unknown\n"},
        {{0.0f, 1e-30f}, "average HR = unknown\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(average_hr_line(c.strig), c.want);
}

namespace {

struct PhysRun {
    int status = 0;
    std::string out, err;
    Recording rec;
};

// rec stays default-constructed when readphys throws, and the status is then whatever report_exit
// returns.
PhysRun run_readphys(const std::string& path, float Tscan, const Profile& p, const ToolPhysio& tool) {
    PhysRun r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        r.rec = readphys(path, Tscan, p, tool, system_files());
    } catch (const RunExit& e) {
        r.status = report_exit(e);
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// n copies of v, 20 per line, used to build respiration or pulse sections of a set length.
std::string ints(std::size_t n, int v) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += std::to_string(v) + (i % 20 == 19 ? "\n" : " ");
    return s;
}

}  // namespace

TEST(ReadPhys, ScanStartFromTheRespirationLength) {
    TempDir dir;
    // Mean stored interval (4.4 - 1) / 5 = 0.68 s: 88 beats/min.
    const std::string trig = "100 185 270 355 440 -9999\n";
    // The expected time0 values fit 0.04 s per respiration sample against Tscan 300 s. 7500
    // samples give exactly 0, 7600 give 4.000, and 7499 give -0.040, which both tools refuse with
    // their own wording.
    struct Case { std::size_t nresp; const ToolPhysio& tool; int status; std::string last_line; } cases[] = {
        {7500, regression_physio, 0, "time0 = 0.000\n"},
        {7600, phase_physio, 0, "time0 = 4.000\n"},
        {7499, regression_physio, 1, "Eeek!: not enough data- time0 = -0.040\n"},
        {7499, phase_physio, 1, "Eeek! Not enough data- time0 = -0.040\n"},
    };
    for (const auto& c : cases) {
        testing_support::write_file(dir / "phys", trig + ints(c.nresp, 3));
        PhysRun r = run_readphys(dir / "phys", 300.0f, profile_a, c.tool);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "Using PPG Trigs\naverage HR = 88 beats/min\n" + c.last_line);
        if (c.status == 0) {
            // Stored triggers are in hundredths of a second, so 100 becomes 1.0 and 185 becomes
            // 1.85.
            EXPECT_EQ(r.rec.trig, (std::vector<float>{1.0f, 1.85f, 2.7f, 3.55f, 4.4f}));
        }
    }
}

TEST(ReadPhys, PulseWaveformWinsOverStoredTriggers) {
    TempDir dir;
    std::string pulse;
    // 1200 pulse samples at 0.025 s span 30 s, with a peak every 40 samples, so 30 beats are
    // expected.
    for (int i = 0; i < 1200; ++i) pulse += (i % 40 == 25 ? "900 " : "100 ");
    testing_support::write_file(dir / "phys", "-9999 " + ints(1200, 7) + " -8888 " + pulse);
    PhysRun r = run_readphys(dir / "phys", 30.0f, profile_b, phase_physio);
    EXPECT_EQ(r.status, 0) << r.err;
    // With no stored triggers the heart rate is unknown, and the beats come from the pulse
    // waveform.
    EXPECT_EQ(r.out, "Using PPG waveform\naverage HR = unknown\ntime0 = 0.000\n");
    EXPECT_EQ(r.rec.trig.size(), 30u);
    EXPECT_TRUE(r.rec.from_pulse);
}

TEST(ReadPhys, RefusalsNameTheFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    // Open failures print the path to stdout and only the system error text to stderr. Parse and
    // content refusals name the file in stderr.
    struct Case { std::string name, text, out, err; } cases[] = {
        {"missing", "", "error opening phys file= ", "U Turkey...: No such file or directory\n"},
        {"folder", "", "error opening phys file= ", "U Turkey...: Is a directory\n"},
        {"empty", "-", "", "no -9999"},
        {"nosentinel", "1 2 3", "", "no -9999"},
        {"word", "1 -9999 x", "", "'x' at byte 8"},
        {"onlysentinels", "-9999 -8888", "Using PPG waveform\n", "Eeek"},
        {"fewtrig", "150 -9999 " + ints(300, 1), "Using PPG Trigs\naverage HR = unknown\ntime0 = 0.000\n",
         "0 cardiac trigger(s) found"},
        {"emptypulse", "100 200 300 -9999 " + ints(300, 1) + " -8888",
         "Using PPG waveform\naverage HR = 90 beats/min\ntime0 = 0.000\n", "0 cardiac trigger(s)"},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        // missing and folder are not written, and the text "-" writes an empty file.
        if (c.name != "missing" && c.name != "folder") testing_support::write_file(path, c.text == "-" ? "" : c.text);
        PhysRun r = run_readphys(path, 12.0f, profile_a, regression_physio);
        EXPECT_EQ(r.status, 1) << c.name;
        if (c.name == "onlysentinels") {
            // With only markers the respiration section is empty, so time0 is -Tscan (-12.000) and
            // the run is refused.
            EXPECT_NE(r.out.find("Eeek!: not enough data- time0 = -12.000"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ": " << r.out;
        if (c.name == "missing" || c.name == "folder") {
            EXPECT_EQ(r.out, "error opening phys file= " + path + "\n");
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_NE(r.err.find(path), std::string::npos) << c.name << ": " << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

TEST(ReadPhys, RepeatedTriggerSurvivingTheWideToleranceIsRefused) {
    TempDir dir;
    // The phase tool's 1.35 tolerance accepts a repeated trigger: a zero-length beat.
    testing_support::write_file(dir / "phys", "100 200 200 300 400 -9999 " + ints(300, 1));
    // The repeated 200 passes clean-up, so the run is refused with "not strictly ascending".
    PhysRun r = run_readphys(dir / "phys", 12.0f, profile_a, phase_physio);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not strictly ascending"), std::string::npos) << r.err;
}

TEST(SliceTimesFile, DecimalSpellingsAndAnyWhiteSpace) {
    // Signs, exponents, bare leading or trailing points, -0, underflow, and any mix of space, tab,
    // CR, LF, VT and FF are accepted. Empty or whitespace-only text gives no times.
    struct Case { std::string text; std::vector<double> want; } cases[] = {
        {"0 0.5 1", {0.0, 0.5, 1.0}},
        {"+0 4e-1 .16e1 1.E0 -0 2.", {0.0, 0.4, 1.6, 1.0, -0.0, 2.0}},
        {"0\r\n0.25\r\n\r\n0.5\r\n", {0.0, 0.25, 0.5}},
        {"\n\n\t 0.1\t\t0.2\v0.3\f \n", {0.1, 0.2, 0.3}},
        {"1e-400", {0.0}},  // underflow is still a finite decimal number
        {"", {}},
        {" \n\r\n", {}},
    };
    for (const auto& c : cases) {
        std::vector<double> got;
        std::string why;
        ASSERT_TRUE(split_slice_times(c.text, got, why)) << c.text << ": " << why;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(SliceTimesFile, TokensThatAreNoFiniteDecimalNumber) {
    // Refused: non-finite spellings, hex floats, attached units or commas, overflow in either
    // sign, incomplete exponents, lone signs or points, doubled signs, and separators other than
    // white space. An embedded NUL makes the token starting at byte 0 fail.
    struct Case { std::string text, why; } cases[] = {
        {"0 nan", "'nan' at byte 2 is not a finite decimal number"},
        {"inf", "'inf'"},
        {"-Infinity", "'-Infinity'"},
        {"0x1p-1", "'0x1p-1'"},
        {"0.5s", "'0.5s'"},
        {"0,5", "'0,5'"},
        {"1e999", "'1e999'"},
        {"-1e400", "'-1e400'"},
        {"1e", "'1e'"},
        {"1e+", "'1e+'"},
        {".", "'.'"},
        {"+", "'+'"},
        {"--1", "'--1'"},
        {"0.1;0.2", "'0.1;0.2'"},
        {std::string("0.1\0" "5", 5), "at byte 0"},
    };
    for (const auto& c : cases) {
        std::vector<double> got;
        std::string why;
        EXPECT_FALSE(split_slice_times(c.text, got, why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

// Times written in double as isl * TR / nslc from the decimal TR give the fractions the
// acquisition order gives, so a file can stand in for -t 1 to the last bit.
TEST(SliceTimesFile, SequentialTimesGiveTheOrderFractions) {
    for (const char* TR_word : {"2.0", "0.72", "2.5", "1.37"}) {
        // TR comes from a decimal word, as a times file would spell it.
        const double TR = std::strtod(TR_word, nullptr);
        for (int nslc : {1, 3, 7, 33, 64, 70, 1024}) {
            std::vector<double> times;
            for (int isl = 0; isl < nslc; ++isl) {
                char word[40];
                // %.17g writes the double so that strtod reads back the same value.
                std::snprintf(word, sizeof word, "%.17g", isl * TR / nslc);
                times.push_back(std::strtod(word, nullptr));
            }
            // Every fraction must equal isl / nslc in float exactly, for every TR and slice count
            // tried.
            const std::vector<float> frac = slice_fractions(times, TR, nslc, "times");
            ASSERT_EQ(frac.size(), static_cast<std::size_t>(nslc));
            for (int isl = 0; isl < nslc; ++isl)
                ASSERT_EQ(frac[static_cast<std::size_t>(isl)], static_cast<float>(isl) / static_cast<float>(nslc))
                    << TR_word << " " << nslc << " " << isl;
        }
    }
    // One rounding, of the double quotient: 0.1 / 0.72 in float arithmetic, or over the
    // stored float TR, is a different float.
    EXPECT_EQ(slice_fractions({0.1}, 0.72, 1, "t")[0], static_cast<float>(0.1 / 0.72));
    EXPECT_NE(slice_fractions({0.1}, 0.72, 1, "t")[0], 0.1f / 0.72f);
    // A fraction of 0.25 given directly must match position 1 of 4 in acqtime.
    EXPECT_EQ(acqtime_at(0.25f, 3, 2.0f, 0.5f), acqtime(1, 4, 3, 2.0f, 0.5f));
}

TEST(SliceTimesFile, CountAndRangeRefusals) {
    // A count that differs in either direction, or a time outside [0, TR), is refused. Messages
    // number slices from 1, and stderr must begin with the file name.
    struct Case { std::vector<double> times; double TR; int nslc; std::string message; } cases[] = {
        {{0.0, 0.5}, 2.0, 3, "it holds 2 time(s), the run has 3 slice(s)"},
        {{0.0, 0.5, 1.0, 1.5}, 2.0, 3, "it holds 4 time(s)"},
        {{}, 2.0, 1, "it holds 0 time(s)"},
        {{0.0, -0.001}, 2.0, 2, "the time of slice 2, -0.001 s, must be at least 0 s and below the time per frame, 2 s"},
        {{0.72}, 0.72, 1, "the time of slice 1, 0.72 s"},
        {{2.5}, 2.0, 1, "the time of slice 1, 2.5 s"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        int status = 0;
        try {
            slice_fractions(c.times, c.TR, c.nslc, "DIR/times");
        } catch (const RunExit& e) {
            status = report_exit(e);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1) << c.message;
        EXPECT_EQ(err.rfind("Can't use slice times file DIR/times: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The largest double below TR is inside; -0 is 0.
    const double below = std::nextafter(0.72, 0.0);
    // -0 passes the lower bound, and the largest double below 0.72 passes the upper bound.
    EXPECT_EQ(slice_fractions({-0.0, below}, 0.72, 2, "t").size(), 2u);
}
