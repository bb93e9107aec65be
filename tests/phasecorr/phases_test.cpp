#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "phases.h"
#include "run.h"

using namespace fmri::phasecorr;

namespace {

const float pi_f = static_cast<float>(pi);

// One search carried over a sequence of slice times, as the run does across slices and
// frames: each row continues where the previous one left the search.
TEST(PhasecorrCardiacPhase, FollowsTheTriggersAndAppendsBeatsPastTheEnd) {
    std::vector<float> trig = {1.0f, 2.0f, 3.0f};
    CardiacSearch search(trig);
    struct Case {
        float t;
        float want;
        const char* why;
    } cases[] = {
        {0.5f, pi_f, "before the first trigger the interval starts at 0"},
        {1.0f, 2 * pi_f, "at the first trigger, still counted from 0"},
        {2.0f, 2 * pi_f, "exactly on a later trigger: 2 pi, not 0"},
        {2.5f, pi_f, "half way between two triggers"},
        {1.5f, -pi_f, "an earlier time after the search moved on comes out negative"},
        {3.5f, pi_f, "past the last trigger a beat is appended at the last spacing"},
        {5.5f, 3 * pi_f, "one beat appended per slice, so a later time goes above 2 pi"},
        {5.75f, 1.5f * pi_f, "the next slice appends the next beat"},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(search.phase(c.t), c.want) << "t = " << c.t << ": " << c.why;
    EXPECT_EQ(trig, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(PhasecorrCardiacPhase, NeedsTwoTriggers) {
    std::vector<float> one = {1.0f};
    EXPECT_THROW(CardiacSearch{one}, fmri::RunExit);
}

// A trace that falls from 100 to 0, rises back to 100 and stays there: amplitudes and
// slopes are known at every sample (scale 1, so rescaling changes nothing).
std::vector<float> fall_rise_hold() {
    std::vector<float> r;
    for (int v = 100; v >= 0; --v) r.push_back(static_cast<float>(v));  // samples 0..100
    for (int v = 1; v <= 100; ++v) r.push_back(static_cast<float>(v));   // 101..200
    for (int k = 0; k < 20; ++k) r.push_back(100.0f);                    // 201..220
    return r;
}

TEST(PhasecorrRespiratoryPhase, PlacesTheAmplitudeAmongAllAmplitudesSignedBySlope) {
    std::vector<float> resp = fall_rise_hold();
    const RespirationTable tab = respiration_table(resp);
    // Bin 0 (the single 0 sample) is never counted: 100 falling + 100 rising + 20 held.
    EXPECT_EQ(tab.cumhist[100], 220.0f);
    const double Tresp = 0.04;
    struct Case {
        int sample;
        float want;
        const char* why;
    } cases[] = {
        {100, 0.0f, "the smallest amplitude"},
        {0, -pi_f, "largest amplitude while falling (the start repeats sample 0)"},
        {200, pi_f, "largest amplitude reached while rising"},
        {210, -pi_f, "a flat stretch counts as falling"},
        {150, pi_f * 100 / 220, "half amplitude while rising: 100 of 220 samples lie at or below it"},
        {50, -pi_f * 100 / 220, "half amplitude while falling"},
        {100000, -pi_f, "times past the end use the last sample"},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(respiratory_phase(tab, resp, static_cast<float>(c.sample * Tresp), Tresp), c.want)
            << "sample " << c.sample << ": " << c.why;
}

TEST(PhasecorrRespiratoryPhase, BinsByNearestButLooksUpTruncated) {
    std::vector<float> resp = {0.0f, 49.7f, 100.0f};
    const RespirationTable tab = respiration_table(resp);
    EXPECT_EQ(tab.resphist[50], 1.0f);  // 49.7 counted in bin 50 ...
    EXPECT_EQ(tab.cumhist[49], 0.0f);
    // ... and looked up in cumhist[49]: no sample outside bin 0 lies at or below bin 49.
    EXPECT_EQ(respiratory_phase(tab, resp, 0.04f, 0.04), 0.0f);
}

TEST(PhasecorrRespiratoryPhase, NearestSampleDependsOnTheProfile) {
    // A rising ramp: the phase tells which sample was read.
    std::vector<float> resp(1001);
    std::iota(resp.begin(), resp.end(), 0.0f);
    std::vector<float> a = resp, b = resp;
    const RespirationTable ta = respiration_table(a), tb = respiration_table(b);
    const float at_a = respiratory_phase(ta, a, 10.0f, fmri::profile_a.Tresp);
    const float at_b = respiratory_phase(tb, b, 10.0f, fmri::profile_b.Tresp);
    // 10 s is sample 250 at 0.04 s (amplitude 25) and sample 400 at 0.025 s (amplitude 40).
    EXPECT_FLOAT_EQ(at_a, ta.f * ta.cumhist[25]);
    EXPECT_FLOAT_EQ(at_b, tb.f * tb.cumhist[40]);
}

TEST(PhasecorrRespiratoryPhase, FlatTracesAreRefused) {
    struct Case {
        std::vector<float> resp;
        bool flat;
    } cases[] = {
        {{5, 5, 5}, true},
        {{5, 6}, false},
        {{}, true},
        {{16777216.0f, 16777217.0f}, true},  // equal once in single precision
    };
    for (const auto& c : cases) EXPECT_EQ(respiration_is_flat(c.resp), c.flat) << c.resp.size();

    fmri::Recording rec;
    rec.trig = {1, 2};
    rec.resp = {7, 7, 7, 7};
    RunTiming run{6, 1, 0.1f, 0.6f, {0}};
    EXPECT_THROW(compute_phases(rec, run, fmri::profile_a, "flat.phys"), fmri::RunExit);
}

TEST(PhasecorrPhases, FillEveryFrameAndSliceFromTheAcquisitionTime) {
    // Two sequential slices: slice 1 is acquired half a frame after slice 0.
    fmri::Recording rec;
    rec.trig = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
    for (int k = 0; k < 200; ++k) rec.resp.push_back(static_cast<float>(k % 50));
    rec.time0 = 0.0f;
    RunTiming run{6, 2, 1.0f, 6.0f, fmri::make_slorder(1, 2)};
    const PhaseTables ph = compute_phases(rec, run, fmri::profile_a, "x");
    ASSERT_EQ(ph.ecgphase.size(), 12u);
    for (int ifr = 0; ifr < 6; ++ifr) {
        // Slice 0 at ifr s lies half a beat after the trigger at ifr - 0.5 s; slice 1 at
        // ifr + 0.5 s lies exactly on a trigger.
        if (ifr > 0) {
            EXPECT_FLOAT_EQ(ph.ecgphase[ph.at(ifr, 0)], pi_f) << ifr;
        }
        EXPECT_FLOAT_EQ(ph.ecgphase[ph.at(ifr, 1)], 2 * pi_f) << ifr;
    }
    EXPECT_FLOAT_EQ(ph.ecgphase[ph.at(0, 0)], 0.0f);  // t = 0 before the first trigger
}

}  // namespace
