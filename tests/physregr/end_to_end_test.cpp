// The simulator's sample run, corrected: the injected RV/HR fluctuation is largely removed
// while every voxel keeps its mean and drift.
#include <gtest/gtest.h>

#include <string>

#include "stackstat.h"
#include "support.h"

using namespace testing_support;

TEST(PhysregrEndToEnd, SimulatedRunIsCleanedAndKeepsMeansAndDrifts) {
    struct Case { std::string exe, profile; bool pulse; } cases[] = {
        {PROGRAM_PHYSREGR_A, "a", false},
        {PROGRAM_PHYSREGR_B, "b", true},
    };
    for (const auto& c : cases) {
        TempDir d;
        const std::string npix = "24", nframes = "150", nslc = "4", TR = "2.0";
        std::vector<std::string> sim = {PROGRAM_FMRI_SIMULATE, "-p", c.profile, "-N", npix, "-s", "7", "-T"};
        if (c.pulse) sim.push_back("-P");
        sim.insert(sim.end(), {d / "run.img", d / "run.phys", nframes, nslc, TR});
        const RunResult s = run(sim);
        ASSERT_EQ(s.status, 0) << s.err;

        for (const char* mode : {"3", "0"}) {
            const RunResult r =
                run({c.exe, "-N", npix, "-m", mode, d / "run.img", d / "out.img", d / "run.phys", nframes, nslc, TR});
            ASSERT_EQ(r.status, 0) << r.err;
            fmri::sim::StackFigures f;
            ASSERT_EQ(fmri::sim::compare_stacks(d / "run.img", d / "out.img", d / "run.img.rvhrsig", 24, 4, 150, f), "");
            ASSERT_GT(f.voxels_with_signal, 100);
            if (std::string(mode) == "0") {
                EXPECT_EQ(f.share_removed, 0.0) << c.profile;  // nothing subtracted
                continue;
            }
            EXPECT_GT(f.share_removed, 0.75) << c.profile << "\n" << fmri::sim::format_figures(f);
            // Means and drifts within the noise (about 10) of the run without the injected signal.
            EXPECT_LT(f.max_mean_change, 2.0) << c.profile << "\n" << fmri::sim::format_figures(f);
            EXPECT_LT(f.max_drift_change, 4.0) << c.profile << "\n" << fmri::sim::format_figures(f);
        }
    }
}
