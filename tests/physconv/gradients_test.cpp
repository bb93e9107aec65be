// The gradient artefact remover on synthetic channels: a smooth signal under slice-locked
// artefacts fifteen times its size, placed between samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "fsys.h"
#include "gradients.h"
#include "run.h"
#include "support.h"

using namespace fmri::physconv;
using testing_support::TempDir;

namespace {

constexpr double pi = std::numbers::pi;

double smooth(double t) { return std::sin(2 * pi * 1.1 * t) + 0.5 * std::sin(2 * pi * 0.3 * t + 1); }

// One slice's gradient artefact, `tau` s after its slice time: a lobe with ringing, 24 ms
// long, band-limited as a recorder's anti-alias filter leaves it (below a quarter of 1 kHz).
double artefact(double tau) {
    if (tau < 0 || tau >= 0.024) return 0;
    const double lobe = std::exp(-0.5 * std::pow((tau - 0.012) / 0.003, 2));
    return 15 * lobe * (1 + 0.6 * std::sin(2 * pi * 100 * tau));
}

struct Synthetic {
    double fs = 1000, start = -0.4;
    SliceSchedule schedule;
    std::vector<double> clean, x;
};

// A channel of `seconds` under a scan of `nframes` frames whose `nslc` slices are evenly
// spread over `spread` of the frame; each artefact at its exact time (or, `nearest`, from
// the nearest sample of it, as a recorder that is not band-limited has it), 1 % amplitude
// jitter.
Synthetic make_channel(double TR, int nslc, int nframes, double spread, double seconds, unsigned seed,
                       bool nearest = false) {
    Synthetic s;
    s.schedule.TR = TR;
    s.schedule.nframes = nframes;
    for (int k = 0; k < nslc; ++k) s.schedule.times.push_back(spread * TR * k / nslc);
    const auto n = static_cast<std::size_t>(seconds * s.fs);
    s.clean.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.clean[i] = smooth(s.start + static_cast<double>(i) / s.fs);
    s.x = s.clean;
    std::mt19937 rng(seed);
    std::normal_distribution<double> jitter(1.0, 0.01);
    for (int f = 0; f < nframes; ++f)
        for (double ts : s.schedule.times) {
            double t0 = f * TR + ts - s.start;  // s after sample 0
            if (nearest) t0 = std::round(t0 * s.fs) / s.fs;
            const double g = jitter(rng);
            const auto first = static_cast<std::size_t>(std::ceil(t0 * s.fs));
            for (std::size_t i = first; i < n && i < first + 30; ++i)
                s.x[i] += g * artefact(static_cast<double>(i) / s.fs - t0);
        }
    return s;
}

std::vector<double> run_in_pieces(GradientRemover r, const std::vector<double>& x, std::size_t piece,
                                  std::size_t* most_held = nullptr) {
    std::vector<double> out;
    for (std::size_t i = 0; i < x.size(); i += piece) {
        r.push(x.data() + i, std::min(piece, x.size() - i), out);
        if (most_held) *most_held = std::max(*most_held, r.held());
    }
    r.finish(out);
    return out;
}

// The largest departure from the clean signal beyond the one level over the scan that the
// artefacts' mean leaves.
double residual(const std::vector<double>& out, const std::vector<double>& clean, std::size_t from, std::size_t to) {
    std::vector<double> e;
    for (std::size_t i = from; i < to; ++i) e.push_back(out[i] - clean[i]);
    std::vector<double> sorted = e;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(e.size() / 2), sorted.end());
    const double level = sorted[e.size() / 2];
    double r = 0;
    for (double v : e) r = std::max(r, std::fabs(v - level));
    return r;
}

// The clean signal with a sharp peak a second, as an ECG's R peaks are.
std::vector<double> with_beats(const std::vector<double>& clean) {
    std::vector<double> beats(clean);
    for (std::size_t i = 0; i < beats.size(); ++i)
        if (i % 1000 < 20) beats[i] += 5 * std::sin(pi * static_cast<double>(i % 1000) / 20);
    return beats;
}

double largest_error(const std::vector<double>& a, const std::vector<double>& b, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e = std::max(e, std::fabs(a[i] - b[i]));
    return e;
}

}  // namespace

// With the slice times, the artefacts (15 x the signal, between samples: a frame of
// 1.0037 s is no whole number of samples) go down to a small residual; outside the scan
// the channel is left exactly as it was, and so is a channel without artefacts; any piece
// sizes give the same samples.
TEST(GradientRemover, TakesOutScheduledArtefactsBetweenSamples) {
    const Synthetic s = make_channel(1.0037, 14, 40, 1.0, 42.0, 7);
    const auto scan_from = static_cast<std::size_t>(-s.start * s.fs);
    const auto scan_to = static_cast<std::size_t>((40 * 1.0037 - s.start) * s.fs);
    ASSERT_GT(largest_error(s.x, s.clean, scan_from, scan_to), 14.0);

    std::size_t held = 0;
    const std::vector<double> whole = run_in_pieces(GradientRemover(s.fs, s.start, s.schedule), s.x, s.x.size());
    const std::vector<double> ones =
        run_in_pieces(GradientRemover(s.fs, s.start, s.schedule), s.x, 1, &held);
    ASSERT_EQ(whole.size(), s.x.size());
    EXPECT_LT(residual(whole, s.clean, scan_from, scan_to), 0.75);
    EXPECT_EQ(largest_error(whole, s.x, 0, scan_from), 0.0);
    EXPECT_EQ(largest_error(whole, s.x, scan_to + 1, s.x.size()), 0.0);
    EXPECT_EQ(ones, whole);
    for (std::size_t piece : {7u, 4096u, 10007u})
        EXPECT_EQ(run_in_pieces(GradientRemover(s.fs, s.start, s.schedule), s.x, piece), whole) << piece;
    // A channel the scanner left alone keeps every sample: its slices' neighbours share
    // nothing to take out.
    const std::vector<double> beats = with_beats(s.clean);
    EXPECT_EQ(run_in_pieces(GradientRemover(s.fs, s.start, s.schedule), beats, 4096), beats);
    // A window of neighbouring frames is held, not the channel.
    EXPECT_LT(held, static_cast<std::size_t>((3 * GradientRemover::neighbours + 2) * 1.0037 * s.fs));
}

// Without slice times the occurrences are found from the bursts' repetition, and taken out
// as well; a channel without bursts is passed on unchanged.
TEST(GradientRemover, FindsTheRepetitionWithoutSliceTimes) {
    const Synthetic s = make_channel(1.0037, 14, 40, 1.0, 42.0, 11, true);
    const auto scan_from = static_cast<std::size_t>(-s.start * s.fs);
    const auto scan_to = static_cast<std::size_t>((40 * 1.0037 - s.start) * s.fs);
    GradientRemover probe(s.fs);
    std::size_t held = 0;
    const std::vector<double> whole = run_in_pieces(GradientRemover(s.fs), s.x, s.x.size());
    std::vector<double> out;
    probe.push(s.x.data(), s.x.size(), out);
    probe.finish(out);
    EXPECT_NEAR(probe.period(), 1.0037 / 14 * s.fs, 0.01);
    // The first burst's faint rise comes before its occurrence is found to start.
    EXPECT_LT(residual(whole, s.clean, scan_from + 10, scan_to), 0.75);
    EXPECT_EQ(largest_error(whole, s.x, 0, scan_from), 0.0);
    EXPECT_EQ(run_in_pieces(GradientRemover(s.fs), s.x, 1, &held), whole);
    EXPECT_EQ(run_in_pieces(GradientRemover(s.fs), s.x, 333), whole);
    EXPECT_LT(held, static_cast<std::size_t>(7 * s.fs));

    const std::vector<double> beats = with_beats(s.clean);
    EXPECT_EQ(run_in_pieces(GradientRemover(s.fs), beats, 4096), beats);
}

// Slices acquired together are one artefact, and a frame whose slices end early leaves
// its quiet end alone: every slice's neighbours are the same slice in nearby frames.
TEST(GradientRemover, SimultaneousSlicesAndAQuietEndOfFrame) {
    Synthetic s = make_channel(2.0, 10, 20, 0.6, 41.0, 3);
    SliceSchedule twice = s.schedule;
    for (double t : s.schedule.times) twice.times.push_back(t);
    std::sort(twice.times.begin(), twice.times.end());
    TempDir d;
    std::string text;
    for (double t : twice.times) text += std::to_string(t) + "\n";
    testing_support::write_file(d / "times", text);
    const SliceSchedule read = read_schedule(fmri::system_files(), d / "times", 2.0, 20);
    ASSERT_EQ(read.times.size(), 10u);
    const std::vector<double> out = run_in_pieces(GradientRemover(s.fs, s.start, read), s.x, 999);
    const auto scan_from = static_cast<std::size_t>(-s.start * s.fs);
    EXPECT_LT(residual(out, s.clean, scan_from, static_cast<std::size_t>(40.4 * s.fs)), 0.75);
}

// A bad slice times file is refused with the correction tools' words for it.
TEST(GradientRemover, RefusesABadTimesFile) {
    TempDir d;
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "Can't use slice times file " },
        {"0 0.5 x\n", "'x' at byte 6 is not a finite decimal number"},
        {"0 2.0\n", "the time of slice 2, 2 s, must be at least 0 s and below the time per frame, 2 s"},
        {"-0.1\n", "the time of slice 1, -0.1 s"},
    };
    for (const Case& c : cases) {
        testing_support::write_file(d / "t", c.text);
        std::string why;
        try {
            read_schedule(fmri::system_files(), d / "t", 2.0, 10);
        } catch (const fmri::RunExit& e) {
            for (const auto& l : e.lines) why += l.text;
        }
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
    std::string why;
    try {
        read_schedule(fmri::system_files(), d / "missing", 2.0, 10);
    } catch (const fmri::RunExit& e) {
        for (const auto& l : e.lines) why += l.text;
    }
    EXPECT_NE(why.find("Can't read slice times file " + d / "missing"), std::string::npos) << why;
}
