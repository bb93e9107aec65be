// The simulator and the before/after figure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "physio.h"
#include "run.h"
#include "stackstat.h"
#include "support.h"

using namespace testing_support;

namespace {

const std::string simulate = PROGRAM_FMRI_SIMULATE;
const std::string stackstat = PROGRAM_FMRI_STACKSTAT;

RunResult simulate_run(const TempDir& d, std::vector<std::string> options, const std::string& name = "run") {
    std::vector<std::string> args = {simulate, "-N", "16"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {d / name, d / (name + ".phys"), "60", "3", "2.0"});
    return run(args);
}

}  // namespace

TEST(Simulator, SameSeedSameFilesOtherSeedOtherFiles) {
    TempDir d;
    ASSERT_EQ(simulate_run(d, {"-s", "5"}, "one").status, 0);
    ASSERT_EQ(simulate_run(d, {"-s", "5"}, "two").status, 0);
    ASSERT_EQ(simulate_run(d, {"-s", "6"}, "three").status, 0);
    EXPECT_EQ(read_file(d / "one"), read_file(d / "two"));
    EXPECT_EQ(read_file(d / "one.phys"), read_file(d / "two.phys"));
    EXPECT_NE(read_file(d / "one"), read_file(d / "three"));
    EXPECT_NE(read_file(d / "one.phys"), read_file(d / "three.phys"));
    EXPECT_EQ(read_file(d / "one").size(), 60u * 3 * 16 * 16 * 2);
}

TEST(Simulator, LayoutsAndByteOrderHoldTheSameSamples) {
    TempDir d;
    ASSERT_EQ(simulate_run(d, {}, "one").status, 0);
    ASSERT_EQ(simulate_run(d, {"-I"}, "per").status, 0);
    ASSERT_EQ(simulate_run(d, {"-B", "-T"}, "big").status, 0);
    const std::string one = read_file(d / "one");
    std::string joined;
    for (int k = 1; k <= 180; k++) {
        char num[16];
        std::snprintf(num, sizeof num, ".%03d", k);
        joined += read_file(d / ("per" + std::string(num)));
    }
    EXPECT_FALSE(file_exists(d / "per.181"));
    EXPECT_EQ(joined, one);
    std::string big = read_file(d / "big");
    for (std::size_t i = 0; i + 1 < big.size(); i += 2) std::swap(big[i], big[i + 1]);
    EXPECT_EQ(big, one);
    // The injected signals: one float per voxel and frame.
    EXPECT_EQ(read_floats(d / "big.rvhrsig").size(), 60u * 3 * 256);
    EXPECT_EQ(read_floats(d / "big.phasesig").size(), 60u * 3 * 256);
}

TEST(Simulator, RecordingsReadInEitherProfile) {
    struct Case { const char* profile; bool pulse; const fmri::Profile& p; const char* source; } cases[] = {
        {"a", false, fmri::profile_a, "Using PPG Trigs\n"},
        {"a", true, fmri::profile_a, "Using PPG waveform\n"},
        {"b", false, fmri::profile_b, "Using PPG Trigs\n"},
        {"b", true, fmri::profile_b, "Using PPG waveform\n"},
    };
    for (const auto& c : cases) {
        TempDir d;
        std::vector<std::string> options = {"-p", c.profile, "-L", "12"};
        if (c.pulse) options.push_back("-P");
        ASSERT_EQ(simulate_run(d, options).status, 0);
        testing::internal::CaptureStdout();
        const fmri::Recording rec = fmri::readphys(d / "run.phys", 120.0f, c.p, fmri::regression_physio, fmri::system_files());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.source, 0), 0u) << out;
        EXPECT_NE(out.find("time0 = 12.000\n"), std::string::npos) << out;
        // 132 s at 60 to 88 beats/min, a few stored beats missed or doubled.
        EXPECT_GT(rec.trig.size(), 125u) << c.profile << c.pulse;
        EXPECT_LT(rec.trig.size(), 200u) << c.profile << c.pulse;
        if (c.pulse) {
            // The detector finds about one trigger per stored one.
            const double ratio = double(rec.trig.size()) / double(rec.strig.size());
            EXPECT_NEAR(ratio, 1.0, 0.05) << c.profile;
        }
    }
}

TEST(Simulator, BadCommandLinesAreRefused) {
    TempDir d;
    const std::vector<std::vector<std::string>> cases = {
        {simulate},
        {simulate, d / "run", d / "run.phys", "60", "3"},
        {simulate, "-p", "c", d / "run", d / "run.phys", "60", "3", "2"},
        {simulate, "-N", "0", d / "run", d / "run.phys", "60", "3", "2"},
        {simulate, d / "run", d / "run.phys", "60", "3", "0"},
        {simulate, "-x", d / "run", d / "run.phys", "60", "3", "2"},
    };
    for (const auto& args : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(file_exists(d / "run"));
}

TEST(StackStat, NoCorrectionAndPerfectCorrection) {
    TempDir d;
    ASSERT_EQ(simulate_run(d, {"-T"}).status, 0);
    // A perfect correction removes exactly the injected signal (rounded to samples).
    std::vector<std::int16_t> in = read_samples(d / "run");
    const std::vector<float> injected = read_floats(d / "run.rvhrsig");
    ASSERT_EQ(in.size(), injected.size());
    std::vector<std::int16_t> perfect(in.size());
    for (std::size_t i = 0; i < in.size(); i++)
        perfect[i] = static_cast<std::int16_t>(in[i] - std::lround(injected[i]));
    write_samples(d / "perfect", perfect);

    fmri::sim::StackFigures f;
    ASSERT_EQ(fmri::sim::compare_stacks(d / "run", d / "run", d / "run.rvhrsig", 16, 3, 60, f), "");
    EXPECT_GT(f.voxels_with_signal, 50);
    EXPECT_GT(f.injected_rms, 1.0);
    EXPECT_DOUBLE_EQ(f.share_removed, 0.0);
    EXPECT_DOUBLE_EQ(f.residual_rms, f.injected_rms);

    ASSERT_EQ(fmri::sim::compare_stacks(d / "run", d / "perfect", d / "run.rvhrsig", 16, 3, 60, f), "");
    EXPECT_GT(f.share_removed, 0.98);
    EXPECT_LT(f.max_mean_change, 0.5);
    EXPECT_LT(f.max_drift_change, 1.0);

    const RunResult r = run({stackstat, "-N", "16", d / "run", d / "perfect", d / "run.rvhrsig", "60", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("share of its variance removed:"), std::string::npos) << r.out;
    const RunResult shorter = run({stackstat, "-N", "16", d / "run", d / "perfect", d / "run.rvhrsig", "61", "3"});
    EXPECT_EQ(shorter.status, 1);
    EXPECT_NE(shorter.err.find("shorter than the run"), std::string::npos) << shorter.err;
}
