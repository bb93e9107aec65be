// The recording's quality figures on small constructed beat lists and breathing traces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quality.h"
#include "support.h"

using namespace fmri::physconv;

namespace {

// Beats every `interval` s on the profile-A grid (cardiac samples of 0.01 s) from 1 s on.
std::vector<std::int64_t> regular(double interval, double seconds) {
    std::vector<std::int64_t> b;
    for (double t = 1; t < seconds; t += interval) b.push_back(std::llround(t / 0.01));
    return b;
}

std::vector<int> breathing(double seconds, double hz, double Tresp = 0.04) {
    std::vector<int> r;
    for (double t = 0; t < seconds; t += Tresp) r.push_back(static_cast<int>(std::lround(1000 * std::sin(2 * std::numbers::pi * hz * t))));
    return r;
}

}  // namespace

TEST(Quality, ImplausibleIntervalsAreOutOfRangeOrOffTheirNeighbours) {
    struct Case {
        const char* name;
        std::vector<double> intervals;
        std::vector<bool> expected;
    } cases[] = {
        {"steady", {0.8, 0.82, 0.79, 0.81, 0.8}, {false, false, false, false, false}},
        {"a missed beat doubles one", {0.8, 0.8, 0.8, 1.6, 0.8, 0.8, 0.8}, {false, false, false, true, false, false, false}},
        {"an extra beat splits one", {0.8, 0.8, 0.4, 0.4, 0.8, 0.8, 0.8}, {false, false, true, true, false, false, false}},
        {"too fast and too slow", {0.25, 2.2}, {true, true}},
        {"220 and 30 beats/min are a heart's", {0.273, 0.273, 0.273, 0.273}, {false, false, false, false}},
        {"30 beats/min", {2.0, 2.0, 2.0}, {false, false, false}},
        {"24 % off is still a heart's", {1.0, 1.0, 1.0, 1.24, 1.0, 1.0}, {false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(implausible(c.intervals), c.expected);
    }
}

TEST(Quality, RespirationFlatWhereTheSensorLetGo) {
    std::vector<int> r = breathing(120, 0.25);
    EXPECT_EQ(respiration_flat_share(r, 0.04, 0, 120), 0.0);
    // A slow breath of 10 s is still breathing.
    EXPECT_EQ(respiration_flat_share(breathing(120, 0.1), 0.04, 0, 120), 0.0);
    // 30 s held at one value from 60 s: a quarter of the scan, give or take a window.
    for (std::size_t i = 1500; i < 2250; ++i) r[i] = 17;
    EXPECT_NEAR(respiration_flat_share(r, 0.04, 0, 120), 0.25, 0.05);
    // Only the scan counts: from 60 s on, half of it.
    EXPECT_NEAR(respiration_flat_share(r, 0.04, 60, 120), 0.5, 0.1);
    EXPECT_EQ(respiration_flat_share(std::vector<int>(3000, 0), 0.04, 0, 120), 1.0);
}

// A window is flat when its range is under a tenth of the typical window's (the 90th
// percentile): nine windows of 6 s breathing with a range of 1000, and one whose range is
// the row's.
TEST(Quality, RespirationFlatBelowATenthOfTheTypicalRange) {
    struct Case {
        int range;
        double share;
    } cases[] = {{99, 0.1}, {100, 0.0}, {150, 0.0}, {199, 0.0}, {0, 0.1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<int> r;
        for (int w = 0; w < 10; ++w)
            for (int i = 0; i < 150; ++i) {
                // Each window holds 1.5 breaths of 4 s: its crest at 1 s, its trough at 3 s.
                const double depth = w == 4 ? c.range : 1000;
                const double breath = std::sin(2 * std::numbers::pi * 0.25 * 0.04 * i);
                r.push_back(2000 + static_cast<int>(std::lround(depth * (0.5 + 0.5 * breath))));
            }
        EXPECT_EQ(respiration_flat_share(r, 0.04, 0, 60), c.share);
    }
}

TEST(Quality, CleanUpCountsAreThoseOfEachTool) {
    std::vector<std::int64_t> b = regular(0.8, 120);
    struct Case {
        const char* name;
        std::vector<std::int64_t> beats;
        std::int64_t regr_in, regr_out, phase_in, phase_out;
    } cases[] = {
        {"steady", b, 0, 0, 0, 0},
        // One missed beat: the regression tool's tolerance of 35 % inserts it; the phase
        // tool inserts only into gaps beyond 2.35 intervals.
        {"one missed", [&] { auto x = b; x.erase(x.begin() + 50); return x; }(), 1, 0, 0, 0},
        {"three missed", [&] { auto x = b; x.erase(x.begin() + 50, x.begin() + 53); return x; }(), 3, 0, 2, 0},
        {"one extra", [&] { auto x = b; x.insert(x.begin() + 50, x[49] + 30); return x; }(), 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CleanupOutcome regr = simulate_cleanup(c.beats, fmri::profile_a, fmri::regression_physio);
        const CleanupOutcome phase = simulate_cleanup(c.beats, fmri::profile_a, fmri::phase_physio);
        EXPECT_EQ(regr.refused, "");
        EXPECT_EQ(regr.inserted, c.regr_in);
        EXPECT_EQ(regr.dropped, c.regr_out);
        EXPECT_EQ(phase.inserted, c.phase_in);
        EXPECT_EQ(phase.dropped, c.phase_out);
        EXPECT_EQ(regr.cleaned, c.beats.size() + static_cast<std::size_t>(c.regr_in - c.regr_out));
    }
    EXPECT_EQ(simulate_cleanup({100}, fmri::profile_a, fmri::phase_physio).refused, "fewer than two beats");
}

TEST(Quality, FiguresCoverTheScanAndLeaveTheUntrustedOut) {
    // 75 beats/min over 200 s, the scan from 20 s for 150 s, 15 s untrusted within it: the
    // intervals across that stretch are not the heart's.
    std::vector<std::int64_t> beats;
    for (std::int64_t k : regular(0.8, 200))
        if (k * 0.01 < 100 || k * 0.01 > 115) beats.push_back(k);
    const std::vector<Span> untrusted{{100, 15, "flat"}};
    const RecordingQuality q =
        assess_recording(beats, untrusted, breathing(200, 0.3), fmri::profile_a, 20, 150);
    EXPECT_EQ(q.beats, beats.size());
    EXPECT_NEAR(q.rate_median, 75, 0.01);
    EXPECT_NEAR(q.rate_p05, 75, 1.0);
    EXPECT_NEAR(q.rate_p95, 75, 1.0);
    EXPECT_EQ(q.implausible.size(), 0u);
    EXPECT_NEAR(static_cast<double>(q.intervals), (150 - 15) / 0.8, 2);
    EXPECT_DOUBLE_EQ(q.untrustworthy_share, 0.1);
    EXPECT_EQ(q.respiration_flat_share, 0.0);
    EXPECT_GT(q.regression.inserted, 15);  // the tools fill the stretch with beats

    // A stretch outside the scan counts for nothing.
    EXPECT_EQ(assess_recording(beats, {{0, 10, "motion"}}, breathing(200, 0.3), fmri::profile_a, 20, 150)
                  .untrustworthy_share,
              0.0);
    const std::string json = quality_json(q);
    for (const char* key : {"\"BeatsDetected\"", "\"HeartRateMedian\"", "\"HeartRateP05\"", "\"HeartRateP95\"",
                            "\"ImplausibleIntervalsShare\"", "\"UntrustworthyShare\"", "\"CleanupInserted\"",
                            "\"CleanupDropped\"", "\"RespirationFlatShare\"", "\"Reason\": \"flat\""})
        EXPECT_NE(json.find(key), std::string::npos) << key;
}

// physconv refuses a recording that the tools' clean-up would leave with more beats than
// they take, and writes one that it leaves with exactly as many. Beats every 0.4 s, a
// quarter second into each frame of 0.4 s: one frame more is one beat more.
TEST(Quality, TheToolsTakeTheirCapacityOfBeatsAndNotOneMore) {
    const double fs = 50, start = -5, period = 0.4;
    // The lead before the scan holds 13 beats, the scan one per frame.
    const int frames = static_cast<int>(trigger_capacity) - 13;
    const double seconds = (frames + 1) * period + 2 - start;
    std::string tsv;
    char line[64];
    std::uint32_t seed = 2024;
    const auto bump = [](double v, double w) { return std::exp(-0.5 * (v / w) * (v / w)); };
    for (long i = 0; i < std::lround(seconds * fs); ++i) {
        const double t = start + static_cast<double>(i) / fs;
        const double u = std::fmod(t - 0.25 + 100 * period, period);
        seed = seed * 1664525u + 1013904223u;
        const double noise = 0.2 * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5);
        const double ecg = 10 * (bump(u, 0.012) + bump(u - period, 0.012)) + 1.5 * bump(u - 0.2, 0.04);
        const double resp = 500 * std::sin(2 * std::numbers::pi * 0.25 * t);
        std::snprintf(line, sizeof line, "%.4f\t%.2f\t0\n", ecg + noise, resp);
        tsv += line;
    }
    testing_support::TempDir dir;
    testing_support::write_file(dir / "p.tsv", tsv);
    testing_support::write_file(dir / "p.json", "{\"SamplingFrequency\": 50, \"StartTime\": -5, "
                                                "\"Columns\": [\"cardiac\", \"respiratory\", \"trigger\"]}\n");
    auto run = [&](int n) {
        return testing_support::run({PROGRAM_PHYSCONV, "-p", "a", "-k", "ecg", "--qc", "q.json", "p.tsv", "p.json",
                                     std::to_string(n), "0.4", "rec.phys"},
                                    dir.path().string());
    };

    const testing_support::RunResult taken = run(frames);
    ASSERT_EQ(taken.status, 0) << taken.err;
    const auto q = nlohmann::json::parse(testing_support::read_file(dir / "q.json"));
    EXPECT_EQ(q["BeatsDetected"], trigger_capacity);
    EXPECT_EQ(q["CleanupInserted"], (nlohmann::json{{"physregr", 0}, {"phasecorr", 0}}));
    EXPECT_EQ(q["CleanupDropped"], (nlohmann::json{{"physregr", 0}, {"phasecorr", 0}}));
    std::filesystem::remove(dir / "q.json");
    std::filesystem::remove(dir / "rec.phys");

    const testing_support::RunResult refused = run(frames + 1);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "physconv: p.tsv holds 10001 beats after physregr's clean-up, more than the correction "
                           "tools take (10000): split the run\n");
    EXPECT_FALSE(testing_support::file_exists(dir / "q.json"));
    EXPECT_FALSE(testing_support::file_exists(dir / "rec.phys"));
}

// Beats every 0.8 s from 1 s to 200 s, the scan from 20 s for 150 s: the intervals across its
// edges cover it, a missed stretch is a gap and uncovered time, and so is the time between the
// scan's start or end and its nearest beat inside.
TEST(Quality, CoverageCountsTheScanInUsualIntervalsAndTheLongestGapToItsEdges) {
    struct Case {
        const char* name;
        double from, to;  // no beat written in [from, to)
        double gap, coverage;
    } cases[] = {
        {"every beat", 0, 0, 0.8, 1.0},
        {"7.2 s missed inside", 100, 107, 107.4 - 99.4, (150 - 8.0) / 150},
        {"none from the scan's start to 30 s", 0, 30, 30.6 - 20, (150 - 10.6) / 150},
        {"none after 160 s", 160, 200, 170 - 159.4, (159.4 - 20) / 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> beats;
        for (std::int64_t k : regular(0.8, 200))
            if (k * 0.01 < c.from || k * 0.01 >= c.to) beats.push_back(k);
        const RecordingQuality q = assess_recording(beats, {}, breathing(200, 0.3), fmri::profile_a, 20, 150);
        EXPECT_NEAR(q.longest_beat_gap, c.gap, 1e-9);
        EXPECT_NEAR(q.beat_coverage, c.coverage, 1e-9);
    }
}

TEST(Quality, NoIntervalInsideTheScanGivesNoHeartRate) {
    // Two beats, both before the scan: nothing to measure, and the JSON says so with null.
    const RecordingQuality q = assess_recording({100, 180}, {}, breathing(200, 0.3), fmri::profile_a, 20, 150);
    EXPECT_EQ(q.intervals, 0u);
    EXPECT_DOUBLE_EQ(q.longest_beat_gap, 150);
    EXPECT_EQ(q.beat_coverage, 0.0);
    const auto j = nlohmann::json::parse(quality_json(q));
    for (const char* key : {"HeartRateMedian", "HeartRateP05", "HeartRateP95", "CardiacKindSuspected"})
        EXPECT_TRUE(j.at(key).is_null()) << key;
    EXPECT_EQ(j.at("ScanStart"), 20.0);
    EXPECT_EQ(j.at("LongestBeatGap"), 150.0);
}
