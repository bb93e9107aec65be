// Beat detection at the cardiac channel's own rate, in one streaming pass.
//
// Every stage works sample by sample on small rings, so that the result does not depend on
// how the caller cuts the channel into pieces and memory does not grow with its length.
// Sample indices are kept in the channel's own numbering throughout: a stage that needs
// samples after the one it judges (a centred median, a centred average, a decision that
// waits for the artefact flags) simply judges an older index.
#include "beats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <optional>
#include <stdexcept>

namespace fmri::physconv {

// ---- Filters ----

Biquad Biquad::lowpass(double f, double fs, double q) {
    const double w = 2 * std::numbers::pi * f / fs, c = std::cos(w), a = std::sin(w) / (2 * q);
    return Biquad::normalised((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + a, -2 * c, 1 - a);
}

Biquad Biquad::highpass(double f, double fs, double q) {
    const double w = 2 * std::numbers::pi * f / fs, c = std::cos(w), a = std::sin(w) / (2 * q);
    return Biquad::normalised((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + a, -2 * c, 1 - a);
}

Biquad Biquad::notch(double f, double fs, double q) {
    const double w = 2 * std::numbers::pi * f / fs, c = std::cos(w), a = std::sin(w) / (2 * q);
    return Biquad::normalised(1, -2 * c, 1, 1 + a, -2 * c, 1 - a);
}

Biquad Biquad::bandpass(double f, double fs, double q) {
    const double w = 2 * std::numbers::pi * f / fs, c = std::cos(w), a = std::sin(w) / (2 * q);
    return Biquad::normalised(a, 0, -a, 1 + a, -2 * c, 1 - a);
}

Biquad Biquad::normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    Biquad q;
    q.b0 = b0 / a0;
    q.b1 = b1 / a0;
    q.b2 = b2 / a0;
    q.a1 = a1 / a0;
    q.a2 = a2 / a0;
    return q;
}

double Biquad::settle(double x) {
    const double y = x * (b0 + b1 + b2) / (1 + a1 + a2);
    z1 = y - b0 * x;
    z2 = b2 * x - a2 * y;
    return y;
}

double Biquad::step(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
}

double parabolic_offset(double ym, double y0, double yp) {
    const double den = ym - 2 * y0 + yp;
    if (!(den < 0)) return 0;  // not a strict maximum: keep the sample itself
    return std::clamp(0.5 * (ym - yp) / den, -0.5, 0.5);
}

namespace {

constexpr double kButterworthQ = std::numbers::sqrt2 / 2;

// A filter whose corner lies too close to the Nyquist frequency would no longer do what
// it is meant to (a notch at fs/2 removes nothing but the alternating sample), so it is
// left out at such rates.
bool representable(double f, double fs) { return f < 0.45 * fs; }

std::size_t at_least(std::size_t lo, double samples) {
    return std::max(lo, static_cast<std::size_t>(std::llround(samples)));
}

// A fixed-size ring addressed by absolute sample index; reading outside the last `size`
// samples is a programming error.
class Ring {
public:
    explicit Ring(std::size_t n) : v_(std::max<std::size_t>(n, 1), 0.0) {}
    void put(std::int64_t i, double x) { v_[slot(i)] = x; }
    double at(std::int64_t i) const { return v_[slot(i)]; }
    std::size_t size() const { return v_.size(); }

private:
    std::size_t slot(std::int64_t i) const { return static_cast<std::size_t>(i) % v_.size(); }
    std::vector<double> v_;
};

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// ---- Gradient-spike suppression (ECG) ----

// The scanner's gradient artefact is a train of spikes a few milliseconds wide and far
// larger than the R wave. A centred running median as wide as two of the widest spikes
// sees through them; only samples that stand out from that median by a good part of the
// local QRS excursion are replaced, so that clean R peaks keep their raw shape.
struct Despiker {
    static constexpr double kWindow = 0.013;      // s: over twice a 5 ms spike
    static constexpr double kExcursionLag = 0.04;  // s: about the rise time of an R wave
    static constexpr double kMemory = 3.0;         // s: the excursion scale forgets slowly
    static constexpr double kSpikeShare = 0.5;     // of the QRS excursion: the median of
                                                   // a clean R peak stays within a few %
    // Mains hum moves every sample away from a median as short as a spike by up to twice
    // its amplitude: samples are replaced only beyond that reach, so that strong hum keeps
    // its crests and the R waves riding on them.
    static constexpr double kHumReach = 2.0;
    static constexpr double kHumMemory = 0.25;  // s: a dozen mains periods
    // Below this rate a spike of a few ms is not even one sample, and a median of three
    // samples would cut every R peak.
    static constexpr double kMinRate = 200;

    bool on = false;
    std::size_t w = 1, h = 0, lag = 1;
    Ring raw{1}, med{1};
    std::vector<double> scratch;
    double envelope = 0, decay = 1;
    std::vector<Biquad> hum_probe;
    std::vector<double> hum_power;
    double hum_decay = 0;
    std::int64_t n = 0;  // raw samples taken

    Despiker(double fs, CardiacKind kind) : on(kind == CardiacKind::ecg && fs >= kMinRate) {
        if (!on) return;
        w = at_least(3, kWindow * fs) | 1;
        h = w / 2;
        lag = at_least(1, kExcursionLag * fs);
        raw = Ring(w);
        med = Ring(lag + 1);
        scratch.resize(w);
        decay = std::exp(-1 / (kMemory * fs));
        hum_decay = std::exp(-1 / (kHumMemory * fs));
        for (double f : {50.0, 60.0})
            if (representable(f, fs)) {
                hum_probe.push_back(Biquad::bandpass(f, fs, 10));
                hum_power.push_back(0);
            }
    }

    // Takes raw sample n; gives the cleaned sample n - h once it has its whole window.
    template <class Out>
    void take(double x, Out&& out) {
        if (!on) {
            out(n++, x);
            return;
        }
        if (n == 0)
            for (std::size_t k = 0; k < h; ++k) raw.put(static_cast<std::int64_t>(k), x);
        raw.put(n + static_cast<std::int64_t>(h), x);
        // The probes start on the first sample as if it had lasted forever.
        for (std::size_t k = 0; k < hum_probe.size(); ++k) {
            if (n == 0) hum_probe[k].settle(x);
            const double y = hum_probe[k].step(x);
            hum_power[k] = hum_decay * hum_power[k] + (1 - hum_decay) * y * y;
        }
        ++n;
        // Raw sample j sits at ring position j + h, after h copies of the first sample: the
        // window of c = j - h is complete once j is in.
        const std::int64_t c = n - 1 - static_cast<std::int64_t>(h);
        if (c >= 0) emit(c, out);
    }

    template <class Out>
    void flush(Out&& out) {
        if (!on || n == 0) return;
        const double last = raw.at(n - 1 + static_cast<std::int64_t>(h));
        for (std::size_t k = 0; k < h; ++k) {
            raw.put(n + static_cast<std::int64_t>(h + k), last);
            const std::int64_t c = n - static_cast<std::int64_t>(h) + static_cast<std::int64_t>(k);
            if (c >= 0) emit(c, out);
        }
    }

    // Amplitude of the mains hum (both frequencies together).
    double hum() const {
        double a = 0;
        for (double p : hum_power) a += std::sqrt(2 * p);
        return a;
    }

    template <class Out>
    void emit(std::int64_t c, Out&& out) {
        // The ring holds raw sample j at position j + h; the window of c is c-h .. c+h.
        for (std::size_t k = 0; k < w; ++k) scratch[k] = raw.at(c + static_cast<std::int64_t>(k));
        const double x = raw.at(c + static_cast<std::int64_t>(h));
        const double m = median_of(scratch);
        med.put(c, m);
        if (c >= static_cast<std::int64_t>(lag))
            envelope = std::max(envelope * decay, std::fabs(m - med.at(c - static_cast<std::int64_t>(lag))));
        const bool spike = std::fabs(x - m) > kSpikeShare * envelope + kHumReach * hum();
        out(c, spike ? m : x);
    }

    std::size_t retained() const { return on ? raw.size() + med.size() + scratch.size() : 0; }
};

// ---- Untrustworthy stretches ----

// Judged on blocks of a quarter second against the robust amplitude of the recent
// channel: the median, over the last 20 s, of the range within 2 s (which holds a beat
// even at 30 beats/min). A pulse's blocks are judged for motion a few seconds late, once
// the beats after them are in: a larger pulse is still the same pulse, beat after beat.
struct StretchFinder {
    static constexpr double kBlock = 0.25;        // s
    static constexpr std::size_t kWindowBlocks = 8;  // 2 s: at least one beat at 30/min
    static constexpr std::size_t kHistory = 80;    // windows: 20 s of recent amplitude
    static constexpr std::size_t kMinHistory = 8;  // windows before any motion is judged
    static constexpr double kMotionRange = 3.0;    // x the 2 s range, in a quarter second
    static constexpr double kPopSlope = 5.0;       // x the steepest clean slope (the QRS)
    static constexpr double kFlatRange = 0.01;     // x the 2 s range: nothing but noise
    static constexpr double kFlatTime = 1.0;       // s: shorter quiet is a diastole
    static constexpr double kClipTime = 0.02;      // s at the rail: no R peak stays there
    // A pulse wave's trough, recorded with few levels, stays on one value for tens of
    // milliseconds as it reaches a new lowest value; a converter held at its rail by a
    // moving probe stays there far longer.
    static constexpr double kClipTimePpg = 0.25;
    static constexpr double kClipSettle = 2.0;     // s before the range is known
    static constexpr double kMerge = 1.0;          // s: stretches closer than this join
    // An electrode pop moves an ECG's baseline (a block's median) by most of the 2 s range
    // within half a second, while T waves, wide premature beats and breathing move it by
    // half that at most; the stretch lasts while the baseline stays well away.
    static constexpr double kPopStep = 0.75;
    static constexpr double kPopAway = 0.5;
    static constexpr double kPopLongest = 5.0;  // s: a pop is over by then, whatever follows
    // ... unless the baseline is still on its way back, as an amplifier's high-pass brings it
    // back after a large step: at least as fast as an exponential of this time constant,
    // for at most kPopRecovery.
    static constexpr double kPopSlowest = 8.0;
    static constexpr double kPopRecovery = 30.0;
    // A pulse's wave cut flat at the converter's rail: a plateau on the extreme value, entered
    // and left by steps of more than one level of the converter (a natural peak or trough
    // rounds off onto its extreme one level at a time). The rail stays suspect between
    // plateaus this close.
    static constexpr double kPlateau = 0.02;  // s, and at least three samples
    static constexpr double kSharpStep = 1.5;  // x the smallest step seen: the converter's level
    static constexpr double kRailGap = 2.5;   // s: a beat even at 30/min
    // Motion on a pulse: a 2 s range a fifth larger than usual, or a quarter second's range
    // or slope as for an ECG, in a 2 s window that does not look like itself a beat interval
    // earlier or later, around a block whose own neighbourhood does not either. A pulse
    // grown stronger after a weak stretch still does; motion of twice its size, added to
    // it, does not. Only the intervals near the usual one are tried: motion, itself a sum
    // of slow waves, looks like itself at some interval or other.
    static constexpr double kMotionWide = 1.2;
    static constexpr std::size_t kAfterBlocks = 13;  // 3.25 s: the rest of the window and a beat interval
    static constexpr double kPeriodic = 0.9;  // correlation of the window with itself a beat away
    static constexpr double kClean = 0.95;    // ... of a block's neighbourhood: clean pulse
    static constexpr double kNearRange = 0.8;  // x the 2 s range: a neighbourhood that moves
    static constexpr double kBin = 0.02;      // s: bins of the pulse's shape for that comparison
    static constexpr double kShortestBeat = 0.25, kLongestBeat = 2.1;  // s: 240 to 29 beats/min
    static constexpr double kLagSpread = 0.06;  // of the usual beat interval, once it is known
    static constexpr std::size_t kLags = 16;    // intervals of clean blocks that make the usual one

    double fs;
    std::int64_t block_len, flat_blocks, clip_len, merge_len, settle_len;
    std::int64_t block_start = 0;
    double mn = 0, mx = 0, steep = 0, prev = 0;
    bool have_prev = false;
    struct Block {
        std::int64_t start, end;
        double mn, mx, steep;
    };
    std::deque<Block> recent;                  // the last 2 s of blocks (PPG: and those awaiting judgement)
    std::deque<double> ranges, slopes;         // 2 s windows of unflagged time
    std::int64_t flat_run = 0, flat_from = 0;
    double gmin = 0, gmax = 0, run_value = 0;
    std::int64_t run_from = 0, run_len = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // [start, end) in samples
    std::vector<std::string> whys;

    bool ecg;
    std::vector<double> block;         // this block's samples, for its median
    std::deque<double> levels;         // medians of the last three blocks
    bool in_pop = false;
    double pop_level = 0, pop_step = 0;
    std::int64_t pop_from = 0;

    // Rails (PPG).
    double quantum = 0, run_entry = 0, rail_value = 0;
    std::int64_t plateau_len = 3, rail_gap = 0, rail_end = -1;

    // Periodicity (PPG): means of the samples over bins of kBin, a few seconds of them.
    std::int64_t bin_len = 1, bin_n = 0, bins_done = 0, shortest_lag = 1, longest_lag = 1;
    double bin_sum = 0;
    Ring bins{1};
    std::deque<std::int64_t> lags;  // best lags of clean windows, in bins
    std::int64_t judged_to = 0;     // samples before this are judged for motion

    StretchFinder(double rate, CardiacKind kind)
        : fs(rate),
          block_len(static_cast<std::int64_t>(at_least(1, kBlock * rate))),
          flat_blocks(static_cast<std::int64_t>(std::ceil(kFlatTime / kBlock))),
          clip_len(static_cast<std::int64_t>(at_least(5, (kind == CardiacKind::ecg ? kClipTime : kClipTimePpg) * rate))),
          merge_len(static_cast<std::int64_t>(std::llround(kMerge * rate))),
          settle_len(static_cast<std::int64_t>(std::llround(kClipSettle * rate))),
          ecg(kind == CardiacKind::ecg) {
        if (ecg) return;
        plateau_len = static_cast<std::int64_t>(at_least(3, kPlateau * rate));
        rail_gap = std::llround(kRailGap * rate);
        bin_len = static_cast<std::int64_t>(at_least(1, kBin * rate));
        const double bin = static_cast<double>(bin_len) / rate;
        shortest_lag = std::max<std::int64_t>(1, std::llround(kShortestBeat / bin));
        longest_lag = std::max<std::int64_t>(shortest_lag, std::llround(kLongestBeat / bin));
        bins = Ring(static_cast<std::size_t>(std::llround(((kAfterBlocks + 1) * kBlock + 2 * kLongestBeat) / bin) + 8));
        static_assert(kAfterBlocks * kBlock >= kWindowBlocks / 2 * kBlock + kLongestBeat);
    }

    // Of reasons met in one merged stretch the most definite is kept: a rail reached or a
    // sensor gone flat is unambiguous, a large excursion may hold a pop or motion.
    static int rank(const std::string& why) {
        return why == "clipped" ? 3 : why == "flat" ? 2 : why == "motion" ? 1 : 0;
    }

    // Spans stay ascending and at least merge_len apart: motion on a pulse is marked a few
    // seconds late, after a later rail or flat stretch may have been.
    void mark(std::int64_t a, std::int64_t b, const char* why) {
        if (b <= a) return;
        std::size_t hi = spans.size();
        while (hi > 0 && spans[hi - 1].first - merge_len >= b) --hi;
        std::size_t lo = hi;
        while (lo > 0 && spans[lo - 1].second + merge_len > a) --lo;
        const auto at = [](std::size_t k) { return static_cast<std::ptrdiff_t>(k); };
        if (lo == hi) {
            spans.insert(spans.begin() + at(lo), {a, b});
            whys.insert(whys.begin() + at(lo), why);
            return;
        }
        spans[lo] = {std::min(a, spans[lo].first), std::max(b, spans[hi - 1].second)};
        for (std::size_t k = lo + 1; k < hi; ++k)
            if (rank(whys[k]) > rank(whys[lo])) whys[lo] = whys[k];
        if (rank(why) > rank(whys[lo])) whys[lo] = why;
        spans.erase(spans.begin() + at(lo + 1), spans.begin() + at(hi));
        whys.erase(whys.begin() + at(lo + 1), whys.begin() + at(hi));
    }

    // Whether sample i lies in (or within `margin` samples of) a flagged span.
    bool flagged(std::int64_t i, std::int64_t before = 0, std::int64_t after = 0) const {
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (i >= it->first - before && i < it->second + after) return true;
            if (it->second + after + merge_len < i) break;
        }
        return false;
    }

    double amplitude() const { return median_of({ranges.begin(), ranges.end()}); }
    double steepness() const { return median_of({slopes.begin(), slopes.end()}); }

    void take(std::int64_t i, double x) {
        clip(i, x);
        if (i == block_start) {
            mn = mx = x;
            steep = 0;
        }
        mn = std::min(mn, x);
        mx = std::max(mx, x);
        if (ecg) block.push_back(x);
        else bin(x);
        if (have_prev) steep = std::max(steep, std::fabs(x - prev));
        prev = x;
        have_prev = true;
        if (i + 1 - block_start == block_len) end_block(i + 1);
    }

    void bin(double x) {
        bin_sum += x;
        if (++bin_n < bin_len) return;
        bins.put(bins_done++, bin_sum / static_cast<double>(bin_n));
        bin_sum = 0;
        bin_n = 0;
    }

    void clip(std::int64_t i, double x) {
        if (i == 0) gmin = gmax = x;
        gmin = std::min(gmin, x);
        gmax = std::max(gmax, x);
        if (i > 0 && x == run_value) {
            ++run_len;
        } else {
            const double step = std::fabs(x - run_value);
            if (i > 0 && step > 0) quantum = quantum > 0 ? std::min(quantum, step) : step;
            if (!ecg && i > 0) plateau(i, step);
            run_entry = i > 0 ? step : 0;
            run_value = x;
            run_from = i;
            run_len = 1;
        }
        // The extremes mean nothing until the channel has shown its range: in its first
        // seconds a quantised trace sits on its lowest value so far for samples on end.
        if (i < settle_len) return;
        if (run_len >= clip_len && gmax > gmin && (x == gmax || x == gmin)) mark(run_from, i + 1, "clipped");
    }

    // The run of equal samples that ended before sample i, left by a step of `exit`.
    void plateau(std::int64_t i, double exit) {
        const double sharp = kSharpStep * quantum;
        if (run_from < settle_len || run_len < plateau_len || !(gmax > gmin)) return;
        if (run_value != gmax && run_value != gmin) return;
        if (!(run_entry > sharp && exit > sharp)) return;
        const bool same_rail = rail_end >= 0 && run_value == rail_value && run_from - rail_end <= rail_gap;
        mark(same_rail ? rail_end : run_from, i, "clipped");
        rail_value = run_value;
        rail_end = i;
    }

    void end_block(std::int64_t end) {
        const double range = mx - mn;
        const bool judged = ranges.size() >= kMinHistory;
        const double a = amplitude();
        bool bad = false;
        // A jump far steeper than any QRS is an ECG electrode popping (a pulse's are judged
        // with its window, below).
        if (ecg && judged && steep > kPopSlope * steepness()) {
            mark(block_start, end, "pop");
            bad = true;
        } else if (ecg && judged && range > kMotionRange * a) {
            mark(block_start, end, "motion");
            bad = true;
        }
        const bool quiet = judged ? range <= kFlatRange * a : range == 0;
        if (quiet) {
            if (flat_run++ == 0) flat_from = block_start;
            if (flat_run >= flat_blocks) mark(flat_from, end, "flat");
        } else {
            flat_run = 0;
        }
        if (ecg) pop(judged, a, end);
        bad = bad || flagged(block_start);
        recent.push_back({block_start, end, mn, mx, steep});
        const std::size_t keep = ecg ? kWindowBlocks : kWindowBlocks / 2 + 1 + kAfterBlocks;
        if (recent.size() > keep) recent.pop_front();
        if (ecg && !bad && recent.size() == kWindowBlocks) remember(0, kWindowBlocks);
        if (!ecg && recent.size() == keep) judge_pulse(keep - 1 - kAfterBlocks, judged, a);
        block_start = end;
    }

    // The range and steepest slope of a 2 s window of blocks [from, to), into the history.
    void remember(std::size_t from, std::size_t to) {
        double lo = recent[from].mn, hi = recent[from].mx, s = 0;
        for (std::size_t k = from; k < to; ++k) {
            lo = std::min(lo, recent[k].mn);
            hi = std::max(hi, recent[k].mx);
            s = std::max(s, recent[k].steep);
        }
        ranges.push_back(hi - lo);
        slopes.push_back(s);
        if (ranges.size() > kHistory) {
            ranges.pop_front();
            slopes.pop_front();
        }
    }

    // Block k of the recent ones, judged in the 2 s window around it against the history as
    // it stands; the window's range goes into the history unless it is motion.
    void judge_pulse(std::size_t k, bool judged, double a) {
        const Block& c = recent[k];
        judged_to = c.end;
        const std::size_t from = k >= kWindowBlocks / 2 ? k - kWindowBlocks / 2 : 0;
        const std::size_t to = std::min(recent.size(), from + kWindowBlocks);
        double lo = c.mn, hi = c.mx;
        for (std::size_t j = from; j < to; ++j) {
            lo = std::min(lo, recent[j].mn);
            hi = std::max(hi, recent[j].mx);
        }
        const bool large = judged && (hi - lo > kMotionWide * a || c.mx - c.mn > kMotionRange * a ||
                                      c.steep > kPopSlope * steepness());
        // A 2 s window of motion repeats itself at no beat interval; within it, a block whose
        // neighbourhood does, clearly, is the clean pulse at its edge.
        const std::int64_t half = static_cast<std::int64_t>(kWindowBlocks / 2) * block_len, near = block_len;
        const double whole = periodicity(c.start - half, c.end + half, large);
        const double around = periodicity(c.start - near, c.end + near, true);
        // Nor is a neighbourhood that hardly moves: a long diastole, riding on the wander.
        double nlo = c.mn, nhi = c.mx;
        for (std::size_t j = k > 0 ? k - 1 : 0; j <= k + 1 && j < recent.size(); ++j) {
            nlo = std::min(nlo, recent[j].mn);
            nhi = std::max(nhi, recent[j].mx);
        }
        const bool moving = large && whole < kPeriodic && around < kClean && nhi - nlo > kNearRange * a;
        if (moving) mark(c.start, c.end, "motion");
        if (!moving && !flagged(c.start) && to - from == kWindowBlocks) remember(from, to);
    }

    double usual_lag() const { return median_of({lags.begin(), lags.end()}); }

    // The largest correlation of the bins over samples [start, end) with the same stretch a
    // beat interval earlier or later, each less its straight line; only near the usual
    // interval when `usual` and it is known. A stretch judged without `usual` that repeats
    // itself teaches the usual interval. 1 when too few bins are in to tell.
    double periodicity(std::int64_t start, std::int64_t end, bool usual) {
        const std::int64_t oldest = std::max<std::int64_t>(0, bins_done - static_cast<std::int64_t>(bins.size()) + 1);
        const std::int64_t b0 = std::max(oldest, start / bin_len);
        const std::int64_t b1 = std::min(bins_done, (end + bin_len - 1) / bin_len);
        const std::int64_t n = b1 - b0;
        if (n < 4) return 1;
        std::int64_t from = shortest_lag, to = longest_lag;
        if (usual && !lags.empty()) {
            const double u = usual_lag();
            from = std::max(from, static_cast<std::int64_t>(std::floor(u * (1 - kLagSpread))));
            to = std::min(to, static_cast<std::int64_t>(std::ceil(u * (1 + kLagSpread))));
        }
        // The bins themselves rather than their differences: motion is slow and large and
        // must weigh as such. The straight line takes the wander's slow drift out.
        const double m = static_cast<double>(n), st = m * (m - 1) / 2, stt = (m - 1) * m * (2 * m - 1) / 6;
        const double ctt = stt - st * st / m;
        const auto correlation = [&](std::int64_t shift) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, sat = 0, sbt = 0;
            for (std::int64_t k = b0; k < b1; ++k) {
                const double p = bins.at(k), q = bins.at(k + shift), t = static_cast<double>(k - b0);
                sa += p;
                sb += q;
                saa += p * p;
                sbb += q * q;
                sab += p * q;
                sat += p * t;
                sbt += q * t;
            }
            const double cat = sat - sa * st / m, cbt = sbt - sb * st / m;
            const double va = saa - sa * sa / m - cat * cat / ctt, vb = sbb - sb * sb / m - cbt * cbt / ctt;
            const double cab = sab - sa * sb / m - cat * cbt / ctt;
            return va > 0 && vb > 0 ? cab / std::sqrt(va * vb) : 0.0;
        };
        double best = -1;
        std::int64_t best_lag = 0;
        for (std::int64_t lag = from; lag <= to; ++lag) {
            for (std::int64_t shift : {-lag, lag}) {
                if (b0 + shift < oldest || b1 + shift > bins_done) continue;
                const double r = correlation(shift);
                if (r > best) {
                    best = r;
                    best_lag = lag;
                }
            }
        }
        if (best_lag == 0) return 1;
        if (!usual && best >= kPeriodic) {
            lags.push_back(best_lag);
            if (lags.size() > kLags) lags.pop_front();
        }
        return best;
    }

    void pop(bool judged, double a, std::int64_t end) {
        levels.push_back(median_of(block));
        block.clear();
        if (levels.size() > 3) levels.pop_front();
        const double now = levels.back();
        if (in_pop) {
            const double away = std::fabs(now - pop_level), elapsed = static_cast<double>(end - pop_from) / fs;
            const bool returning = away <= pop_step * std::exp(-elapsed / kPopSlowest) && elapsed < kPopRecovery;
            if (away > kPopAway * a && (elapsed < kPopLongest || returning))
                mark(block_start, end, "pop");
            else
                in_pop = false;
        } else if (judged && levels.size() == 3 && std::fabs(now - levels.front()) > kPopStep * a) {
            in_pop = true;
            pop_level = levels.front();
            pop_step = std::fabs(now - pop_level);
            pop_from = block_start - block_len;
            mark(pop_from, end, "pop");
        }
    }

    void finish(std::int64_t n) {
        if (n > block_start) end_block(n);
        if (ecg) return;
        // The last blocks are judged with what there is after them.
        const bool judged = ranges.size() >= kMinHistory;
        const double a = amplitude();
        for (std::size_t k = 0; k < recent.size(); ++k)
            if (recent[k].start >= judged_to) judge_pulse(k, judged, a);
    }

    std::vector<Stretch> stretches(std::int64_t n) const {
        std::vector<Stretch> out;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            const std::int64_t a = std::max<std::int64_t>(spans[k].first, 0), b = std::min(spans[k].second, n);
            if (b > a)
                out.push_back({static_cast<double>(a) / fs, static_cast<double>(b - a) / fs, whys[k]});
        }
        return out;
    }

    std::size_t retained() const {
        return recent.size() * 5 + ranges.size() + slopes.size() + block.capacity() + levels.size() + bins.size() +
               lags.size();
    }
};

// ---- ECG: R peaks ----

struct Peak {
    std::int64_t at;  // index of the integrated energy's maximum
    double height;    // integrated energy there
    double slope;     // steepest band-passed slope in the integration window before it
};

struct EcgDetector {
    // Band of the QRS complex: below it P and T waves and baseline wander, above it hum
    // and muscle noise.
    static constexpr double kLow = 5, kHigh = 15;
    static constexpr double kIntegration = 0.150;  // s: about the widest normal QRS
    static constexpr double kRefractory = 0.200;   // s: 220 beats/min still leaves 270 ms
    static constexpr double kTWave = 0.360;        // s: a T wave follows its QRS within it
    static constexpr double kLearn = 3.0;          // s: holds a beat even at 30/min
    static constexpr std::int64_t kLearnBlocks = 3;  // of a second each
    static constexpr double kDecide = 1.5;         // s: the artefact flags are known by then
    static constexpr double kSearchBack = 1.66;    // x the mean RR: a beat was missed
    static constexpr double kLost = 2.5;           // s without a beat: the levels are wrong
    static constexpr double kStandOut = 16.0;      // x the noise peaks (4 x in amplitude): a QRS
    static constexpr double kRing = 12.0;          // s of samples kept for locating R peaks
    static constexpr double kPolarityTime = 8.0;   // s of QRS complexes judged for polarity
    static constexpr std::size_t kPolarityBeats = 8;
    static constexpr double kLocateBefore = 0.250;  // s before the energy peak: the QRS
    static constexpr double kRinging = 0.3;         // s after a stretch the filters still ring
    static constexpr double kRingingPeak = 4;       // x the learnt level: twice a usual QRS
    static constexpr double kHumShare = 0.1;        // hum (peak to peak) of the amplitude
    static constexpr double kHumQ = 5;              // the notches' quality in locating
    // s: the baseline's half-width in locating (a QRS fills a quarter of it at most), also
    // nine time constants of the notches
    static constexpr double kMargin = 0.3;

    double fs;
    std::vector<Biquad> chain;
    std::vector<Biquad> hum_probe;
    std::vector<double> hum_freq, hum_power;
    double hum_decay;
    double offset = 0;
    Ring loc, bp, der;
    std::int64_t wn, refractory, twave, learn_end, decide, search_window, locate_before, ringing, margin;
    double sum = 0;
    std::int64_t sum_age = 0;
    double m1 = 0, m2 = 0;  // the integrated energy at the last two samples
    std::deque<Peak> candidates, queued, noise;
    std::deque<Peak> recent;  // every peak judged in the last seconds
    std::array<double, 3> learn_max{};  // the largest energy in each second learnt from
    double learn_sum = 0;
    std::int64_t learn_n = 0;
    bool learned = false;
    double spki = 0, npki = 0, thr1 = 0, thr2 = 0;
    std::int64_t now = 0;       // newest sample taken
    std::int64_t last_qrs = -1;  // -1: none since the start or the last stretch
    std::int64_t since = 0;      // search-back looks for beats after this sample
    std::int64_t last_strong = 0;  // the last peak above the threshold (or stretch)
    double last_slope = 0;
    std::deque<double> rr;
    // Polarity: QRS complexes wait here until it is judged.
    int polarity = 0;
    double up = 0, down = 0;
    std::size_t judged = 0;
    std::int64_t first_qrs = -1;
    std::deque<std::int64_t> waiting;
    std::vector<double> times;

    explicit EcgDetector(double rate)
        : fs(rate),
          hum_decay(std::exp(-1 / rate)),
          loc(at_least(1, kRing * rate)),
          bp(8),
          der(at_least(2, kIntegration * rate) + 1),
          wn(static_cast<std::int64_t>(at_least(2, kIntegration * rate))),
          refractory(std::llround(kRefractory * rate)),
          twave(std::llround(kTWave * rate)),
          learn_end(std::llround(kLearn * rate)),
          decide(std::llround(kDecide * rate)),
          search_window(std::llround(kLearn * rate)),
          locate_before(std::llround(kLocateBefore * rate)),
          ringing(std::llround(kRinging * rate)),
          margin(std::llround(kMargin * rate)) {
        for (double f : {50.0, 60.0})
            if (representable(f, fs)) {
                chain.push_back(Biquad::notch(f, fs, 5));
                hum_probe.push_back(Biquad::bandpass(f, fs, 10));
                hum_freq.push_back(f);
                hum_power.push_back(0);
            }
        for (int k = 0; k < 2; ++k) chain.push_back(Biquad::highpass(kLow, fs, kButterworthQ));
        for (int k = 0; k < 2; ++k)
            if (representable(kHigh, fs)) chain.push_back(Biquad::lowpass(kHigh, fs, kButterworthQ));
    }

    void take(std::int64_t i, double x, const StretchFinder& sf) {
        now = i;
        if (i == 0) offset = x;  // the filters start at rest rather than on a step
        loc.put(i, x);
        for (std::size_t k = 0; k < hum_probe.size(); ++k) {
            const double y = hum_probe[k].step(x - offset);
            hum_power[k] = hum_decay * hum_power[k] + (1 - hum_decay) * y * y;
        }
        double y = x - offset;
        for (auto& f : chain) y = f.step(y);
        bp.put(i, y);
        // Five-point derivative: the slope of the band-passed signal, in units per second.
        const double d = i >= 4 ? (2 * y + bp.at(i - 1) - bp.at(i - 3) - 2 * bp.at(i - 4)) * fs / 8 : 0;
        der.put(i, d);
        const double e = d * d;
        sum += e;
        if (i >= wn) sum -= der.at(i - wn) * der.at(i - wn);
        if (++sum_age >= wn) resum(i);
        const double m = sum / static_cast<double>(wn);
        // The filters ring from their start for a while: not a level to learn.
        if (i < learn_end && i >= ringing) {
            auto& top = learn_max[static_cast<std::size_t>(i * kLearnBlocks / learn_end)];
            top = std::max(top, m);
            learn_sum += m;
            ++learn_n;
        }
        if (i >= 2 && m1 > m2 && m1 >= m) candidate({i - 1, m1, steepest(i - 1)});
        m2 = m1;
        m1 = m;
        confirm(i, false);
        advance(i, sf, false);
    }

    // The running sum is recomputed once per window, so rounding cannot build up over hours.
    void resum(std::int64_t i) {
        double s = 0;
        for (std::int64_t j = std::max<std::int64_t>(0, i - wn + 1); j <= i; ++j) s += der.at(j) * der.at(j);
        sum = s;
        sum_age = 0;
    }

    double steepest(std::int64_t at) const {
        double s = 0;
        for (std::int64_t j = std::max<std::int64_t>(0, at - wn + 1); j <= at; ++j) s = std::max(s, std::fabs(der.at(j)));
        return s;
    }

    // A local maximum of the integrated energy survives unless a larger one lies within the
    // refractory time on either side.
    void candidate(const Peak& p) {
        while (!candidates.empty() && p.at - candidates.back().at < refractory) {
            if (candidates.back().height >= p.height) return;
            candidates.pop_back();
        }
        candidates.push_back(p);
    }

    void confirm(std::int64_t i, bool all) {
        while (!candidates.empty() && (all || i - candidates.front().at >= refractory)) {
            queued.push_back(candidates.front());
            candidates.pop_front();
        }
    }

    void advance(std::int64_t i, const StretchFinder& sf, bool all) {
        if (!learned) {
            if (i + 1 < learn_end && !all) return;
            learn();
        }
        while (!queued.empty() && (all || i - queued.front().at >= decide)) {
            classify(queued.front(), sf);
            queued.pop_front();
        }
        if (polarity == 0 && (all || judged >= kPolarityBeats ||
                              (first_qrs >= 0 && i - first_qrs >= std::llround(kPolarityTime * fs))))
            judge_polarity();
    }

    void learn() {
        learned = true;
        // The middle of the seconds' maxima: a burst before the scan fills one of them at
        // most, while a beat lies in most of them even at 30 beats/min.
        spki = median_of({learn_max.begin(), learn_max.end()}) / 2;
        npki = learn_n ? learn_sum / static_cast<double>(learn_n) / 2 : 0;
        update_thresholds();
    }

    void update_thresholds() {
        thr1 = npki + 0.25 * (spki - npki);
        thr2 = 0.5 * thr1;
    }

    double mean_rr() const {
        if (rr.empty()) return 1.0 * fs;  // 60 beats/min until the first interval is known
        double s = 0;
        for (double v : rr) s += v;
        return s / static_cast<double>(rr.size());
    }

    void classify(const Peak& p, const StretchFinder& sf) {
        // Nothing near a flagged stretch is trusted or learnt from; the interval across it
        // is no RR interval. The filters ring from their start as after a stretch: strong
        // hum starting at once with the channel makes a peak there far above any QRS.
        const bool start_ringing = p.at < ringing && p.height > kRingingPeak * spki;
        if (start_ringing || sf.flagged(p.at, 0, ringing)) {
            last_qrs = -1;
            since = last_strong = p.at;
            noise.clear();
            return;
        }
        search_back(p.at);
        recent.push_back(p);
        while (p.at - recent.front().at > search_window) recent.pop_front();
        if (lost(p.at)) relearn();
        judge(p);
    }

    void judge(const Peak& p) {
        if (p.height > thr1) {
            last_strong = p.at;
            if (last_qrs >= 0 && p.at - last_qrs < twave && p.slope < 0.5 * last_slope) {
                noise_peak(p);
                return;
            }
            spki = 0.125 * p.height + 0.875 * spki;
            qrs(p);
        } else {
            noise_peak(p);
        }
        update_thresholds();
    }

    // No beat for far longer than the usual interval, not even one found by searching
    // back, or no peak above the threshold (the beats come in by searching back, if at
    // all, and mend the levels too slowly): the levels were learnt from something else (an
    // artefact before the scan, gradient spikes, an electrode pop) and would stay out of
    // reach for ever, or for a long time.
    bool lost(std::int64_t at) const {
        const double longest = std::max(kLost * fs, kSearchBack * mean_rr());
        return static_cast<double>(at - since) > longest || static_cast<double>(at - last_strong) > longest;
    }

    // Learns the levels again from the peaks of the last few seconds, then judges those
    // held since the last beat again: the beats missed while the levels were wrong are
    // found after all. Only when one of them stands out as a QRS does: from a stretch of
    // mere noise nothing is learnt. What was taken with the wrong levels is forgotten: the
    // intervals, and the votes on the lead's polarity while it is not yet judged.
    void relearn() {
        std::vector<double> h;
        for (const Peak& q : recent) h.push_back(q.height);
        std::sort(h.begin(), h.end());
        // Between beats lie T waves and noise: the lower quarter of the peaks is theirs.
        const double top = h.back(), low = h[h.size() / 4];
        if (!(top > kStandOut * low)) return;
        spki = top / 3;
        npki = low;
        update_thresholds();
        rr.clear();
        if (polarity == 0) {
            up = down = 0;
            judged = 0;
            first_qrs = -1;
        }
        const std::deque<Peak> held = std::move(noise);
        noise.clear();
        for (const Peak& q : held) {
            search_back(q.at);
            judge(q);
        }
    }

    void noise_peak(const Peak& p) {
        npki = 0.125 * p.height + 0.875 * npki;
        noise.push_back(p);
        while (!noise.empty() && p.at - noise.front().at > search_window) noise.pop_front();
        update_thresholds();
    }

    // A beat missed while the thresholds were high is the largest earlier peak above the
    // lower threshold, once far more than the usual interval has passed.
    void search_back(std::int64_t at) {
        while (static_cast<double>(at - since) > kSearchBack * mean_rr()) {
            auto best = noise.end();
            for (auto it = noise.begin(); it != noise.end(); ++it)
                if ((last_qrs < 0 || it->at - last_qrs >= refractory) && it->height > thr2 &&
                    (best == noise.end() || it->height > best->height))
                    best = it;
            if (best == noise.end()) return;
            const Peak p = *best;
            noise.erase(noise.begin(), best + 1);
            spki = 0.25 * p.height + 0.75 * spki;
            qrs(p);
            update_thresholds();
        }
    }

    void qrs(const Peak& p) {
        if (last_qrs >= 0) {
            rr.push_back(static_cast<double>(p.at - last_qrs));
            if (rr.size() > 8) rr.pop_front();
        }
        last_qrs = since = p.at;
        last_slope = p.slope;
        noise.clear();
        if (first_qrs < 0) first_qrs = p.at;
        if (polarity == 0) {
            vote(p.at);
            waiting.push_back(p.at);
        } else {
            locate(p.at);
        }
    }

    std::int64_t window_start(std::int64_t at) const { return std::max<std::int64_t>(0, at - locate_before); }

    // The QRS window [at - locate_before, at], as far as the ring still holds it, with the
    // mains hum and the baseline taken out: strong hum puts the raw maximum on a hum crest,
    // and wander several times the R wave puts it on the window's edge. Hum is removed by
    // notches run forward and backward (no delay, no shift of the peak) over the window
    // and a margin on either side; the baseline is the line through the medians of the
    // margin-wide stretches centred on the window's ends, which a QRS complex, even a wide
    // one, fills too little of to move.
    std::int64_t clean_window(std::int64_t at, std::vector<double>& w) const {
        const std::int64_t oldest = std::max<std::int64_t>(0, now - static_cast<std::int64_t>(loc.size()) + 1);
        const std::int64_t a = std::max(window_start(at), oldest), b = std::min(at, now);
        w.clear();
        if (b < a) return a;
        const std::int64_t s0 = std::max(oldest, a - margin), s1 = std::min(now, b + margin);
        std::vector<double> seg;
        for (std::int64_t j = s0; j <= s1; ++j) seg.push_back(loc.at(j));
        std::vector<Biquad> notches;
        for (std::size_t k = 0; k < hum_freq.size(); ++k)
            if (2 * std::numbers::sqrt2 * std::sqrt(hum_power[k]) > kHumShare * amplitude_hint)
                notches.push_back(Biquad::notch(hum_freq[k], fs, kHumQ));
        if (!notches.empty()) {
            // Less the line through the segment's ends, the notches start and end near rest.
            const double y0 = seg.front(), dy = seg.size() > 1 ? (seg.back() - y0) / static_cast<double>(seg.size() - 1) : 0;
            for (std::size_t k = 0; k < seg.size(); ++k) seg[k] -= y0 + dy * static_cast<double>(k);
            for (Biquad f : notches) {
                f.settle(seg.front());
                for (double& v : seg) v = f.step(v);
                f.z1 = f.z2 = 0;
                f.settle(seg.back());
                for (auto it = seg.rbegin(); it != seg.rend(); ++it) *it = f.step(*it);
            }
        }
        auto level = [&](std::int64_t c) {
            const std::int64_t lo = std::max(s0, c - margin), hi = std::min(s1, c + margin);
            return median_of({seg.begin() + (lo - s0), seg.begin() + (hi - s0) + 1});
        };
        const double left = level(a), right = level(b);
        for (std::int64_t j = a; j <= b; ++j) {
            const double u = b > a ? static_cast<double>(j - a) / static_cast<double>(b - a) : 0;
            w.push_back(seg[static_cast<std::size_t>(j - s0)] - left - (right - left) * u);
        }
        return a;
    }

    // Each QRS complex votes for the direction of its larger excursion from the baseline;
    // a vote, not a sum, so that one artefact taken for a QRS cannot outweigh the rest.
    void vote(std::int64_t at) {
        std::vector<double> w;
        clean_window(at, w);
        if (w.empty()) return;
        const double u = *std::max_element(w.begin(), w.end()), d = -*std::min_element(w.begin(), w.end());
        if (u != d) (u > d ? up : down) += 1;
        ++judged;
    }

    void judge_polarity() {
        polarity = down > up ? -1 : 1;
        for (auto at : waiting) locate(at);
        waiting.clear();
    }

    // The channel's latest 2 s range, set by the caller: the scale hum is judged against.
    double amplitude_hint = 0;

    void locate(std::int64_t at) {
        std::vector<double> w;
        const std::int64_t a = clean_window(at, w);
        if (w.empty()) return;
        std::size_t best = 0;
        for (std::size_t k = 1; k < w.size(); ++k)
            if (polarity * w[k] > polarity * w[best]) best = k;
        double frac = 0;
        if (best > 0 && best + 1 < w.size())
            frac = parabolic_offset(polarity * w[best - 1], polarity * w[best], polarity * w[best + 1]);
        const double t = (static_cast<double>(a) + static_cast<double>(best) + frac) / fs;
        if (times.empty() || t > times.back()) times.push_back(t);
    }

    void finish(std::int64_t n, const StretchFinder& sf) {
        now = n - 1;
        confirm(n, true);
        advance(n, sf, true);
    }

    std::size_t retained() const {
        return loc.size() + bp.size() + der.size() +
               3 * (candidates.size() + queued.size() + noise.size() + recent.size()) +
               waiting.size() + rr.size();
    }
};

// ---- The kind a channel looks like ----

// Width at half height of the peak at sample `at` of sign * r, in samples, above the line
// through the lowest values within `reach` samples before and after it: a line, so that
// baseline wander several times the wave's height does not sink the base on one side. The
// walk stays within [lo, hi], the samples the ring still holds. An R wave is a few tens of
// milliseconds wide there, a pulse wave's systolic peak well over a hundred, whatever the rate.
double half_width(const Ring& r, std::int64_t at, std::int64_t reach, std::int64_t lo, std::int64_t hi, double sign) {
    const std::int64_t a = std::max(lo, at - reach), b = std::min(hi, at + reach);
    if (at < a || at > b) return -1;
    std::int64_t left = at, right = at;
    for (std::int64_t j = a; j < at; ++j)
        if (sign * r.at(j) < sign * r.at(left)) left = j;
    for (std::int64_t j = at + 1; j <= b; ++j)
        if (sign * r.at(j) < sign * r.at(right)) right = j;
    const double vl = sign * r.at(left), vr = sign * r.at(right);
    const double base = right > left ? vl + (vr - vl) * static_cast<double>(at - left) / static_cast<double>(right - left)
                                     : std::min(vl, vr);
    const double top = sign * r.at(at), half = 0.5 * (top + base);
    if (!(top > base)) return -1;
    auto crossing = [&](std::int64_t step, std::int64_t end) {
        std::int64_t j = at;
        while (j != end && sign * r.at(j + step) > half) j += step;
        if (j == end) return static_cast<double>(j);
        const double inside = sign * r.at(j) - half, outside = half - sign * r.at(j + step);
        return static_cast<double>(j) + static_cast<double>(step) * inside / (inside + outside);
    };
    return crossing(1, b) - crossing(-1, a);
}

// Widths at half height of the beats found, in a histogram of fixed bins: the channel's
// typical width without keeping one value per beat.
struct WidthTally {
    static constexpr double kBin = 0.002;          // s
    static constexpr std::size_t kBins = 300;      // up to 0.6 s; wider counts as the widest
    std::array<std::uint32_t, kBins> count{};
    std::size_t total = 0;

    void add(double seconds) {
        if (!(seconds >= 0)) return;
        ++count[std::min(kBins - 1, static_cast<std::size_t>(seconds / kBin))];
        ++total;
    }

    // The width that `share` of the beats do not exceed (the bin's centre).
    double quantile(double share) const {
        std::size_t seen = 0;
        for (std::size_t k = 0; k < kBins; ++k) {
            seen += count[k];
            if (static_cast<double>(seen) >= share * static_cast<double>(total)) return (static_cast<double>(k) + 0.5) * kBin;
        }
        return kBins * kBin;
    }
};

// ---- PPG: systolic peaks ----

struct PpgDetector {
    static constexpr double kLow = 0.5, kHigh = 8;  // s^-1: the pulse's band, without wander
    static constexpr double kPeakWindow = 0.111;    // s: about a systolic peak's width
    static constexpr double kBeatWindow = 0.667;    // s: about one beat at 90/min
    static constexpr double kOffset = 0.02;         // of the mean energy: above the noise
    static constexpr double kMeanTime = 10.0;       // s over which the mean energy is taken
    static constexpr double kMeanClip = 20.0;       // x the mean: motion must not swamp it
    static constexpr double kBefore = 0.10;         // s: the raw peak may precede the block
    static constexpr double kAfter = 0.15;          // s: ... or follow it
    // s: 220 beats/min leaves 270 ms, less the rhythm's own variation and the scatter of
    // the fiducial points.
    static constexpr double kMinInterval = 0.20;
    // Of the usual interval: a block of energy as long as the peak window holds a systolic
    // upstroke at rest, but a broad wave at 220 beats/min spends little more than that above
    // the average of its beat; no block shorter than half the peak window is taken.
    static constexpr double kBlockShare = 0.3;
    // Of the typical prominence above the chord: a systolic peak stands out from the line
    // across its window, a diastole decaying under the high-pass's rebound does not.
    static constexpr double kProminent = 0.1;
    static constexpr double kWidthReach = 0.35;  // s on either side of a peak for its width
    // Of the usual interval: a dicrotic wave comes a third of a second after its systolic
    // peak, which at slow rates is well under half an interval; a premature beat comes
    // later than that.
    static constexpr double kMinShare = 0.45;
    static constexpr std::size_t kRecent = 8;  // intervals that make the usual one
    static constexpr double kRing = 3.0;            // s of raw samples kept
    static constexpr double kSettle = 1.0;          // s: three time constants of the high-pass
    // Of the typical block energy: a premature pulse of a third of the usual amplitude,
    // riding on the previous pulse's fall, keeps about 2 % of it after the high-pass;
    // noise between beats has far less.
    static constexpr double kWeakest = 0.005;
    static constexpr double kOutlier = 10.0;  // x typical: motion, not taken as typical
    static constexpr double kHold = 3.0;      // s of beats held until their strength is known

    double fs;
    std::vector<Biquad> chain;
    double offset = 0;
    Ring raw, z;
    std::int64_t h1, h2, before, after, min_interval;
    double s1 = 0, s2 = 0;  // running sums of the two centred windows
    double mean = 0, mean_decay;
    std::int64_t mean_n = 0, mean_warm, settle;
    struct Candidate {
        double t;           // s
        double strength;    // the block's top energy
        double prominence;  // of the raw peak above the chord across its window
        double width;       // s at half height; negative when not measured
    };
    std::deque<double> strengths, prominences;  // of the last blocks taken as beats
    std::vector<Candidate> held;
    bool released = false;
    bool in_block = false;
    std::int64_t block_from = 0;
    double block_top = 0;
    std::optional<Candidate> pending;
    std::deque<double> recent;  // s: the last intervals
    std::vector<double> times;
    WidthTally widths;

    explicit PpgDetector(double rate)
        : fs(rate),
          raw(at_least(1, kRing * rate)),
          z(2 * at_least(1, kBeatWindow * rate / 2) + 2),
          h1(static_cast<std::int64_t>(at_least(1, kPeakWindow * rate / 2))),
          h2(static_cast<std::int64_t>(at_least(1, kBeatWindow * rate / 2))),
          before(std::llround(kBefore * rate)),
          after(std::llround(kAfter * rate)),
          min_interval(std::llround(kMinInterval * rate)),
          mean_decay(std::exp(-1 / (kMeanTime * rate))),
          mean_warm(std::llround(kMeanTime * rate)),
          settle(static_cast<std::int64_t>(at_least(1, kSettle * rate))) {
        chain.push_back(Biquad::highpass(kLow, fs, kButterworthQ));
        for (int k = 0; k < 2; ++k)
            if (representable(kHigh, fs)) chain.push_back(Biquad::lowpass(kHigh, fs, kButterworthQ));
    }

    // The filters start once the first second is in, from that second's mean, as if the
    // first sample had lasted forever: started at rest, the slow high-pass would ring on the
    // pulses' own mean for a second, swelling the first beat and merging it with the next.
    void take(std::int64_t i, double x) {
        raw.put(i, x);
        if (i + 1 < settle) return;
        if (i + 1 == settle) {
            start(i + 1);
            return;
        }
        filter(i);
    }

    void start(std::int64_t n) {
        double sum = 0;
        for (std::int64_t j = 0; j < n; ++j) sum += raw.at(j);
        offset = sum / static_cast<double>(n);
        double y = raw.at(0) - offset;
        for (auto& f : chain) y = f.settle(y);
        for (std::int64_t j = 0; j < n; ++j) filter(j);
    }

    void filter(std::int64_t i) {
        double y = raw.at(i) - offset;
        for (auto& f : chain) y = f.step(y);
        push_energy(i, std::max(y, 0.0));
    }

    void push_energy(std::int64_t i, double y) {
        const double e = y * y;
        z.put(i, e);
        s2 += e;
        if (i - 2 * h2 - 1 >= 0) s2 -= z.at(i - 2 * h2 - 1);
        const std::int64_t m = i - h2;  // the centre of both windows
        if (m + h1 >= 0) s1 += z.at(m + h1);
        if (m - h1 - 1 >= 0) s1 -= z.at(m - h1 - 1);
        // The mean energy warms up as a plain mean, then forgets slowly.
        const double clipped = mean_n > 0 ? std::min(e, kMeanClip * std::max(mean, 1e-300)) : e;
        if (mean_n < mean_warm) {
            mean = (mean * static_cast<double>(mean_n) + clipped) / static_cast<double>(mean_n + 1);
            ++mean_n;
        } else {
            mean = mean_decay * mean + (1 - mean_decay) * clipped;
        }
        if (m < 0) return;
        // Near the start the windows hold fewer samples, and are averaged over those.
        const double peak = s1 / static_cast<double>(std::min(2 * h1 + 1, m + h1 + 1));
        const double beat = s2 / static_cast<double>(std::min(2 * h2 + 1, i + 1));
        block(m, peak, peak > beat + kOffset * mean);
    }

    void block(std::int64_t m, double peak, bool inside) {
        if (inside) {
            if (!in_block) {
                in_block = true;
                block_from = m;
                block_top = 0;
            }
            block_top = std::max(block_top, peak);
            return;
        }
        if (!in_block) return;
        in_block = false;
        if (m - block_from >= shortest_block()) beat(block_from, m, block_top);
    }

    std::int64_t shortest_block() const {
        // Until the usual interval is known the short blocks are taken too: the held
        // beats are weighed against each other before any is accepted.
        const std::int64_t full = 2 * h1 + 1;
        if (recent.empty()) return h1 + 1;
        const auto share = std::llround(kBlockShare * usual() * fs);
        return std::clamp<std::int64_t>(share, h1 + 1, full);
    }

    double usual() const { return recent.empty() ? 0 : median_of({recent.begin(), recent.end()}); }

    // The fiducial point is the raw signal's maximum near the block: the systolic peak.
    void beat(std::int64_t from, std::int64_t to, double strength) {
        const std::int64_t newest = to + after;  // raw samples up to to + h2 exist
        const std::int64_t oldest = to + h2 - static_cast<std::int64_t>(raw.size()) + 1;
        const std::int64_t a = std::max<std::int64_t>({0, from - before, oldest});
        // Measured from the chord across the window, so that baseline wander cannot put the
        // maximum on the window's edge.
        const double ya = raw.at(a), slope = newest > a ? (raw.at(newest) - ya) / static_cast<double>(newest - a) : 0;
        auto level = [&](std::int64_t j) { return raw.at(j) - ya - slope * static_cast<double>(j - a); };
        std::int64_t best = a;
        for (std::int64_t j = a; j <= newest; ++j)
            if (level(j) > level(best)) best = j;
        // A maximum on the window's edge, or barely above the chord, is no peak at all.
        if (best == a || best == newest || !(level(best) > 0)) return;
        double frac = 0;
        frac = parabolic_offset(level(best - 1), level(best), level(best + 1));
        const double t = (static_cast<double>(best) + frac) / fs;
        const auto reach = std::llround(kWidthReach * fs);
        const double w = half_width(raw, best, reach, oldest, to + h2, 1.0);
        const Candidate c{t, strength, level(best), w < 0 ? -1 : w / fs};
        // The first seconds wait until a typical beat's strength is known: before the first
        // beat, noise has nothing to be compared with.
        if (!released) {
            held.push_back(c);
            if (t >= kHold) release();
            return;
        }
        consider(c);
    }

    void release() {
        released = true;
        double top = 0, tallest = 0;
        for (const auto& c : held) {
            top = std::max(top, c.strength);
            tallest = std::max(tallest, c.prominence);
        }
        for (const auto& c : held)
            if (c.strength >= kWeakest * top && c.prominence >= kProminent * tallest) consider(c);
        held.clear();
    }

    void consider(const Candidate& c) {
        if (!strong_enough(c)) return;
        if (pending && c.t - pending->t < shortest()) {
            if (c.strength > pending->strength) pending = c;
            return;
        }
        if (pending) accept(*pending);
        pending = c;
    }

    static double typical_of(const std::deque<double>& v) { return v.empty() ? 0 : median_of({v.begin(), v.end()}); }

    bool strong_enough(const Candidate& c) {
        const double typical = typical_of(strengths), tall = typical_of(prominences);
        if (c.strength < kWeakest * typical || c.prominence < kProminent * tall) return false;
        if (typical == 0 || c.strength < kOutlier * typical) {
            strengths.push_back(c.strength);
            prominences.push_back(c.prominence);
            if (strengths.size() > kRecent) {
                strengths.pop_front();
                prominences.pop_front();
            }
        }
        return true;
    }

    double shortest() const { return std::max(static_cast<double>(min_interval) / fs, kMinShare * usual()); }

    void accept(const Candidate& c) {
        if (!times.empty()) {
            recent.push_back(c.t - times.back());
            if (recent.size() > kRecent) recent.pop_front();
        }
        times.push_back(c.t);
        widths.add(c.width);
    }

    void finish(std::int64_t n) {
        if (n < settle) start(n);
        // The centred windows are closed with silence after the last sample.
        for (std::int64_t k = 0; k < h2 + 1; ++k) {
            const std::int64_t i = n + k;
            raw.put(i, raw.at(n - 1));
            push_energy(i, 0.0);
        }
        block(n + 1, 0, false);  // the last centre was n
        if (!released) release();
        if (pending) accept(*pending);
        pending.reset();
    }

    std::size_t retained() const { return raw.size() + z.size() + held.size() * 4; }
};

}  // namespace

struct BeatDetector::State {
    CardiacKind kind;
    double fs;
    Despiker despike;
    StretchFinder stretches;
    std::optional<EcgDetector> ecg;
    std::optional<PpgDetector> ppg;
    std::int64_t n = 0;  // cleaned samples passed on
    bool finished = false;
    // The widths of the R peaks found, while their samples are still in the locating ring.
    WidthTally widths;
    std::size_t measured = 0;  // beats of the ECG detector's so far

    // Width at half height (s) below which a channel read as a pulse is taken for an ECG,
    // and above which one read as an ECG is taken for a pulse: R waves, even of wide
    // ventricular beats, stay well under a tenth of a second; a systolic peak stays over it
    // even at 220 beats/min.
    static constexpr double kNarrow = 0.06, kBroad = 0.09;
    static constexpr std::size_t kJudgedBeats = 10;

    State(CardiacKind k, double rate)
        : kind(k), fs(rate), despike(rate, k), stretches(rate, k) {
        if (k == CardiacKind::ecg)
            ecg.emplace(rate);
        else
            ppg.emplace(rate);
    }

    void take(std::int64_t i, double x) {
        stretches.take(i, x);
        if (ecg) {
            ecg->amplitude_hint = stretches.ranges.empty() ? 0 : stretches.ranges.back();
            ecg->take(i, x, stretches);
            measure_ecg(i);
        } else {
            ppg->take(i, x);
        }
        n = i + 1;
    }

    void measure_ecg(std::int64_t newest) {
        const std::int64_t oldest = std::max<std::int64_t>(0, newest - static_cast<std::int64_t>(ecg->loc.size()) + 1);
        const auto reach = std::llround(PpgDetector::kWidthReach * fs);
        for (; measured < ecg->times.size(); ++measured) {
            const auto at = std::llround(ecg->times[measured] * fs);
            if (at - reach < oldest || at > newest) continue;
            const double w = half_width(ecg->loc, at, reach, oldest, newest, ecg->polarity < 0 ? -1.0 : 1.0);
            if (w >= 0) widths.add(w / fs);
        }
    }

    std::optional<CardiacKind> suspected() const {
        const WidthTally& t = ecg ? widths : ppg->widths;
        if (t.total < kJudgedBeats) return std::nullopt;
        // A quarter of the beats as narrow as R waves is an ECG, even when wide premature
        // beats make up the rest; for a pulse, most of them must be broad.
        if (ppg && t.quantile(0.25) < kNarrow) return CardiacKind::ecg;
        if (ecg && t.quantile(0.5) > kBroad) return CardiacKind::ppg;
        return std::nullopt;
    }
};

BeatDetector::BeatDetector(CardiacKind kind, double fs) {
    if (!(fs >= 1) || !std::isfinite(fs)) throw std::invalid_argument("the sampling rate must be at least 1 Hz");
    s_ = std::make_unique<State>(kind, fs);
}

BeatDetector::~BeatDetector() = default;

void BeatDetector::push(const double* x, std::size_t n) {
    if (s_->finished) throw std::logic_error("samples pushed after finish");
    State& s = *s_;
    for (std::size_t k = 0; k < n; ++k) s.despike.take(x[k], [&](std::int64_t i, double v) { s.take(i, v); });
}

Beats BeatDetector::finish() {
    State& s = *s_;
    if (s.finished) throw std::logic_error("finish called twice");
    s.finished = true;
    s.despike.flush([&](std::int64_t i, double v) { s.take(i, v); });
    s.stretches.finish(s.n);
    Beats out;
    std::vector<double> times;
    if (s.ecg) {
        s.ecg->finish(s.n, s.stretches);
        if (s.n > 0) s.measure_ecg(s.n - 1);
        times = std::move(s.ecg->times);
        out.inverted = s.ecg->polarity < 0;
    } else if (s.n > 0) {
        s.ppg->finish(s.n);
        times = std::move(s.ppg->times);
    }
    out.untrustworthy = s.stretches.stretches(s.n);
    out.kind_suspected = s.suspected();
    const double end = static_cast<double>(s.n) / s.fs;
    for (double t : times) {
        if (t < 0 || t >= end) continue;
        const bool inside = std::any_of(out.untrustworthy.begin(), out.untrustworthy.end(), [&](const Stretch& r) {
            return t >= r.start && t < r.start + r.length;
        });
        if (!inside && (out.times.empty() || t > out.times.back())) out.times.push_back(t);
    }
    return out;
}

std::size_t BeatDetector::retained_samples() const {
    const State& s = *s_;
    return s.despike.retained() + s.stretches.retained() + (s.ecg ? s.ecg->retained() : s.ppg->retained());
}

Beats detect_beats(const std::vector<double>& x, double fs, CardiacKind kind) {
    BeatDetector d(kind, fs);
    d.push(x.data(), x.size());
    return d.finish();
}

}  // namespace fmri::physconv
