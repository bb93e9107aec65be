#include "quality.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace fmri::physconv {

namespace {

// Linear interpolation between the closest ranks, as numpy's default percentile.
double percentile(std::vector<double> x, double q) {
    if (x.empty()) return 0;
    std::sort(x.begin(), x.end());
    const double pos = q * static_cast<double>(x.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, x.size() - 1);
    return x[lo] + (x[hi] - x[lo]) * (pos - static_cast<double>(lo));
}

// Intervals shorter than this or longer are no heart's (220 and 30 beats/min): an infant's
// or a stressed subject's pulse reaches 220.
constexpr double shortest_interval = 60.0 / 220.0, longest_interval = 2.0;
// A beat interval longer than this many times the scan's median is a beat missed, and the
// time it spans is not covered by the written beats.
constexpr double covered_interval_factor = 1.5;
// An interval this far off its neighbours' median is a missed, an extra or a misplaced beat.
constexpr double neighbour_tolerance = 0.25;
constexpr std::size_t neighbourhood = 9;

// Breathing changes over seconds: a 6 s window holds at least half a slow breath.
constexpr double flat_window = 6.0;
constexpr double flat_fraction = 0.1;

}  // namespace

CleanupOutcome simulate_cleanup(const std::vector<std::int64_t>& beats, const fmri::Profile& p,
                                const fmri::ToolPhysio& tool) {
    CleanupOutcome c;
    std::vector<float> strig;
    strig.reserve(beats.size());
    for (std::int64_t b : beats) strig.push_back(static_cast<float>(static_cast<double>(b) * p.Tcard));
    if (strig.size() < 2) {
        c.refused = "fewer than two beats";
        return c;
    }
    std::vector<float> cleaned;
    std::string why;
    if (!fmri::clean_triggers(strig, fmri::mean_trigger_interval(strig), tool.hrthrsh, cleaned, why)) {
        c.refused = why;
        return c;
    }
    c.cleaned = cleaned.size();
    if (cleaned.size() < 2) c.refused = "fewer than two beats after the clean-up";
    // The clean-up keeps a stored trigger's value exactly or makes a new one: what the two
    // lists share was kept.
    std::vector<float> kept;
    std::vector<float> sorted_cleaned = cleaned;
    std::sort(sorted_cleaned.begin(), sorted_cleaned.end());
    std::set_intersection(strig.begin(), strig.end(), sorted_cleaned.begin(), sorted_cleaned.end(),
                          std::back_inserter(kept));
    c.inserted = static_cast<std::int64_t>(cleaned.size() - kept.size());
    c.dropped = static_cast<std::int64_t>(strig.size() - kept.size());
    return c;
}

std::vector<bool> implausible(const std::vector<double>& intervals) {
    const std::size_t n = intervals.size();
    std::vector<bool> out(n, false);
    std::vector<double> around;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = intervals[i];
        if (d < shortest_interval || d > longest_interval) {
            out[i] = true;
            continue;
        }
        const std::size_t half = neighbourhood / 2;
        const std::size_t from = i >= half ? i - half : 0;
        const std::size_t to = std::min(n, i + half + 1);
        around.assign(intervals.begin() + static_cast<std::ptrdiff_t>(from),
                      intervals.begin() + static_cast<std::ptrdiff_t>(to));
        const double m = percentile(around, 0.5);
        out[i] = std::fabs(d - m) > neighbour_tolerance * m;
    }
    return out;
}

double respiration_flat_share(const std::vector<int>& resp, double Tresp, double from, double to) {
    const auto first = static_cast<std::size_t>(std::clamp(std::ceil(from / Tresp - 1e-9), 0.0,
                                                           static_cast<double>(resp.size())));
    const auto last = static_cast<std::size_t>(std::clamp(std::ceil(to / Tresp - 1e-9), 0.0,
                                                          static_cast<double>(resp.size())));
    if (last <= first) return 0;
    const std::size_t w = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(flat_window / Tresp)));
    struct Window {
        std::size_t length;
        double range;
    };
    std::vector<Window> windows;
    for (std::size_t a = first; a < last; a += w) {
        std::size_t b = std::min(last, a + w);
        // A short tail joins the window before it rather than being judged on a breath's part.
        if (last - b < w / 2) b = last;
        const auto [lo, hi] = std::minmax_element(resp.begin() + static_cast<std::ptrdiff_t>(a),
                                                  resp.begin() + static_cast<std::ptrdiff_t>(b));
        windows.push_back({b - a, static_cast<double>(*hi) - static_cast<double>(*lo)});
        if (b == last) break;
    }
    std::vector<double> ranges;
    for (const Window& x : windows) ranges.push_back(x.range);
    const double typical = percentile(ranges, 0.9);
    std::size_t flat = 0;
    for (const Window& x : windows)
        if (!(x.range >= flat_fraction * typical) || typical <= 0) flat += x.length;
    return static_cast<double>(flat) / static_cast<double>(last - first);
}

namespace {

// The longest stretch of the scan without a written beat (its start and end count as edges),
// and the share of the scan lying in intervals no longer than 1.5 times the scan's median.
void coverage(RecordingQuality& q, const std::vector<std::int64_t>& beats, double Tcard, double scan_from,
              double scan_to) {
    const double scan_length = scan_to - scan_from;
    std::vector<double> inside;  // intervals whose middle lies in the scan
    for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
        const double a = static_cast<double>(beats[i]) * Tcard, b = static_cast<double>(beats[i + 1]) * Tcard;
        const double mid = (a + b) / 2;
        if (mid >= scan_from && mid < scan_to) inside.push_back(b - a);
    }
    const double longest_covered = covered_interval_factor * percentile(inside, 0.5);
    double last = scan_from, gap = 0, covered = 0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const double t = static_cast<double>(beats[i]) * Tcard;
        if (i > 0 && !inside.empty()) {
            const double a = static_cast<double>(beats[i - 1]) * Tcard;
            if (t - a <= longest_covered)
                covered += std::max(0.0, std::min(t, scan_to) - std::max(a, scan_from));
        }
        if (t < scan_from || t > scan_to) continue;
        gap = std::max(gap, t - last);
        last = t;
    }
    q.longest_beat_gap = std::max(gap, scan_to - last);
    q.beat_coverage = scan_length > 0 ? std::min(1.0, covered / scan_length) : 0;
}

}  // namespace

RecordingQuality assess_recording(const std::vector<std::int64_t>& beats, const std::vector<Span>& untrustworthy,
                                  const std::vector<int>& resp, const fmri::Profile& p, double scan_from,
                                  double scan_length) {
    RecordingQuality q;
    q.beats = beats.size();
    q.untrustworthy = untrustworthy;
    q.scan_start = scan_from;
    const double scan_to = scan_from + scan_length;

    std::vector<double> intervals;
    std::vector<std::size_t> first_beat;
    for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
        const double a = static_cast<double>(beats[i]) * p.Tcard, b = static_cast<double>(beats[i + 1]) * p.Tcard;
        const double mid = (a + b) / 2;
        if (mid < scan_from || mid >= scan_to) continue;
        // Beats on both sides of a stretch nobody trusts are no interval of the heart's.
        const bool spans = std::any_of(untrustworthy.begin(), untrustworthy.end(),
                                       [&](const Span& s) { return s.start < b && s.end() > a; });
        if (spans) continue;
        intervals.push_back(b - a);
        first_beat.push_back(i);
    }
    q.intervals = intervals.size();
    coverage(q, beats, p.Tcard, scan_from, scan_to);
    if (!intervals.empty()) {
        std::vector<double> rates;
        for (double d : intervals) rates.push_back(60.0 / d);
        q.rate_median = percentile(rates, 0.5);
        q.rate_p05 = percentile(rates, 0.05);
        q.rate_p95 = percentile(rates, 0.95);
        const std::vector<bool> bad = implausible(intervals);
        for (std::size_t k = 0; k < bad.size(); ++k)
            if (bad[k]) q.implausible.push_back(first_beat[k]);
        q.implausible_share = static_cast<double>(q.implausible.size()) / static_cast<double>(intervals.size());
    }

    double covered = 0;
    for (const Span& s : untrustworthy)
        covered += std::max(0.0, std::min(s.end(), scan_to) - std::max(s.start, scan_from));
    q.untrustworthy_share = scan_length > 0 ? std::min(1.0, covered / scan_length) : 0;

    q.regression = simulate_cleanup(beats, p, fmri::regression_physio);
    q.phase = simulate_cleanup(beats, p, fmri::phase_physio);
    q.respiration_flat_share = respiration_flat_share(resp, p.Tresp, scan_from, scan_to);
    return q;
}

std::string quality_json(const RecordingQuality& q) {
    nlohmann::ordered_json j;
    j["BeatsDetected"] = q.beats;
    // No interval inside the scan gives no rate: null, never a rate of 0.
    auto rate = [&](double r) { return q.intervals > 0 ? nlohmann::ordered_json(r) : nlohmann::ordered_json(); };
    j["HeartRateMedian"] = rate(q.rate_median);
    j["HeartRateP05"] = rate(q.rate_p05);
    j["HeartRateP95"] = rate(q.rate_p95);
    j["IntervalsJudged"] = q.intervals;
    j["LongestBeatGap"] = q.longest_beat_gap;
    j["BeatCoverage"] = q.beat_coverage;
    j["ImplausibleIntervalsShare"] = q.implausible_share;
    j["ImplausibleIntervals"] = q.implausible;
    j["UntrustworthyShare"] = q.untrustworthy_share;
    j["Untrustworthy"] = nlohmann::ordered_json::array();
    for (const Span& s : q.untrustworthy)
        j["Untrustworthy"].push_back({{"Start", s.start}, {"Length", s.length}, {"Reason", s.why}});
    j["CleanupInserted"] = {{"physregr", q.regression.inserted}, {"phasecorr", q.phase.inserted}};
    j["CleanupDropped"] = {{"physregr", q.regression.dropped}, {"phasecorr", q.phase.dropped}};
    j["RespirationFlatShare"] = q.respiration_flat_share;
    j["CardiacKind"] = q.cardiac_kind == CardiacKind::ecg ? "ecg" : "ppg";
    j["Inverted"] = q.inverted;
    j["CardiacKindSuspected"] = !q.kind_suspected ? nlohmann::ordered_json()
                                : *q.kind_suspected == CardiacKind::ecg ? nlohmann::ordered_json("ecg")
                                                                        : nlohmann::ordered_json("ppg");
    j["ScanStart"] = q.scan_start;
    return j.dump(2) + "\n";
}

}  // namespace fmri::physconv
