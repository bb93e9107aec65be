// The steps of the conversion, each on its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "physconv.h"
#include "run.h"
#include "stream.h"
#include "support.h"

using namespace fmri::physconv;
using testing_support::TempDir;

namespace {

const double na = std::numeric_limits<double>::quiet_NaN();  // an n/a in the table

// The refusal's message, or "" when the call went through.
template <class F>
std::string refusal_of(F&& f) {
    try {
        f();
    } catch (const fmri::RunExit& e) {
        std::string text;
        for (const auto& line : e.lines) text += line.text;
        return text.empty() ? "(no message)" : text;
    }
    return "";
}

template <class F>
testing::AssertionResult refused(F&& f, const std::string& part) {
    const std::string why = refusal_of(f);
    if (why.empty()) return testing::AssertionFailure() << "not refused";
    if (why.find(part) == std::string::npos) return testing::AssertionFailure() << "refused with: " << why;
    return testing::AssertionSuccess();
}

}  // namespace

TEST(Sidecar, ReadsTheThreeFields) {
    const Sidecar s = parse_sidecar(R"({"SamplingFrequency": 496.5, "StartTime": -12.25,
        "Columns": ["cardiac", "respiratory", "trigger"], "Manufacturer": "x"})", "s.json");
    EXPECT_EQ(s.fs, 496.5);
    EXPECT_EQ(s.start, -12.25);
    EXPECT_EQ(s.columns, (std::vector<std::string>{"cardiac", "respiratory", "trigger"}));
}

TEST(Sidecar, RefusesWhatCannotBeUsed) {
    const std::string cols = R"("Columns": ["cardiac"])";
    struct Case {
        std::string json, why;
    } cases[] = {
        {"{", "s.json: not valid JSON"},
        {"[1, 2]", "not a JSON object"},
        // Printing a value this deep in the message would recurse 100000 deep.
        {R"({"SamplingFrequency": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "s.json: nested more than 64 deep"},
        {std::string(65, '[') + std::string(65, ']'), "nested more than 64 deep"},
        {R"({"StartTime": 0, )" + cols + "}", "the field SamplingFrequency is missing"},
        {R"({"SamplingFrequency": "500", "StartTime": 0, )" + cols + "}", "SamplingFrequency is not a number: \"500\""},
        {R"({"SamplingFrequency": 0, "StartTime": 0, )" + cols + "}", "SamplingFrequency 0 is not positive"},
        {R"({"SamplingFrequency": -50, "StartTime": 0, )" + cols + "}", "SamplingFrequency -50 is not positive"},
        {R"({"SamplingFrequency": 50, )" + cols + "}", "the field StartTime is missing"},
        {R"({"SamplingFrequency": 50, "StartTime": null, )" + cols + "}", "StartTime is not a number"},
        // A grid reaching back to a start days away would be allocated before the table is read.
        {R"({"SamplingFrequency": 50, "StartTime": -86400.5, )" + cols + "}",
         "s.json: StartTime -86400.5 s is more than a day (86400 s) from the first volume"},
        {R"({"SamplingFrequency": 50, "StartTime": 86401, )" + cols + "}", "StartTime 86401 s is more than a day"},
        {R"({"SamplingFrequency": 50, "StartTime": -1e12, )" + cols + "}", "StartTime -1e+12 s is more than a day"},
        {R"({"SamplingFrequency": 50, "StartTime": 0})", "the field Columns is missing"},
        {R"({"SamplingFrequency": 50, "StartTime": 0, "Columns": "cardiac"})", "Columns is not a list"},
        {R"({"SamplingFrequency": 50, "StartTime": 0, "Columns": ["cardiac", 2]})", "Columns is not a list"},
        {R"({"SamplingFrequency": 50, "StartTime": 0, "Columns": []})", "Columns is not a list"},
    };
    for (const auto& c : cases) EXPECT_TRUE(refused([&] { parse_sidecar(c.json, "s.json"); }, c.why)) << c.json;
}

TEST(Sidecar, StartTimeUpToADayEitherWay) {
    for (const char* start : {"-86400", "86400", "-0.25"}) {
        const std::string json =
            std::string(R"({"SamplingFrequency": 50, "Columns": ["cardiac"], "StartTime": )") + start + "}";
        EXPECT_EQ(parse_sidecar(json, "s.json").start, std::stod(start));
    }
}

TEST(Sidecar, IsFoundBesideTheTableAndNamesItsColumns) {
    EXPECT_EQ(sidecar_path_for("d/sub-01_recording-resp_physio.tsv.gz"), "d/sub-01_recording-resp_physio.json");
    EXPECT_EQ(sidecar_path_for("sub-01_physio.tsv"), "sub-01_physio.json");
    EXPECT_TRUE(refused([&] { sidecar_path_for("physio.txt"); }, "does not end in .tsv or .tsv.gz"));

    const Sidecar s{100, 0, {"trigger", "cardiac", "respiratory"}};
    EXPECT_EQ(column_index(s, "respiratory", "s.json"), 2u);
    EXPECT_TRUE(refused([&] { column_index(s, "ppg", "s.json"); }, "s.json: no column named 'ppg' (its columns: trigger, cardiac, respiratory)"));
}

TEST(Table, TakesTheWantedColumnsInTheirOrder) {
    // Line ends of either kind, a last line without one; columns not asked for are not read.
    const auto v = parse_tsv("1\t2.5\tx\r\n-4\tn/a\ty\n+7\t1e2\t\n", 3, {1, 0}, "t.tsv");
    ASSERT_EQ(v.size(), 2u);
    ASSERT_EQ(v[0].size(), 3u);
    EXPECT_EQ(v[0][0], 2.5);
    EXPECT_TRUE(std::isnan(v[0][1]));
    EXPECT_EQ(v[0][2], 100.0);
    EXPECT_EQ(v[1], (std::vector<double>{1, -4, 7}));
    EXPECT_EQ(parse_tsv("3\t4", 2, {1}, "t.tsv")[0], std::vector<double>{4});
}

TEST(Table, RefusesMalformedLinesAndValues) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "t.tsv: no samples"},
        {"1\t2\t3\n1\t2\n", "t.tsv, line 2: 2 value(s), but the sidecar names 3 column(s)"},
        {"1\t2\t3\n\n", "line 2: 1 value(s)"},
        {"1\t2\t3\t4\n", "line 1: 4 value(s)"},
        {"1\tabc\t3\n", "t.tsv, line 1, column 2: 'abc' is not a number"},
        {"1\t\t3\n", "column 2: '' is not a number"},
        {"1\tnan\t3\n", "'nan' is not a number"},
        {"1\tinf\t3\n", "'inf' is not a number"},
        {"1\t0x10\t3\n", "'0x10' is not a number"},
        {"1\t2 \t3\n", "'2 ' is not a number"},
        {"1\tNA\t3\n", "'NA' is not a number"},
    };
    for (const auto& c : cases) EXPECT_TRUE(refused([&] { parse_tsv(c.text, 3, {0, 1}, "t.tsv"); }, c.why)) << c.text;
}

// A line is refused once it is longer than 64 KiB, as it grows: a small compressed file
// can hold one line of hundreds of megabytes (or as many tabs), never to be held whole.
TEST(Table, RefusesALineLongerThan64KiBBeforeItEnds) {
    const std::string piece(4096, '1');
    std::size_t fed = 0;
    const std::string why = refusal_of([&] {
        TableReader table(3, {0}, "t.tsv", [](const double*) {});
        table.feed("1\t2\t3\n");
        while (fed < (1 << 20)) {
            table.feed(piece);
            fed += piece.size();
        }
    });
    EXPECT_EQ(why, "t.tsv, line 2: longer than 65536 bytes, which no line of the table is\n");
    EXPECT_LE(fed, std::size_t{65536} + piece.size());
    // Up to that length, the line is one like any other.
    const std::string longest = std::string(65536 - 4, '1') + "\t2\t3";
    EXPECT_EQ(parse_tsv(longest + "\n", 3, {1}, "t.tsv")[0], std::vector<double>{2});
    EXPECT_TRUE(refused([&] { parse_tsv(longest + "3\n", 3, {1}, "t.tsv"); }, "t.tsv, line 1: longer than 65536"));
    EXPECT_TRUE(refused([&] { parse_tsv(std::string(70000, '\t'), 3, {1}, "t.tsv"); }, "line 1: longer than 65536"));
}

TEST(Gaps, ShortRunsAreInterpolatedLongOnesRefused) {
    // At 4 Hz one second is four samples.
    struct Case {
        std::vector<double> in, out;
        std::int64_t runs, samples;
    } cases[] = {
        {{1, na, na, 4}, {1, 2, 3, 4}, 1, 2},
        {{na, na, 3, 5}, {3, 3, 3, 5}, 1, 2},
        {{1, 2, na}, {1, 2, 2}, 1, 1},
        {{0, na, 2, na, na, na, na, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 2, 5},
        {{5, 6}, {5, 6}, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<double> x = c.in;
        const GapReport r = fill_gaps(x, 4.0, "c");
        EXPECT_EQ(x, c.out);
        EXPECT_EQ(r.runs, c.runs);
        EXPECT_EQ(r.samples, c.samples);
    }
    std::vector<double> five{0, na, na, na, na, na, 6};
    EXPECT_TRUE(refused([&] { fill_gaps(five, 4.0, "t.tsv, column cardiac"); }, "t.tsv, column cardiac: 5 n/a values in a row from sample 2 (1.250 s)"));
    std::vector<double> none{na, na};
    EXPECT_TRUE(refused([&] { fill_gaps(none, 4.0, "c"); }, "c: no value, only n/a"));
}

TEST(Resample, PassesTheBandAtAnyOffsetAndStopsWhatWouldFoldBack) {
    // A tone sampled at fs_in for 30 s from -20 s, read back at t0 + j * dt. Tones in the pass
    // band come out at the right times; tones above the output's Nyquist frequency vanish.
    struct Case {
        double fs_in, dt, freq, t0;
        bool passed;
    } cases[] = {
        {500, 0.01, 10, -19.9963, true},    // cardiac, profile A
        {500, 0.04, 2, -19.9871, true},     // respiration, profile A
        {500, 0.025, 7, -19.981, true},     // profile B
        {50, 0.01, 18, -19.9937, true},     // a slower recording: interpolated
        {100, 0.01, 30, -19.997, true},     // the same rate, shifted by 0.3 sample
        {500, 0.01, 50.5, -19.9963, false},  // just above the output's Nyquist frequency
        {500, 0.01, 73, -19.9963, false},
        {500, 0.04, 13, -19.9871, false},
        {1000, 0.025, 21, -19.981, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fs_in << " Hz to " << 1 / c.dt << " Hz, tone " << c.freq << " Hz");
        const double start = -20;
        std::vector<double> x(static_cast<std::size_t>(30 * c.fs_in));
        const double w = 2 * std::numbers::pi * c.freq;
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(w * (start + static_cast<double>(i) / c.fs_in) + 0.4);
        const auto n = static_cast<std::size_t>(29 / c.dt);
        const std::vector<double> y = resample(x, c.fs_in, start, c.t0, c.dt, n);
        double worst = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const double t = c.t0 + static_cast<double>(j) * c.dt;
            if (t < start + 3 || t > start + 27) continue;  // the kernel's reach at either end
            const double expected = c.passed ? std::sin(w * t + 0.4) : 0.0;
            worst = std::max(worst, std::fabs(y[j] - expected));
        }
        EXPECT_LT(worst, c.passed ? 1e-3 : 1e-4);
    }
}

TEST(Resample, HoldsTheValuesAtEitherEnd) {
    // A step long before the end: outputs past the last sample keep its level, outputs
    // before the first keep the first level, and a constant stays exact up to the ends.
    std::vector<double> x(1000, -3.0);
    std::fill(x.begin() + 500, x.end(), 7.0);
    const std::vector<double> y = resample(x, 100, 0, -0.5, 0.04, 300);  // -0.5 s to 11.46 s; data ends at 9.99 s
    for (std::size_t j = 0; j < 300; ++j) {
        const double t = -0.5 + 0.04 * static_cast<double>(j);
        if (t < 3) {
            EXPECT_NEAR(y[j], -3.0, 1e-9) << t;
        } else if (t > 7) {
            EXPECT_NEAR(y[j], 7.0, 1e-9) << t;
        }
    }
}

// A respiration-only recording may give any positive rate: its positions in samples then
// run far beyond any 64-bit index, and each value is still the channel's, not a NaN.
TEST(Resample, AnyPositiveRateGivesFiniteValues) {
    const std::vector<double> x(1000, 4.5);
    for (double fs : {1e-300, 1e7, 1e19, 1e300, 1.7e308}) {
        SCOPED_TRACE(fs);
        const std::vector<double> y = resample(x, fs, -86400, -86400, 0.04, 50);
        ASSERT_EQ(y.size(), 50u);
        for (double v : y) EXPECT_NEAR(v, 4.5, 1e-9);
    }
}

TEST(Samples, MedianAtZeroLargestMagnitude2047) {
    struct Case {
        std::vector<double> in;
        std::vector<int> out;
    } cases[] = {
        {{1, 2, 3, 10}, {-409, -136, 136, 2047}},  // median 2.5 between the middle two
        {{-10, 0, 1}, {-2047, 0, 205}},             // the largest magnitude may be below
        {{4, 4, 4}, {0, 0, 0}},                      // flat: nothing to scale
        {{4, 4 + 1e-14, 4 - 2e-14}, {0, 0, 0}},      // flat but for rounding
        {{0.5, 1e6, 0.5, 0.25, 0.5}, {0, 2047, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(to_samples(c.in), c.out);
}

TEST(Samples, SkewTellsWhichWayTheRPeaksPoint) {
    // An ECG-like trace: a narrow tall R wave each second over a broad low T wave.
    std::vector<double> up(2000);
    for (std::size_t i = 0; i < up.size(); ++i) {
        const double u = static_cast<double>(i % 200) / 200.0;
        up[i] = 10 * std::exp(-0.5 * std::pow((u - 0.3) / 0.01, 2)) + 1.5 * std::exp(-0.5 * std::pow((u - 0.6) / 0.06, 2));
    }
    std::vector<double> down = up;
    for (double& v : down) v = 3 - v;
    EXPECT_GT(skewness(up), 1.0);
    EXPECT_LT(skewness(down), -1.0);
    EXPECT_EQ(skewness(std::vector<double>(5, 2.0)), 0.0);
}

TEST(Grid, EndsAtTheScanEndAndStartsAtOrBeforeTheFirstVolume) {
    struct Case {
        const fmri::Profile& p;
        int nframes;
        float TR;
        double start;
        std::int64_t nresp, ncard;
        double origin;
    } cases[] = {
        {fmri::profile_a, 100, 2.0f, -10.0, 5250, 21000, -10.0},
        {fmri::profile_a, 100, 2.0f, -10.03, 5250, 21000, -10.0},  // the part sample before is left out
        {fmri::profile_b, 100, 2.0f, -10.0, 8400, 8400, -10.0},
        {fmri::profile_a, 100, 2.0f, 0.0, 5000, 20000, 0.0},
        // A lead under one sample with E not a whole number of samples: one sample more,
        // so that the tools' time0 is not negative.
        {fmri::profile_a, 1, 200.02f, -0.01, 5001, 20004, 200.02f - 200.04},
        // 216.08 s over 0.04 s comes out a hair below 5402 in binary.
        {fmri::profile_a, 100, 2.0f, -16.08, 5402, 21608, -16.08},
        {fmri::profile_b, 100, 2.0f, -0.1, 8004, 8004, -0.1},
        // E is the single-precision product 7.7000002861 s.
        {fmri::profile_a, 7, 1.1f, -0.5, 205, 820, 7.700000286102295 - 8.2},
    };
    for (const auto& c : cases) {
        const double E = scan_end(c.nframes, c.TR);
        const Grid g = make_grid(E, c.start, c.p);
        SCOPED_TRACE(testing::Message() << c.p.name << " E=" << E << " start=" << c.start);
        EXPECT_EQ(g.nresp, c.nresp);
        EXPECT_EQ(g.ncard, c.ncard);
        EXPECT_NEAR(g.origin, c.origin, 1e-6);
        // The correction tools' time0, formed as they form it, is the lead and never negative.
        const float time0 = static_cast<float>(static_cast<double>(g.nresp) * c.p.Tresp - E);
        EXPECT_GE(time0, 0.0f);
        EXPECT_NEAR(time0, -g.origin, 1e-5);
    }
    EXPECT_EQ(scan_end(150, 2.1f), static_cast<double>(2.1f * 150.0f));
}

TEST(Coverage, ExtendsByAtMostOneTrOtherwiseRefuses) {
    const double E = 200, TR = 2;
    auto channel = [](double start, double seconds) {
        return Channel{"p.tsv", static_cast<std::int64_t>(seconds * 100), 100, start};
    };
    EXPECT_EQ(check_coverage(channel(-10, 215), E, TR), 0.0);
    EXPECT_EQ(check_coverage(channel(-10, 210), E, TR), 0.0);
    EXPECT_NEAR(check_coverage(channel(-10, 209.5), E, TR), 0.5, 1e-9);
    EXPECT_NEAR(check_coverage(channel(-10, 208), E, TR), 2.0, 1e-9);
    EXPECT_TRUE(refused([&] { check_coverage(channel(-10, 207.5), E, TR); }, "p.tsv ends at 197.500 s, before the scan end at 200.000 s: more than one TR (2 s) short"));
    EXPECT_TRUE(refused([&] { check_coverage(channel(0.25, 300), E, TR); }, "p.tsv starts 0.250 s after the first volume"));
}

TEST(Output, TheThreeSectionsReplaceTheFileOnlyWhenComplete) {
    const std::vector<int> card{2047, -2047};
    EXPECT_EQ(format_recording({12, 95}, {-3, 0, 7}, &card), "12\n95\n-9999\n-3\n0\n7\n-8888\n2047\n-2047\n");
    // Without a waveform the respiration runs to the end, and the tools take the beats.
    EXPECT_EQ(format_recording({12, 95}, {-3, 0, 7}, nullptr), "12\n95\n-9999\n-3\n0\n7\n");
    EXPECT_EQ(format_waveform(card), "2047\n-2047\n");

    TempDir d;
    const std::string out = d / "rec.phys";
    testing_support::write_file(out, "old");
    fmri::FileSystem& fs = fmri::system_files();
    write_outputs(fs, {{out, "new text\n"}});
    EXPECT_EQ(testing_support::read_file(out), "new text\n");

    // Failures name the file and leave nothing behind, the old file included untouched.
    std::filesystem::create_directory(d / "folder");
    EXPECT_TRUE(refused([&] { write_outputs(fs, {{d / "folder", "x"}}); }, (d / "folder") + ": Is a directory"));
    EXPECT_TRUE(refused([&] { write_outputs(fs, {{d / "missing/rec.phys", "x"}}); }, "No such file or directory"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "rec.phys"}));
    EXPECT_TRUE(std::filesystem::is_empty(d / "folder"));
}

TEST(Table, EveryCompressedTableIsCheckedToItsEnd) {
    TempDir d;
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + "\t" + std::to_string(-i) + "\n";
    auto gz = [&](const std::string& name, const std::string& content) {
        gzFile f = gzopen((d / name).c_str(), "wb");
        gzwrite(f, content.data(), static_cast<unsigned>(content.size()));
        gzclose(f);
        return testing_support::read_file(d / name);
    };
    const std::string whole = gz("whole.tsv.gz", text);
    const std::string first = gz("first.gz", text.substr(0, 1000)), rest = gz("rest.gz", text.substr(1000));
    struct Case {
        const char* name;
        std::string bytes;
        std::string why;  // empty: read as `text`
    } cases[] = {
        {"plain", text, ""},
        {"compressed", whole, ""},
        {"two members, as concatenated gzip files are", first + rest, ""},
        {"without its length and CRC", whole.substr(0, whole.size() - 8), "the compressed data end early"},
        {"cut mid-stream", whole.substr(0, whole.size() / 2), "the compressed data end early"},
        {"a damaged byte", [&] { auto b = whole; b[b.size() / 2] ^= 0x55; return b; }(), "damaged compressed data"},
        {"something after the end", whole + "garbage", "something other than compressed data follows its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::write_file(d / "t.tsv.gz", c.bytes);
        if (c.why.empty())
            EXPECT_TRUE(read_maybe_gzip(fmri::system_files(), d / "t.tsv.gz", 1 << 30) == text);
        else
            EXPECT_TRUE(refused([&] { read_maybe_gzip(fmri::system_files(), d / "t.tsv.gz", 1 << 30); }, c.why));
    }
    // Neither a FIFO (nobody may ever write to it) nor a file beyond the bound is read.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(refused([&] { read_maybe_gzip(fmri::system_files(), d / "fifo", 1 << 30); }, "fifo: not a regular file"));
    EXPECT_TRUE(refused([&] { read_maybe_gzip(fmri::system_files(), d / "whole.tsv.gz", 1000); }, "larger than 1000 bytes"));
    EXPECT_TRUE(refused([&] { read_maybe_gzip(fmri::system_files(), d / "first.gz", 999); }, "larger than 999 bytes"));
}

TEST(Resample, InPiecesGivesTheSameValuesHoldingOnlyTheKernelsReach) {
    // A noisy trace at 5 kHz, two minutes, to the cardiac grid of profile A and to the
    // respiration grid of B, starting before and ending after the samples.
    std::vector<double> x(600000);
    std::uint32_t seed = 12345;
    for (double& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<double>(seed >> 8) / (1 << 24) - 0.5;
    }
    struct Case {
        double dt, t0;
        std::size_t n;
    } cases[] = {{0.01, -10.0037, 13000}, {0.025, -0.5, 4900}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dt);
        const std::vector<double> whole = resample(x, 5000, -10, c.t0, c.dt, c.n);
        Resampler r(5000, -10, c.t0, c.dt, c.n);
        std::size_t at = 0, most = 0;
        for (std::size_t piece = 1; at < x.size(); piece = piece * 7 % 9973 + 1) {
            const std::size_t k = std::min(piece, x.size() - at);
            r.push(x.data() + at, k);
            at += k;
            most = std::max(most, r.held());
        }
        EXPECT_TRUE(r.finish() == whole);  // bit for bit
        // The kernel reaches about 36 periods of the slower rate each way: under 40000
        // samples of the 600000 are ever held.
        EXPECT_LT(most, 40000u);
    }
}
