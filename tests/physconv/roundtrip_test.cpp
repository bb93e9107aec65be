// A simulated recording of our format, turned into a BIDS recording at 500 Hz and back,
// serves the phase correction as well as the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "physio.h"
#include "stackstat.h"
#include "support.h"

using testing_support::read_file;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

struct Tool {
    const char* name;
    const char* phasecorr;
    fmri::Profile profile;
};
void PrintTo(const Tool& t, std::ostream* os) { *os << t.name; }

constexpr int nframes = 100, nslc = 3, npix = 16;

// Linear interpolation of samples taken every T s from 0, held at the last one.
double interpolate(const std::vector<int>& v, double T, double t) {
    const double x = t / T;
    const auto i = static_cast<std::size_t>(x);
    if (i + 1 >= v.size()) return v.back();
    const double w = x - static_cast<double>(i);
    return v[i] * (1 - w) + v[i + 1] * w;
}

// The number on the line of phasecorr's standard output that starts with `key`.
double reported(const std::string& out, const std::string& key) {
    const std::size_t at = out.find(key);
    if (at == std::string::npos) return NAN;
    return std::strtod(out.c_str() + at + key.size(), nullptr);
}

class RoundTrip : public ::testing::TestWithParam<Tool> {};
INSTANTIATE_TEST_SUITE_P(Physconv, RoundTrip,
                         ::testing::Values(Tool{"a", PROGRAM_PHASECORR_A, fmri::profile_a},
                                           Tool{"b", PROGRAM_PHASECORR_B, fmri::profile_b}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(RoundTrip, GivesTheSameTimingBeatsAndCorrection) {
    const Tool& tool = GetParam();
    const fmri::Profile& p = tool.profile;
    TempDir d;
    const RunResult sim = run({PROGRAM_FMRI_SIMULATE, "-p", tool.name, "-P", "-T", "-N", std::to_string(npix),
                               d / "run", d / "run.phys", std::to_string(nframes), std::to_string(nslc), "2.0"});
    ASSERT_EQ(sim.status, 0) << sim.err;

    fmri::RecordingSections orig;
    std::string why;
    ASSERT_TRUE(fmri::split_recording(read_file(d / "run.phys"), orig, why)) << why;
    ASSERT_TRUE(orig.has_pulse);

    // The BIDS recording: 500 Hz, the recording's lead before the scan as StartTime.
    const double fs = 500, duration = static_cast<double>(orig.resp.size()) * p.Tresp;
    const double start = -(duration - nframes * 2.0);
    {
        std::string table;
        char line[80];
        for (long i = 0; i < std::lround(duration * fs); ++i) {
            const double t = static_cast<double>(i) / fs;
            std::snprintf(line, sizeof line, "%.3f\t%.3f\tn/a\n", interpolate(orig.resp, p.Tresp, t),
                          interpolate(orig.pulse, p.Tcard, t));
            table += line;
        }
        gzFile f = gzopen((d / "sub-01_physio.tsv.gz").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(gzwrite(f, table.data(), static_cast<unsigned>(table.size())), static_cast<int>(table.size()));
        ASSERT_EQ(gzclose(f), Z_OK);
        char json[160];
        std::snprintf(json, sizeof json,
                      R"({"SamplingFrequency": 500, "StartTime": %.6f, "Columns": ["respiratory", "cardiac", "trigger"]})",
                      start);
        write_file(d / "sub-01_physio.json", json);
    }
    // The legacy recording carries the waveform, from which the tool detects as before; by
    // default the tool takes the converter's beats as they stand.
    for (const char* out : {"conv.phys", "beats.phys"}) {
        std::vector<std::string> words{PROGRAM_PHYSCONV, "-p", tool.name, d / "sub-01_physio.tsv.gz",
                                       d / "sub-01_physio.json", std::to_string(nframes), "2.0", d / out};
        if (out == std::string("conv.phys")) words.insert(words.begin() + 1, "--legacy-recording");
        const RunResult conv = run(words);
        ASSERT_EQ(conv.status, 0) << conv.err;
        EXPECT_EQ(conv.err, "");
    }

    // The correction tool on both recordings.
    auto correct = [&](const std::string& phys, const std::string& out) {
        const RunResult r = run({tool.phasecorr, "-N", std::to_string(npix), "-O", d / "run", d / out, d / phys,
                                 std::to_string(nframes), std::to_string(nslc), "2.0", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string out_orig = correct("run.phys", "orig.img"), out_conv = correct("conv.phys", "conv.img");
    const std::string out_beats = correct("beats.phys", "beats.img");
    EXPECT_NE(out_beats.find("Using PPG Trigs\n"), std::string::npos) << out_beats;
    EXPECT_NEAR(reported(out_beats, "average HR = "), reported(out_orig, "average HR = "), 1.0) << out_beats;
    const double time0_orig = reported(out_orig, "time0 = "), time0_conv = reported(out_conv, "time0 = ");
    EXPECT_NEAR(time0_conv, time0_orig, p.Tresp + 0.0005) << out_conv;
    EXPECT_NEAR(reported(out_conv, "average HR = "), reported(out_orig, "average HR = "), 1.0) << out_conv;

    // Beats after the detector's first window, the two recordings' origins aligned.
    fmri::RecordingSections back;
    ASSERT_TRUE(fmri::split_recording(read_file(d / "conv.phys"), back, why)) << why;
    const auto shift = std::lround((time0_orig - time0_conv) / p.Tcard);
    auto indices = [&](const std::vector<int>& pulse, long offset) {
        std::vector<long> idx;
        for (float t : fmri::detect_pulse_peaks(pulse, p)) {
            const long i = std::lround(static_cast<double>(t) / p.Tcard);
            if (i >= p.nppgwin + std::labs(shift)) idx.push_back(i + offset);
        }
        return idx;
    };
    const std::vector<long> beats_orig = indices(orig.pulse, 0), beats_conv = indices(back.pulse, shift);
    ASSERT_GT(beats_orig.size(), 200u);
    ASSERT_EQ(beats_conv.size(), beats_orig.size());
    long worst = 0;
    for (std::size_t k = 0; k < beats_orig.size(); ++k) worst = std::max(worst, std::labs(beats_conv[k] - beats_orig[k]));
    EXPECT_LE(worst, 1) << "cardiac samples between a beat and its counterpart";

    // The same share of the injected phase-locked fluctuation removed.
    fmri::sim::StackFigures with_orig, with_conv, with_beats;
    ASSERT_EQ(fmri::sim::compare_stacks(d / "run", d / "orig.img", d / "run.phasesig", npix, nslc, nframes, with_orig), "");
    ASSERT_EQ(fmri::sim::compare_stacks(d / "run", d / "conv.img", d / "run.phasesig", npix, nslc, nframes, with_conv), "");
    ASSERT_EQ(fmri::sim::compare_stacks(d / "run", d / "beats.img", d / "run.phasesig", npix, nslc, nframes, with_beats), "");
    EXPECT_GT(with_orig.share_removed, 0.3);
    EXPECT_NEAR(with_conv.share_removed, with_orig.share_removed, 0.02);
    // Beats on the systolic peaks instead of the legacy detector's upstrokes shift the
    // cardiac phase by a near-constant, which the Fourier fit absorbs.
    EXPECT_GT(with_beats.share_removed, with_orig.share_removed - 0.02);
}
