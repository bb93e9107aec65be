// -T: the time-per-frame word reaches each slice's fraction of the frame as the double it
// was read as, while the acquisition time keeps its single-precision formula. With TR 2.1,
// slices at 1.212 and 1.33 s in frame 3 are where a TR rounded to float first would give
// another fraction, and another time on the recording's axis, than the word itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Both correction tools have a driver.h: named by their folders.
#include "../../phasecorr/driver.h"
#include "../../physregr/params.h"
#include "physio.h"
#include "support.h"

namespace {

constexpr const char* tr_word = "2.1";
constexpr double slice_time[] = {1.212, 1.33};  // as the times file spells them
constexpr int ifr = 3;
constexpr float time0 = 10.0f;

// The acquisition time written out as the tools form it: the fraction rounded once from
// time / TR in double, then (frac + ifr) * TR + time0 in float, in that order.
float expected_time(double t, double TR) {
    const float frac = static_cast<float>(t / TR);
    float at = frac + static_cast<float>(ifr);
    at = at * static_cast<float>(TR);
    return at + time0;
}

// What the same formula gives when the word has been through a float on the way.
float time_from_float_tr(double t, double TR) {
    const double rounded = static_cast<float>(TR);
    const float frac = static_cast<float>(t / rounded);
    float at = frac + static_cast<float>(ifr);
    at = at * static_cast<float>(TR);
    return at + time0;
}

struct Tool {
    const char* name;
    bool phasecorr;
};

TEST(SliceTimesTr, TheWordReachesTheFractionAsADouble) {
    const double TR = std::stod(tr_word);
    for (double t : slice_time) ASSERT_NE(expected_time(t, TR), time_from_float_tr(t, TR)) << t;

    testing_support::TempDir dir;
    const std::string times = dir / "times";
    testing_support::write_file(times, "1.212\n1.33\n");
    for (const Tool tool : {Tool{"physregr", false}, Tool{"phasecorr", true}}) {
        SCOPED_TRACE(tool.name);
        std::vector<std::string> words = {tool.name, "-T", times, "in", "out", "rec", "20", "2", tr_word};
        if (tool.phasecorr) words.push_back("3");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        const int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);

        double TR_decimal;
        float TR_float;
        if (tool.phasecorr) {
            const fmri::phasecorr::Params p = fmri::phasecorr::parse(argc, argv.data(), fmri::profile_a);
            TR_decimal = p.TR_decimal;
            TR_float = p.TR;
        } else {
            const fmri::physregr::Params p = fmri::physregr::parse(argc, argv.data(), fmri::profile_a);
            TR_decimal = p.TR_decimal;
            TR_float = p.TR;
        }
        EXPECT_EQ(TR_decimal, TR);
        EXPECT_EQ(TR_float, static_cast<float>(TR));

        const std::vector<float> frac = fmri::read_slice_times(times, TR_decimal, 2, fmri::system_files());
        const fmri::SliceTiming timing{2, TR_float, fmri::make_slorder(1, 2), frac};
        for (int isl = 0; isl < 2; ++isl) EXPECT_EQ(timing.time_at(isl, ifr, time0), expected_time(slice_time[isl], TR));
    }
}

}  // namespace
