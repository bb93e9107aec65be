// The beat detectors on synthetic ECG and pulse recordings whose true beats are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "beats.h"
#include "physio.h"
#include "support.h"

using namespace fmri::physconv;

namespace {

constexpr double pi = std::numbers::pi;

struct Interval {
    double start, end;  // s
};

struct Recording {
    double fs;
    std::vector<double> x;
    std::vector<double> truth;       // s: R peaks or systolic peaks
    std::vector<Interval> injected;  // artefact stretches put in on purpose
    std::vector<Interval> unscored;  // artefacts before the scan: neither scored nor flagged
};

// What a row of the table puts into its recording.
struct Row {
    std::string name;
    CardiacKind kind = CardiacKind::ecg;
    double fs = 500;
    double seconds = 60;
    double bpm = 70;
    bool bigeminy = false;      // ECG: every other beat a premature wide ventricular one
    bool weak_ectopic = false;  // PPG: every fifth beat premature with a 30-50 % pulse
    bool inverted = false;
    double hum = 0, hum_freq = 50;  // mains hum amplitude (R wave = 1)
    double spikes = 0;              // gradient spike amplitude (R wave = 1)
    double wander = 0;              // respiratory baseline wander, of the beat amplitude
    bool pops = false;              // ECG electrode pops
    double burst = 0;               // ECG: an 8 Hz square wave this high (R wave = 1) ...
    double burst_seconds = 1;       // ... over the recording's first seconds, before the scan
    bool motion = false;            // stretches of large random excursions
    bool flat = false;              // PPG sensor off
    bool clipped = false;           // PPG motion saturating the converter
    bool broad = false;             // PPG: waves as wide as at rest, whatever the rate
    bool rail = false;              // PPG: for 30 s the top of each wave is cut at the rail
    double bursts = 0;              // PPG motion bursts of this range (pulse wave = 1)
    bool weak_minute = false;       // PPG: a minute at a fifth of the amplitude, then full
    double recovery = 0;            // ECG: s, time constant of the amplifier's return after a pop
    double tolerated = 0;           // s that may be flagged outside the injected stretches
    int levels = 0;                 // a converter of this many levels over the range; 0: exact
    std::string why;                // the reason the injected stretches are flagged for
    unsigned seed = 1;
};

double gauss(double t, double mu, double sigma) { return std::exp(-0.5 * (t - mu) * (t - mu) / (sigma * sigma)); }

// Beat times with respiratory sinus arrhythmia and some random variability; premature beats
// where the row asks, each followed by a compensatory pause.
std::vector<std::pair<double, bool>> beat_times(const Row& r, std::mt19937& rng) {
    std::normal_distribution<double> n01(0, 1);
    std::vector<std::pair<double, bool>> beats;
    // The heart beats before the recording starts and after it ends.
    const double rr0 = 60 / r.bpm;
    double t = -0.7 * rr0;
    for (int k = 0; t < r.seconds + rr0; ++k) {
        bool ectopic = (r.bigeminy && k % 2 == 1) || (r.weak_ectopic && k % 5 == 4);
        beats.emplace_back(t, ectopic);
        double rr = rr0 * (1 + 0.03 * std::sin(2 * pi * 0.25 * t) + 0.01 * n01(rng));
        const bool next_ectopic = (r.bigeminy && (k + 1) % 2 == 1) || (r.weak_ectopic && (k + 1) % 5 == 4);
        if (next_ectopic) rr *= r.bigeminy ? 0.62 : 0.7;
        if (ectopic) rr *= r.bigeminy ? 1.38 : 1.3;
        t += rr;
    }
    return beats;
}

template <class Shape>
void add_beat(std::vector<double>& x, double fs, double t, double before, double after, Shape&& shape) {
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    const auto a = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(std::ceil((t - before) * fs)));
    const auto b = std::min<std::ptrdiff_t>(n - 1, static_cast<std::ptrdiff_t>(std::floor((t + after) * fs)));
    for (auto i = a; i <= b; ++i) x[static_cast<std::size_t>(i)] += shape(static_cast<double>(i) / fs - t);
}

// A sinus beat's P, Q, R, S and T waves as Gaussians, u s from the R wave's centre; `s`
// shortens the QT interval with the RR interval.
double sinus_complex(double u, double s) {
    return 0.12 * gauss(u, -0.16 * s, 0.025) - 0.12 * gauss(u, -0.028, 0.008) + gauss(u, 0, 0.010) -
           0.25 * gauss(u, 0.03, 0.010) + 0.3 * gauss(u, 0.4 * s - 0.1, 0.045 * s);
}

// P, Q, R, S and T waves as Gaussians; the QT interval shortens with the RR interval.
void ecg_beat(std::vector<double>& x, double fs, double t, double rr, bool ventricular) {
    const double s = std::sqrt(std::min(rr, 1.2));
    if (ventricular) {
        add_beat(x, fs, t, 0.3, 0.7, [&](double u) {
            return 1.5 * gauss(u, 0, 0.028) - 0.45 * gauss(u, 0.075, 0.03) - 0.35 * gauss(u, 0.33 * s, 0.07 * s);
        });
        return;
    }
    add_beat(x, fs, t, 0.4, 0.7, [&](double u) { return sinus_complex(u, s); });
}

// A systolic peak rising faster than it falls, then the dicrotic wave after the notch.
void ppg_beat(std::vector<double>& x, double fs, double t, double rr, double amplitude, bool broad = false) {
    const double s = broad ? 1.0 : std::sqrt(std::min(rr, 1.0));
    add_beat(x, fs, t, 0.4, 1.2, [&](double u) {
        const double systolic = u < 0 ? gauss(u, 0, 0.07 * s) : gauss(u, 0, 0.14 * s);
        return amplitude * (systolic + 0.3 * gauss(u, 0.32 * s, 0.06 * s));
    });
}

// Large random excursions: a few slow sinusoids of random phase, several beats high.
void add_motion(std::vector<double>& x, double fs, Interval iv, double amplitude, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    double f[5], ph[5];
    for (int k = 0; k < 5; ++k) {
        f[k] = 0.5 + 4 * u(rng);
        ph[k] = 2 * pi * u(rng);
    }
    for (auto i = static_cast<std::size_t>(iv.start * fs); i < x.size() && static_cast<double>(i) < iv.end * fs; ++i) {
        const double t = static_cast<double>(i) / fs;
        double v = 0;
        for (int k = 0; k < 5; ++k) v += std::sin(2 * pi * f[k] * t + ph[k]);
        x[i] += amplitude * v / 2;
    }
}

// A beat within this of either end may be cut off by it, and is not scored.
constexpr double kCut = 0.3;

Recording synthesise(const Row& r) {
    std::mt19937 rng(r.seed);
    std::normal_distribution<double> n01(0, 1);
    std::uniform_real_distribution<double> u01(0, 1);
    Recording rec;
    rec.fs = r.fs;
    const auto n = static_cast<std::size_t>(r.seconds * r.fs);
    rec.x.assign(n, 0.0);
    const auto beats = beat_times(r, rng);
    for (std::size_t k = 0; k < beats.size(); ++k) {
        const double t = beats[k].first;
        const double rr = k + 1 < beats.size() ? beats[k + 1].first - t : 60 / r.bpm;
        if (r.kind == CardiacKind::ecg) {
            ecg_beat(rec.x, r.fs, t, rr, beats[k].second);
        } else {
            const double modulation = 1 + 0.15 * std::sin(2 * pi * 0.25 * t + 1);
            const double weak = r.weak_minute && t >= 20 && t < 80 ? 0.2 : 1.0;
            ppg_beat(rec.x, r.fs, t, rr, weak * modulation * (beats[k].second ? 0.3 + 0.2 * u01(rng) : 1.0), r.broad);
        }
        if (t >= kCut && t <= r.seconds - kCut) rec.truth.push_back(t);
    }
    const double phase = 2 * pi * u01(rng);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / r.fs;
        double& v = rec.x[i];
        v += 0.01 * n01(rng) + r.wander * std::sin(2 * pi * 0.27 * t + phase) +
             r.hum * std::sin(2 * pi * r.hum_freq * t + phase);
        if (r.inverted) v = -v;
    }
    if (r.spikes > 0) {
        // Biphasic spikes 3 ms wide at a slice rate of one every 70 ms.
        for (double t = 0.01; t < r.seconds; t += 0.07) {
            const double a = r.spikes * (0.8 + 0.4 * u01(rng));
            for (auto i = static_cast<std::size_t>(std::ceil(t * r.fs)); i < n && static_cast<double>(i) < (t + 0.003) * r.fs;
                 ++i)
                rec.x[i] += static_cast<double>(i) < (t + 0.0015) * r.fs ? a : -a;
        }
    }
    if (r.burst > 0) {
        // Before the scan starts (a lead touched, a cable moved) the channel swings by
        // several R waves at the rate of a fast QRS train: its first seconds teach a
        // detector nothing about the beats that follow.
        for (std::size_t i = 0; i < n && static_cast<double>(i) < r.burst_seconds * r.fs; ++i)
            rec.x[i] += r.burst * (std::sin(2 * pi * 8 * static_cast<double>(i) / r.fs) >= 0 ? 1 : -1);
        rec.unscored.push_back({0, r.burst_seconds});
    }
    if (r.pops) {
        // The baseline jumps by several R waves at once and recovers over a few seconds;
        // until it is back within about half the R wave no beat is to be trusted.
        for (double t0 : {20.3, 47.1}) {
            for (auto i = static_cast<std::size_t>(std::ceil(t0 * r.fs)); i < n; ++i)
                rec.x[i] += 4 * std::exp(-(static_cast<double>(i) / r.fs - t0) / 1.5);
            rec.injected.push_back({t0, t0 + 3.0});
        }
    }
    if (r.recovery > 0) {
        // An amplifier's high-pass recovering from a pop: the baseline steps by five R waves
        // and returns exponentially; untrustworthy until within half an R wave.
        const double t0 = 20.3, step = 5;
        for (auto i = static_cast<std::size_t>(std::ceil(t0 * r.fs)); i < n; ++i)
            rec.x[i] += step * std::exp(-(static_cast<double>(i) / r.fs - t0) / r.recovery);
        rec.injected.push_back({t0, t0 + r.recovery * std::log(2 * step)});
    }
    if (r.bursts > 0) {
        for (double t0 : {20.0, 50.0}) {
            const Interval iv{t0, t0 + 8};
            std::vector<double> m(n, 0.0);
            add_motion(m, r.fs, iv, 1.0, rng);
            const auto [lo, hi] = std::minmax_element(m.begin(), m.end());
            for (std::size_t i = 0; i < n; ++i) rec.x[i] += r.bursts * m[i] / (*hi - *lo);
            rec.injected.push_back(iv);
        }
    }
    if (r.rail) {
        // The baseline rises by 0.6 of a wave for 30 s, into a rail at 1.3: the top of
        // every wave there is cut flat, from a tenth to a quarter of its height.
        const Interval iv{20, 50};
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / r.fs;
            const double in = std::clamp(std::min(t - iv.start, iv.end - t) / 0.5, 0.0, 1.0);
            rec.x[i] = std::min(rec.x[i] + 0.6 * (0.5 - 0.5 * std::cos(pi * in)), 1.3);
        }
        rec.injected.push_back(iv);
    }
    if (r.motion || r.clipped) {
        for (double t0 : {25.0, 61.0}) {
            const Interval iv{t0, t0 + 4};
            add_motion(rec.x, r.fs, iv, r.clipped ? 20.0 : 6.0, rng);
            rec.injected.push_back(iv);
        }
        if (r.clipped)
            for (double& v : rec.x) v = std::clamp(v, -3.0, 3.0);
    }
    if (r.flat) {
        const Interval iv{30.0, 34.5};
        const auto a = static_cast<std::size_t>(iv.start * r.fs), b = static_cast<std::size_t>(iv.end * r.fs);
        std::fill(rec.x.begin() + static_cast<std::ptrdiff_t>(a), rec.x.begin() + static_cast<std::ptrdiff_t>(b), 0.0);
        rec.injected.push_back(iv);
    }
    if (r.levels > 0) {
        // Troughs and diastoles of a coarse converter sit on one value for samples on end,
        // reaching new extremes as the baseline wanders: no rail, no flat sensor.
        const auto [lo, hi] = std::minmax_element(rec.x.begin(), rec.x.end());
        const double bottom = *lo, step = (*hi - *lo) / r.levels;
        for (double& v : rec.x) v = bottom + step * std::round((v - bottom) / step);
    }
    return rec;
}

// Beats are scored outside the injected stretches, widened by half a second: a beat at
// the edge of a burst of motion is neither reliably there nor reliably gone.
constexpr double kEdge = 0.5;

bool excluded(double t, const std::vector<Interval>& ivs) {
    return std::any_of(ivs.begin(), ivs.end(), [&](Interval iv) { return t >= iv.start - kEdge && t < iv.end + kEdge; });
}

struct Score {
    std::size_t truth = 0, found = 0, matched = 0;
    double worst = 0;     // s: largest distance of a matched beat
    double rate_error = 0;  // beats/min
    double sensitivity() const { return truth ? static_cast<double>(matched) / static_cast<double>(truth) : 1; }
    double predictivity() const { return found ? static_cast<double>(matched) / static_cast<double>(found) : 1; }
};

// Mean rate over the intervals between consecutive beats that do not cross an injected
// stretch.
double mean_rate(const std::vector<double>& t, const std::vector<Interval>& ivs) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t k = 1; k < t.size(); ++k) {
        const bool crosses = std::any_of(ivs.begin(), ivs.end(), [&](Interval iv) {
            return t[k] >= iv.start - kEdge && t[k - 1] < iv.end + kEdge;
        });
        if (crosses) continue;
        sum += t[k] - t[k - 1];
        ++count;
    }
    return count ? 60.0 * static_cast<double>(count) / sum : 0;
}

Score score(const std::vector<double>& found, const Recording& rec, double tolerance) {
    Score s;
    std::vector<double> f, tr;
    const double end = static_cast<double>(rec.x.size()) / rec.fs;
    for (double t : found)
        if (!excluded(t, rec.injected) && !excluded(t, rec.unscored) && t >= kCut && t <= end - kCut) f.push_back(t);
    for (double t : rec.truth)
        if (!excluded(t, rec.injected) && !excluded(t, rec.unscored)) tr.push_back(t);
    s.truth = tr.size();
    s.found = f.size();
    std::vector<bool> used(f.size(), false);
    for (double t : tr) {
        const auto it = std::lower_bound(f.begin(), f.end(), t);
        std::size_t best = f.size();
        for (auto j : {it - f.begin() - 1, it - f.begin()}) {
            if (j < 0 || static_cast<std::size_t>(j) >= f.size() || used[static_cast<std::size_t>(j)]) continue;
            const auto k = static_cast<std::size_t>(j);
            if (std::fabs(f[k] - t) <= tolerance && (best == f.size() || std::fabs(f[k] - t) < std::fabs(f[best] - t)))
                best = k;
        }
        if (best == f.size()) continue;
        used[best] = true;
        ++s.matched;
        s.worst = std::max(s.worst, std::fabs(f[best] - t));
    }
    std::vector<Interval> skipped = rec.injected;
    skipped.insert(skipped.end(), rec.unscored.begin(), rec.unscored.end());
    s.rate_error = std::fabs(mean_rate(found, skipped) - mean_rate(rec.truth, skipped));
    return s;
}

double flagged_outside(const Beats& b, const std::vector<Interval>& ivs) {
    double total = 0;
    for (const auto& s : b.untrustworthy) {
        double len = s.length;
        for (auto iv : ivs) {
            const double lo = std::max(s.start, iv.start - 1), hi = std::min(s.start + s.length, iv.end + 1);
            if (hi > lo) len -= hi - lo;
        }
        total += std::max(0.0, len);
    }
    return total;
}

// The share of an interval covered by stretches flagged for `why`.
double covered(const Beats& b, Interval iv, const std::string& why) {
    double total = 0;
    for (const auto& s : b.untrustworthy)
        if (s.why == why) total += std::max(0.0, std::min(s.start + s.length, iv.end) - std::max(s.start, iv.start));
    return total / (iv.end - iv.start);
}

bool flagged_within(const Beats& b, Interval iv, const std::string& why) {
    return std::any_of(b.untrustworthy.begin(), b.untrustworthy.end(), [&](const Stretch& s) {
        return s.start < iv.end && s.start + s.length > iv.start && s.why == why;
    });
}

Row ecg(std::string name, double fs, double seconds, double bpm) {
    Row r;
    r.name = std::move(name);
    r.fs = fs;
    r.seconds = seconds;
    r.bpm = bpm;
    return r;
}

Row ppg(std::string name, double fs, double seconds, double bpm) {
    Row r = ecg(std::move(name), fs, seconds, bpm);
    r.kind = CardiacKind::ppg;
    return r;
}

template <class F>
Row with(Row r, F&& f) {
    f(r);
    return r;
}

std::vector<Row> table() {
    return {
        ecg("ecg_30_per_min", 250, 120, 30),
        ecg("ecg_40_per_min", 500, 90, 40),
        ecg("ecg_100_per_min", 360, 60, 100),
        ecg("ecg_180_per_min", 500, 60, 180),
        ecg("ecg_220_per_min", 1000, 60, 220),
        with(ecg("ecg_bigeminy", 500, 90, 75), [](Row& r) { r.bigeminy = true; }),
        with(ecg("ecg_inverted_lead", 250, 60, 70), [](Row& r) { r.inverted = true; }),
        with(ecg("ecg_inverted_bigeminy", 500, 60, 80), [](Row& r) { r.inverted = r.bigeminy = true; }),
        with(ecg("ecg_mains_50", 1000, 60, 70), [](Row& r) { r.hum = 0.8; }),
        with(ecg("ecg_mains_60", 500, 60, 90), [](Row& r) { r.hum = 1.0, r.hum_freq = 60; }),
        with(ecg("ecg_gradient_spikes", 1000, 60, 75), [](Row& r) { r.spikes = 4; }),
        with(ecg("ecg_gradient_spikes_5k", 5000, 60, 65), [](Row& r) { r.spikes = 5; }),
        with(ecg("ecg_wander_100", 250, 60, 70), [](Row& r) { r.wander = 1.0; }),
        // Mains hum up to three times the R wave, at rates where its period is not a whole
        // number of samples; baseline wander of several R waves within a QRS window.
        with(ecg("ecg_mains_50_1x", 360, 60, 75), [](Row& r) { r.hum = 1.0; }),
        with(ecg("ecg_mains_50_3x", 1024, 60, 70), [](Row& r) { r.hum = 3.0; }),
        with(ecg("ecg_mains_50_3x_360", 360, 60, 110), [](Row& r) { r.hum = 3.0, r.bigeminy = true; }),
        with(ecg("ecg_mains_60_1x", 1024, 60, 80), [](Row& r) { r.hum = 1.0, r.hum_freq = 60; }),
        with(ecg("ecg_mains_60_3x", 500, 60, 65), [](Row& r) { r.hum = 3.0, r.hum_freq = 60; }),
        with(ecg("ecg_mains_60_3x_200", 200, 60, 90), [](Row& r) { r.hum = 3.0, r.hum_freq = 60; }),
        with(ecg("ecg_wander_500", 360, 60, 50), [](Row& r) { r.wander = 5.0; }),
        with(ecg("ecg_wander_800", 500, 60, 45), [](Row& r) { r.wander = 8.0; }),
        with(ecg("ecg_wander_500_inverted", 1000, 60, 55), [](Row& r) { r.wander = 5.0, r.inverted = true; }),
        with(ecg("ecg_burst_before_scan", 500, 60, 75), [](Row& r) { r.burst = 3.0; }),
        with(ecg("ecg_long_burst_before_scan", 360, 60, 60), [](Row& r) { r.burst = 3.0, r.burst_seconds = 4; }),
        with(ecg("ecg_electrode_pops", 500, 70, 72), [](Row& r) { r.pops = true, r.why = "pop"; }),
        with(ecg("ecg_motion", 500, 90, 80), [](Row& r) { r.motion = true, r.why = "motion"; }),
        with(ecg("ecg_pop_recovery", 500, 60, 75), [](Row& r) { r.recovery = 4, r.why = "pop"; }),
        with(ecg("ecg_pop_recovery_fast", 250, 60, 110), [](Row& r) { r.recovery = 2.5, r.why = "pop", r.seed = 6; }),
        ecg("ecg_fs_50", 50, 90, 70),
        ecg("ecg_fs_100", 100, 90, 70),
        ecg("ecg_fs_5000", 5000, 60, 70),
        ppg("ppg_30_per_min", 100, 120, 30),
        with(ppg("ppg_30_per_min_wander", 250, 120, 30), [](Row& r) { r.wander = 0.4, r.seed = 13; }),
        ppg("ppg_40_per_min", 100, 120, 40),
        ppg("ppg_100_per_min", 100, 60, 100),
        ppg("ppg_180_per_min", 250, 60, 180),
        with(ppg("ppg_180_per_min_broad", 100, 60, 180), [](Row& r) { r.broad = true; }),
        with(ppg("ppg_200_per_min_broad", 100, 60, 200), [](Row& r) { r.broad = true; }),
        with(ppg("ppg_220_per_min_broad", 250, 60, 220), [](Row& r) { r.broad = true; }),
        with(ppg("ppg_220_per_min", 100, 60, 220), [](Row& r) { r.seed = 2; }),
        ppg("ppg_wander_0", 100, 60, 70),
        with(ppg("ppg_wander_40", 100, 60, 70), [](Row& r) { r.wander = 0.4; }),
        with(ppg("ppg_wander_100", 250, 90, 65), [](Row& r) { r.wander = 1.0; }),
        with(ppg("ppg_weak_after_ectopic", 100, 90, 70), [](Row& r) { r.weak_ectopic = true; }),
        with(ppg("ppg_motion", 100, 90, 75), [](Row& r) { r.motion = true, r.why = "motion"; }),
        with(ppg("ppg_flat", 250, 60, 70), [](Row& r) { r.flat = true, r.why = "flat"; }),
        with(ppg("ppg_clipped", 500, 90, 70), [](Row& r) { r.clipped = true, r.why = "clipped"; }),
        with(ppg("ppg_rail_30_s", 100, 80, 70), [](Row& r) { r.rail = true, r.why = "clipped"; }),
        with(ppg("ppg_rail_30_s_slow", 500, 80, 45), [](Row& r) { r.rail = true, r.why = "clipped", r.seed = 3; }),
        with(ppg("ppg_motion_twice", 100, 80, 75), [](Row& r) { r.bursts = 2, r.why = "motion"; }),
        with(ppg("ppg_motion_twice_250", 250, 80, 65), [](Row& r) { r.bursts = 2, r.why = "motion", r.seed = 4; }),
        with(ppg("ppg_weak_minute", 100, 140, 70), [](Row& r) { r.weak_minute = true, r.tolerated = 2; }),
        with(ppg("ppg_weak_minute_fast", 250, 140, 120), [](Row& r) { r.weak_minute = true, r.seed = 5, r.tolerated = 2; }),
        with(ppg("ppg_coarse_converter", 100, 120, 70), [](Row& r) { r.levels = 48, r.wander = 0.3; }),
        with(ecg("ecg_coarse_converter", 250, 90, 70), [](Row& r) { r.levels = 64; }),
        ppg("ppg_fs_50", 50, 90, 70),
        ppg("ppg_fs_1000", 1000, 60, 70),
        ppg("ppg_fs_5000", 5000, 60, 70),
    };
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class BeatTable : public testing::TestWithParam<Row> {};

TEST_P(BeatTable, FindsTheTrueBeatsAndFlagsOnlyTheArtefacts) {
    const Row& row = GetParam();
    const Recording rec = synthesise(row);
    const Beats b = detect_beats(rec.x, row.fs, row.kind);
    const bool ecg_row = row.kind == CardiacKind::ecg;
    const Score s = score(b.times, rec, ecg_row ? 0.05 : 0.10);
    std::vector<Interval> expected_flags = rec.injected;
    expected_flags.insert(expected_flags.end(), rec.unscored.begin(), rec.unscored.end());
    const double outside = flagged_outside(b, expected_flags);
    double least = 1;  // the smallest share of an injected stretch that is flagged
    for (auto iv : rec.injected) least = std::min(least, covered(b, iv, row.why));
    std::printf("%-24s %5.0f Hz  beats %3zu/%3zu  Se %.4f  +P %.4f  worst %5.1f ms  rate error %.2f/min  "
                "flagged %zu (%.2f s outside the injected, %.0f %% of each at least)\n",
                row.name.c_str(), row.fs, s.found, s.truth, s.sensitivity(), s.predictivity(), 1000 * s.worst,
                s.rate_error, b.untrustworthy.size(), outside, 100 * least);
    EXPECT_GE(s.sensitivity(), 0.99);
    EXPECT_GE(s.predictivity(), 0.99);
    if (ecg_row) {
        EXPECT_LE(s.worst, 0.020);
    }
    EXPECT_LE(s.rate_error, 1.0);
    EXPECT_EQ(b.inverted, row.inverted);
    EXPECT_LE(outside, row.tolerated + 1e-9);
    for (auto iv : rec.injected) {
        EXPECT_TRUE(flagged_within(b, iv, row.why)) << iv.start << " s, " << row.why;
        EXPECT_GE(covered(b, iv, row.why), 0.8) << iv.start << " s, " << row.why;
    }
    EXPECT_FALSE(b.kind_suspected.has_value()) << "a " << (ecg_row ? "pulse" : "ECG") << " suspected";
    for (const auto& st : b.untrustworthy)
        for (double t : b.times) EXPECT_FALSE(t >= st.start && t < st.start + st.length) << t << " s inside " << st.why;
    EXPECT_TRUE(std::is_sorted(b.times.begin(), b.times.end()));
}

INSTANTIATE_TEST_SUITE_P(Rows, BeatTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Row>& i) { return i.param.name; });

Beats in_pieces(const Recording& rec, const Row& row, std::size_t piece, unsigned seed) {
    BeatDetector d(row.kind, row.fs);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(0, 2 * piece);
    for (std::size_t i = 0; i < rec.x.size();) {
        const std::size_t n = std::min(seed ? size(rng) : piece, rec.x.size() - i);
        d.push(rec.x.data() + i, n);
        i += n;
    }
    return d.finish();
}

// A channel read as the other kind of cardiac signal says so: narrow R waves found by the
// pulse detector, broad pulse waves by the ECG detector. (Each row of the table, read as
// what it is, names nothing.)
TEST(BeatDetector, NamesTheKindTheChannelLooksLike) {
    struct Case {
        Row row;
        CardiacKind read_as;
        CardiacKind looks_like;
    };
    const std::vector<Case> cases = {
        {ecg("ecg", 500, 60, 70), CardiacKind::ppg, CardiacKind::ecg},
        {ecg("ecg_fast_coarse", 50, 60, 180), CardiacKind::ppg, CardiacKind::ecg},
        {with(ecg("ecg_bigeminy", 250, 60, 75), [](Row& r) { r.bigeminy = true, r.seed = 7; }), CardiacKind::ppg,
         CardiacKind::ecg},
        {ppg("ppg", 100, 60, 70), CardiacKind::ecg, CardiacKind::ppg},
        {with(ppg("ppg_220_broad", 250, 60, 220), [](Row& r) { r.broad = true; }), CardiacKind::ecg, CardiacKind::ppg},
        {ppg("ppg_220", 1000, 60, 220), CardiacKind::ecg, CardiacKind::ppg},
    };
    for (const Case& c : cases) {
        const Recording rec = synthesise(c.row);
        const Beats b = detect_beats(rec.x, c.row.fs, c.read_as);
        ASSERT_TRUE(b.kind_suspected.has_value()) << c.row.name;
        EXPECT_EQ(*b.kind_suspected, c.looks_like) << c.row.name;
        // The same in pieces: the widths are measured as the beats are found.
        EXPECT_EQ(in_pieces(rec, with(c.row, [&](Row& r) { r.kind = c.read_as; }), 333, 3).kind_suspected,
                  b.kind_suspected);
    }
    // Too few beats to judge: no hint either way.
    const Recording rec = synthesise(ecg("short", 500, 4, 60));
    EXPECT_FALSE(detect_beats(rec.x, 500, CardiacKind::ppg).kind_suspected.has_value());
}

TEST(BeatDetector, GivesTheSameBeatsWhateverThePieceSizes) {
    const std::vector<Row> rows = {
        with(ecg("ecg", 1000, 40, 80), [](Row& r) { r.spikes = 4, r.bigeminy = true, r.inverted = true; }),
        with(ecg("ecg_disturbed", 360, 40, 80), [](Row& r) { r.hum = 3, r.wander = 5, r.burst = 3; }),
        with(ppg("ppg", 100, 40, 75), [](Row& r) { r.motion = true, r.weak_ectopic = true; }),
        with(ppg("ppg_rail_bursts", 250, 80, 80), [](Row& r) { r.rail = true, r.bursts = 2; }),
    };
    for (const Row& row : rows) {
        const Recording rec = synthesise(row);
        const Beats whole = detect_beats(rec.x, row.fs, row.kind);
        ASSERT_GT(whole.times.size(), 30u) << row.name;
        for (auto [piece, seed] : {std::pair{1ul, 0u}, {7ul, 0u}, {4096ul, 0u}, {300ul, 5u}}) {
            const Beats b = in_pieces(rec, row, piece, seed);
            EXPECT_EQ(b.times, whole.times) << row.name << " in pieces of " << piece;
            EXPECT_EQ(b.inverted, whole.inverted);
            ASSERT_EQ(b.untrustworthy.size(), whole.untrustworthy.size()) << row.name;
            for (std::size_t k = 0; k < b.untrustworthy.size(); ++k) {
                EXPECT_EQ(b.untrustworthy[k].start, whole.untrustworthy[k].start);
                EXPECT_EQ(b.untrustworthy[k].length, whole.untrustworthy[k].length);
                EXPECT_EQ(b.untrustworthy[k].why, whole.untrustworthy[k].why);
            }
        }
    }
}

// The rings and queues hold a few seconds of the channel, however long it runs.
TEST(BeatDetector, MemoryDoesNotGrowWithTheRecording) {
    for (CardiacKind kind : {CardiacKind::ecg, CardiacKind::ppg}) {
        Row row = kind == CardiacKind::ecg ? ecg("ecg", 1000, 600, 70) : ppg("ppg", 1000, 600, 70);
        row.motion = true;
        const Recording rec = synthesise(row);
        BeatDetector d(kind, row.fs);
        std::size_t at_30s = 0, largest = 0;
        for (std::size_t i = 0; i < rec.x.size(); i += 1000) {
            d.push(rec.x.data() + i, std::min<std::size_t>(1000, rec.x.size() - i));
            largest = std::max(largest, d.retained_samples());
            if (i + 1000 == 30000) at_30s = d.retained_samples();
        }
        EXPECT_LE(largest, static_cast<std::size_t>(15 * row.fs));
        EXPECT_LE(largest, at_30s + static_cast<std::size_t>(row.fs));
        EXPECT_GT(d.finish().times.size(), 500u);
    }
}

TEST(BeatDetector, NothingToFindInNothing) {
    for (CardiacKind kind : {CardiacKind::ecg, CardiacKind::ppg}) {
        EXPECT_TRUE(detect_beats({}, 500, kind).times.empty());
        const Beats flat = detect_beats(std::vector<double>(5000, 1.5), 500, kind);
        EXPECT_TRUE(flat.times.empty());
    }
    EXPECT_THROW(BeatDetector(CardiacKind::ecg, 0), std::invalid_argument);
    BeatDetector d(CardiacKind::ppg, 100);
    d.finish();
    const double x = 0;
    EXPECT_THROW(d.push(&x, 1), std::logic_error);
}

// Whatever fills the first seconds (a burst of QRS-like swings, strong gradient spikes from
// the first sample, an electrode pop), the levels are learnt again from the beats that
// follow: every beat from 5 s after the artefact's end on is found, and nothing else.
TEST(BeatDetector, LearnsItsLevelsAgainAfterAnArtefactAtTheStart) {
    struct Start {
        const char* name;
        double end;  // s: the artefact's end
        double (*add)(double t);
    };
    const Start starts[] = {
        {"square wave, 3 x R, 1 s", 1.0, [](double t) { return t < 1 ? (std::sin(2 * pi * 8 * t) >= 0 ? 3.0 : -3.0) : 0; }},
        {"10 Hz sine, 3 x R, 3 s", 3.0, [](double t) { return t < 3 ? 3 * std::sin(2 * pi * 10 * t) : 0; }},
        {"gradient spikes, 12 x R, 2 s", 2.0,
         [](double t) {
             // 6 ms biphasic spikes every 50 ms from the first sample.
             const double u = std::fmod(t, 0.05);
             return t >= 2 ? 0.0 : u < 0.003 ? 12.0 : u < 0.006 ? -12.0 : 0.0;
         }},
        {"electrode pop, 6 x R, at 0.4 s", 2.0,
         [](double t) { return t < 0.4 ? 0.0 : 6 * std::exp(-(t - 0.4) / 0.4); }},
    };
    for (double fs : {250.0, 1000.0})
        for (const Start& st : starts) {
            SCOPED_TRACE(testing::Message() << st.name << " at " << fs << " Hz");
            Recording rec = synthesise(ecg("start", fs, 40, 75));
            for (std::size_t i = 0; i < rec.x.size(); ++i) rec.x[i] += st.add(static_cast<double>(i) / fs);
            rec.unscored.push_back({0, st.end + 5 - kEdge});
            const Beats b = detect_beats(rec.x, fs, CardiacKind::ecg);
            const Score s = score(b.times, rec, 0.02);
            EXPECT_EQ(s.matched, s.truth);
            EXPECT_EQ(s.found, s.truth);
            EXPECT_FALSE(b.inverted);
        }
}

// A lead off for 8 s comes back on a baseline 0.8 of an R wave high that settles over a
// third of a second: the band-pass still rings from the return when the flat stretch ends,
// and its energy peaks like a QRS complex's. No beat is taken from it; the sinus beats
// before and after the stretch are all found.
TEST(BeatDetector, TakesNoBeatFromTheRingingAfterAFlaggedStretch) {
    for (double fs : {250.0, 500.0}) {
        SCOPED_TRACE(fs);
        const double rr = 0.8, seconds = 50, off = 20, on = 28;
        std::vector<double> centres;
        for (double t = 0.5; t < seconds - kCut; t += rr) centres.push_back(t);
        std::vector<double> x(static_cast<std::size_t>(seconds * fs), 0.0);
        for (double c : centres) ecg_beat(x, fs, c, rr, false);
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0, 0.01);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / fs;
            if (t >= off && t < on)
                x[i] = 0.001 * noise(rng);
            else
                x[i] += noise(rng) + (t >= on ? 0.8 * std::min(1.0, (t - on) / 0.02) * std::exp(-(t - on) / 0.3) : 0);
        }
        const Beats b = detect_beats(x, fs, CardiacKind::ecg);
        ASSERT_EQ(b.untrustworthy.size(), 1u);
        EXPECT_EQ(b.untrustworthy[0].why, "flat");
        EXPECT_NEAR(b.untrustworthy[0].start + b.untrustworthy[0].length, on, 0.25);
        std::vector<double> expected;
        for (double c : centres)
            if (c < off || c >= on) expected.push_back(c);
        ASSERT_EQ(b.times.size(), expected.size()) << testing::PrintToString(b.times);
        for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(b.times[k], expected[k], 0.005);
    }
}

// At 250 Hz whole samples lie 4 ms apart: each R peak is placed where the complex itself
// peaks, between them, and not on the sample nearest to it.
TEST(BeatDetector, PlacesEachRPeakBetweenSamples) {
    const double fs = 250, rr = 0.84, seconds = 40;
    // How far past a whole sample each R wave is centred, in samples: never near one.
    const double past[] = {0.3, 0.5, -0.4, 0.65, -0.3};
    std::vector<double> centres;
    for (std::size_t k = 0; 1 + static_cast<double>(k) * rr < seconds - 1; ++k)
        centres.push_back((std::round((1 + static_cast<double>(k) * rr) * fs) + past[k % 5]) / fs);
    std::vector<double> x(static_cast<std::size_t>(seconds * fs), 0.0);
    for (double c : centres) ecg_beat(x, fs, c, rr, false);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.002);
    for (double& v : x) v += noise(rng);
    // The Q and S waves move the complex's peak a little off the R wave's centre.
    const double s = std::sqrt(std::min(rr, 1.2));
    double peak = 0;
    for (double u = -0.002; u <= 0.002; u += 1e-7)
        if (sinus_complex(u, s) > sinus_complex(peak, s)) peak = u;

    const Beats b = detect_beats(x, fs, CardiacKind::ecg);
    ASSERT_EQ(b.times.size(), centres.size());
    for (std::size_t k = 0; k < centres.size(); ++k)
        EXPECT_NEAR(b.times[k], centres[k] + peak, 0.1 / fs) << "beat " << k;
}

// physconv stores each beat on the profile's grid sample nearest to its R peak. Peaks lie
// 0.3 to 0.7 of a grid sample past one, so that rounding down would move every other one.
TEST(Physconv, StoresEachBeatOnTheNearestGridSample) {
    const double fs = 250, start = -5, seconds = 65, rr = 0.83, Tcard = fmri::profile_a.Tcard;
    const double past[] = {0.3, 0.7, 0.4, 0.6};
    const double s = std::sqrt(std::min(rr, 1.2));
    double peak = 0;  // of the complex, from the R wave's centre
    for (double u = -0.002; u <= 0.002; u += 1e-7)
        if (sinus_complex(u, s) > sinus_complex(peak, s)) peak = u;
    // Grid positions (cardiac samples from the recording's first) of the R peaks.
    std::vector<double> at;
    for (std::size_t k = 0; 0.3 + static_cast<double>(k) * rr < seconds; ++k)
        at.push_back(std::round((0.3 + static_cast<double>(k) * rr) / Tcard) + past[k % 4]);
    std::vector<double> x(static_cast<std::size_t>(seconds * fs), 0.0);
    for (double g : at) ecg_beat(x, fs, g * Tcard - peak, rr, false);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 0.002);
    std::string tsv;
    char line[64];
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / fs + start;
        std::snprintf(line, sizeof line, "%.5f\t%.3f\t0\n", x[i] + noise(rng), 500 * std::sin(2 * pi * 0.25 * t));
        tsv += line;
    }
    testing_support::TempDir dir;
    testing_support::write_file(dir / "p.tsv", tsv);
    testing_support::write_file(dir / "p.json", "{\"SamplingFrequency\": 250, \"StartTime\": -5, "
                                                "\"Columns\": [\"cardiac\", \"respiratory\", \"trigger\"]}\n");
    const testing_support::RunResult r = testing_support::run(
        {PROGRAM_PHYSCONV, "-p", "a", "-k", "ecg", "p.tsv", "p.json", "30", "2", "rec.phys"}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    fmri::RecordingSections sec;
    std::string why;
    ASSERT_TRUE(fmri::split_recording(testing_support::read_file(dir / "rec.phys"), sec, why)) << why;

    // Beats within half a second of either end of the grid (65 s, 6500 samples) may be cut.
    std::vector<long long> expected, stored;
    for (double g : at)
        if (g >= 50 && g < 6450) expected.push_back(std::llround(g));
    for (int k : sec.triggers)
        if (k >= 50 && k < 6450) stored.push_back(k);
    EXPECT_EQ(stored, expected);
}

TEST(ParabolicOffset, FindsTheVertexBetweenSamples) {
    // y = -(t - 0.3)^2 sampled at -1, 0, 1.
    EXPECT_NEAR(parabolic_offset(-1.69, -0.09, -0.49), 0.3, 1e-12);
    EXPECT_EQ(parabolic_offset(1, 1, 1), 0.0);  // a plateau has no vertex
}

}  // namespace
