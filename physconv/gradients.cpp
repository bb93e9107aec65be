#include "gradients.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "files.h"
#include "physio.h"
#include "run.h"

namespace fmri::physconv {

namespace {

// Half the taps of the fractional delay: a windowed sinc of 16 taps is flat to a few tenths
// of a percent below half the Nyquist frequency, where a gradient's ringing mostly lies.
constexpr int half_taps = 8;

double delay_tap(double t) {
    if (std::fabs(t) >= half_taps) return 0;
    const double pi = std::numbers::pi;
    const double sinc = t == 0 ? 1.0 : std::sin(pi * t) / (pi * t);
    const double w = 0.42 + 0.5 * std::cos(pi * t / half_taps) + 0.08 * std::cos(2 * pi * t / half_taps);
    return sinc * w;
}

// Taps for the value a fraction `frac` (0 < frac < 1) past a sample, over the samples from
// half_taps - 1 before it to half_taps after it; they sum to 1 so a constant stays one.
std::vector<double> delay_taps(double frac) {
    std::vector<double> h(2 * half_taps);
    double sum = 0;
    for (int k = -half_taps + 1; k <= half_taps; ++k) sum += h[static_cast<std::size_t>(k + half_taps - 1)] = delay_tap(k - frac);
    for (double& v : h) v /= sum;
    return h;
}

// Repetition is looked for over this long a window, slid by half of it until found.
constexpr double detect_seconds = 6.0;
// Slice periods looked for: a gradient train repeats faster than any heart.
constexpr double min_period_s = 0.005, max_period_s = 0.2;
// Normalised correlations that make a repetition clear, and an occurrence found.
constexpr double clear_repetition = 0.5, occurrence_match = 0.6;
// Occurrences a repetition is confirmed over, and the misses in a row that end a train.
constexpr int confirm_occurrences = 8, max_misses = 3;
// The share of the neighbours' energy their average must keep to be taken for an artefact.
constexpr double coherent_share = 0.3;
// The window of neighbouring frames is held in memory: beyond this many samples fewer
// neighbours are taken (very long repetition times).
constexpr double max_window_samples = 1 << 23;

}  // namespace

SliceSchedule read_schedule(FileSystem& fs, const std::string& path, double TR, std::int64_t nframes) {
    // The limits and messages of the correction tools' own reading of such a file.
    constexpr std::size_t bytes_per_time = 64;
    std::string why;
    const auto text = read_regular_file(fs, path, bytes_per_time * max_slices_with_times, why);
    if (!text) refuse("Can't read slice times file %s: %s\n", path.c_str(), why.c_str());
    std::vector<double> times;
    if (!split_slice_times(*text, times, why)) refuse("Can't use slice times file %s: %s\n", path.c_str(), why.c_str());
    if (times.empty()) refuse("Can't use slice times file %s: it holds no time\n", path.c_str());
    for (std::size_t i = 0; i < times.size(); ++i)
        if (!(times[i] >= 0.0 && times[i] < TR))
            refuse("Can't use slice times file %s: the time of slice %zu, %.10g s, must be at least 0 s and below "
                   "the time per frame, %.10g s\n",
                   path.c_str(), i + 1, times[i], TR);
    std::sort(times.begin(), times.end());
    // Slices excited together (several bands at once) make one artefact.
    times.erase(std::unique(times.begin(), times.end(), [](double a, double b) { return b - a < 1e-6; }), times.end());
    return {TR, nframes, std::move(times)};
}

GradientRemover::GradientRemover(double fs, double start, SliceSchedule schedule)
    : fs_(fs), start_(start), scheduled_(true), sched_(std::move(schedule)) {
    stride_ = static_cast<std::int64_t>(sched_.times.size());
    // Held: 2k frames behind an occurrence and k ahead.
    const double frame = sched_.TR * fs_;
    k_ = std::clamp(static_cast<int>(max_window_samples / (3 * std::max(frame, 1.0))), 1, neighbours);
    complete_ = true;
    double gap = sched_.TR - sched_.times.back() + sched_.times.front();
    for (std::size_t s = 1; s < sched_.times.size(); ++s) gap = std::min(gap, sched_.times[s] - sched_.times[s - 1]);
    base_len_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(gap * fs_));
}

GradientRemover::GradientRemover(double fs) : fs_(fs) {}

std::int64_t GradientRemover::count() const {
    if (scheduled_) return sched_.nframes * stride_;
    return pos_base_ + static_cast<std::int64_t>(pos_.size());
}

bool GradientRemover::known(std::int64_t j) const {
    if (j < 0) return false;
    if (scheduled_) return true;
    return j >= pos_base_ && j < pos_base_ + static_cast<std::int64_t>(pos_.size());
}

double GradientRemover::position(std::int64_t j) const {
    if (scheduled_) {
        const std::int64_t n = j / stride_, s = j % stride_;
        return (static_cast<double>(n) * sched_.TR + sched_.times[static_cast<std::size_t>(s)] - start_) * fs_;
    }
    return pos_[static_cast<std::size_t>(j - pos_base_)];
}

std::int64_t GradientRemover::anchor(std::int64_t j) const {
    return static_cast<std::int64_t>(std::floor(position(j) + 0.5));
}

void GradientRemover::emit_raw(std::int64_t upto, std::vector<double>& out) {
    for (; emitted_ < upto; ++emitted_) out.push_back(at(emitted_));
}

// Subtracts occurrence j's artefact and passes its samples on; false when it must wait for
// samples or occurrences still to come (never once final).
bool GradientRemover::process(std::int64_t j, bool final, std::vector<double>& out) {
    const std::int64_t n = count();
    std::int64_t end;
    if (j + 1 < n || known(j + 1))
        end = anchor(j + 1);
    else if (complete_)
        end = scheduled_ ? anchor(n) : static_cast<std::int64_t>(std::floor(end_ + 0.5));
    else
        return false;
    const std::int64_t a = std::max(anchor(j), emitted_);
    if (!final && end > received_) return false;
    end = std::min(end, received_);
    const std::int64_t len = end - a;
    if (len <= 0) return true;  // slices closer than a sample: the next one takes them

    // The nearest occurrences k frames on either side, more on one side where the other ends.
    std::vector<std::int64_t> nb;
    const std::size_t want = 2 * static_cast<std::size_t>(k_);
    for (std::int64_t m = 1; m <= 2 * k_ && nb.size() < want; ++m)
        for (std::int64_t sign : {-1, 1}) {
            const std::int64_t i = j + sign * m * stride_;
            if (i < 0 || nb.size() >= want) continue;
            if (complete_ && i >= n) continue;
            if (!known(i)) {
                if (final) continue;
                return false;
            }
            nb.push_back(i);
        }

    const std::int64_t aj = anchor(j), off = a - aj;
    const double fj = position(j) - static_cast<double>(aj);
    struct Source {
        std::int64_t from;       // first sample of the taps for u = 0
        std::vector<double> h;   // empty: the samples as they are
    };
    std::vector<Source> src;
    for (std::int64_t i : nb) {
        // The neighbour's samples at the same time after its slice as each of this one's.
        const std::int64_t ai = anchor(i);
        const double e = (position(i) - static_cast<double>(ai)) - fj;
        // Rounding leaves a shift of a whole sample a hair off it: it is taken as whole.
        double fl = std::floor(e);
        double frac = e - fl;
        if (frac > 1 - 1e-9) {
            fl += 1;
            frac = 0;
        }
        const std::int64_t n0 = ai + off + static_cast<std::int64_t>(fl);
        Source s;
        if (frac < 1e-9) {
            s.from = n0;
        } else {
            s.from = n0 - half_taps + 1;
            s.h = delay_taps(frac);
        }
        const std::int64_t lo = s.from;
        const std::int64_t hi = s.from + len - 1 + (s.h.empty() ? 0 : 2 * half_taps - 1);
        if (lo < 1 || lo < base_) continue;
        if (hi >= received_) {
            if (final) continue;
            return false;
        }
        src.push_back(std::move(s));
    }

    emit_raw(a, out);
    // Each neighbour's samples less their mean over the first base_len_ of them: a stretch
    // every slice's occurrence has, so its artefact's mean level there is the same for all
    // and what is left in the channel is one constant level over the whole scan, while the
    // signal's own slow course (far above the artefact's mean) stays out of the template.
    const std::int64_t nbase = std::min(base_len_, len);
    std::vector<double> tmpl(static_cast<std::size_t>(len), 0.0), v(static_cast<std::size_t>(len));
    double energy = 0;  // of the neighbours' stretches, each less its mean
    for (const Source& s : src) {
        double mean = 0;
        for (std::int64_t u = 0; u < len; ++u) {
            double y = 0;
            if (s.h.empty()) {
                y = at(s.from + u);
            } else {
                for (std::size_t k = 0; k < s.h.size(); ++k) y += s.h[k] * at(s.from + u + static_cast<std::int64_t>(k));
            }
            v[static_cast<std::size_t>(u)] = y;
            if (u < nbase) mean += y;
        }
        mean /= static_cast<double>(nbase);
        for (std::int64_t u = 0; u < len; ++u) tmpl[static_cast<std::size_t>(u)] += v[static_cast<std::size_t>(u)] - mean;
        for (std::int64_t u = 0; u < nbase; ++u) energy += std::pow(v[static_cast<std::size_t>(u)] - mean, 2);
    }
    // Only what the neighbours share is an artefact: where they have nothing in common (a
    // channel the scanner left alone) their average keeps a share of about one in their
    // number of their energy, an artefact nearly all of it.
    const double count = static_cast<double>(src.size());
    double shared = 0;
    for (std::int64_t u = 0; u < nbase; ++u) shared += std::pow(tmpl[static_cast<std::size_t>(u)] / count, 2);
    const bool artefact = !src.empty() && shared > coherent_share * energy / count;
    // The amplitude by least squares, with the channel's level free, over the same first
    // stretch: the quiet end of a long one would only add the signal's slow course to it.
    double xm = 0, tm = 0;
    for (std::int64_t u = 0; u < nbase; ++u) {
        xm += at(a + u);
        tm += tmpl[static_cast<std::size_t>(u)];
    }
    xm /= static_cast<double>(nbase);
    tm /= static_cast<double>(nbase);
    double xt = 0, tt = 0;
    for (std::int64_t u = 0; u < nbase; ++u) {
        const double t = tmpl[static_cast<std::size_t>(u)] - tm;
        xt += (at(a + u) - xm) * t;
        tt += t * t;
    }
    const double g = !artefact || !(tt > 0) ? 0.0 : xt / tt;
    for (std::int64_t u = 0; u < len; ++u) out.push_back(at(a + u) - g * tmpl[static_cast<std::size_t>(u)]);
    emitted_ = end;
    if (g != 0) ++removed_;
    return true;
}

void GradientRemover::trim() {
    std::int64_t keep = emitted_;
    const std::int64_t back = next_ - 2 * k_ * stride_ - 1;
    if (!complete_ || next_ < count()) {
        const std::int64_t oldest = std::max<std::int64_t>(0, back);
        if (known(oldest)) keep = std::min(keep, anchor(oldest) - 2 * half_taps);
        else if (!scheduled_ && !pos_.empty()) keep = std::min(keep, anchor(pos_base_) - 2 * half_taps);
    }
    if (!scheduled_ && !complete_) {
        if (!found_) keep = std::min(keep, window_ - 1);
        else if (!pos_.empty()) keep = std::min(keep, anchor(pos_base_ + static_cast<std::int64_t>(pos_.size()) - 1) - 2);
    }
    while (base_ < keep && !buf_.empty()) {
        buf_.pop_front();
        ++base_;
    }
    if (!scheduled_)
        while (pos_.size() > 1 && pos_base_ < back) {
            pos_.pop_front();
            ++pos_base_;
        }
}

void GradientRemover::pump(bool final) {
    std::vector<double>& out = *out_;
    for (;;) {
        if (complete_ && next_ >= count()) {
            emit_raw(received_, out);
            return;
        }
        if (!known(next_)) {
            emit_raw(std::min(received_, found_ ? emitted_ : window_), out);
            return;
        }
        if (!process(next_, final, out)) return;
        ++next_;
        trim();
    }
}

// ---- Occurrences from the artefacts' own repetition ----

// The best match of the reference near `predicted`: its start, and whether it matches
// clearly.
bool GradientRemover::refine(double predicted, double& found) const {
    const std::int64_t c = static_cast<std::int64_t>(std::floor(predicted + 0.5));
    const auto L = static_cast<std::int64_t>(ref_.size());
    // An occurrence may begin before the first sample (a burst at the recording's start):
    // it is matched over the part that was recorded, at least half of it.
    const std::int64_t lo = std::max<std::int64_t>(1, base_ + 1);
    double best_rho = -1;
    std::int64_t best = 0;
    for (std::int64_t s = -radius_; s <= radius_; ++s) {
        const std::int64_t from = std::max<std::int64_t>(0, lo - (c + s));
        if (from > L / 2) continue;
        double v = 0, rr = 0, dd = 0;
        for (std::int64_t u = from; u < L; ++u) {
            const double d = diff_at(c + s + u), r = ref_[static_cast<std::size_t>(u)];
            v += d * r;
            rr += r * r;
            dd += d * d;
        }
        const double rho = rr > 0 && dd > 0 ? v / std::sqrt(rr * dd) : -1;
        if (rho > best_rho) {
            best_rho = rho;
            best = s;
        }
    }
    if (best_rho < occurrence_match) return false;
    // The match is measured at whole samples, and there it is kept: a burst's edges are
    // not band-limited, and moving its neighbours by a guessed fraction would smear them.
    found = static_cast<double>(c + best);
    return true;
}

// Looks for a train of bursts repeating with a slice's period in the window from window_:
// the period from the autocorrelation of the first differences' envelope, confirmed by
// the next occurrences matching the first.
bool GradientRemover::detect() {
    const auto n = static_cast<std::int64_t>(std::llround(detect_seconds * fs_));
    const std::int64_t w = window_ + 1;
    // Blocks of 2 ms: coarse enough that bursts a sample early or late still line up.
    const std::int64_t b = std::max<std::int64_t>(1, std::llround(fs_ / 500));
    const std::int64_t nb = (n - 2) / b;
    std::vector<double> env(static_cast<std::size_t>(nb), 0.0);
    for (std::int64_t k = 0; k < nb; ++k)
        for (std::int64_t i = 0; i < b; ++i) env[static_cast<std::size_t>(k)] += std::fabs(diff_at(w + k * b + i));
    double mean = 0;
    for (double v : env) mean += v;
    mean /= static_cast<double>(nb);
    for (double& v : env) v -= mean;
    const auto lmin = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(min_period_s * fs_ / static_cast<double>(b))));
    const auto lmax = std::min<std::int64_t>(static_cast<std::int64_t>(max_period_s * fs_ / static_cast<double>(b)), nb / 8);
    if (lmax <= lmin) return false;
    std::vector<double> r(static_cast<std::size_t>(4 * lmax + 2), 0.0);
    for (std::size_t l = 0; l < r.size(); ++l)
        for (std::size_t k = 0; k + l < env.size(); ++k) r[l] += env[k] * env[k + l];
    const double r0 = r[0];
    if (!(r0 > 0)) return false;
    for (double& v : r) v /= r0;
    // The shortest lag that repeats about as well as the best: its multiples do as well.
    double top_r = 0;
    for (std::int64_t l = lmin; l <= lmax; ++l) {
        const auto i = static_cast<std::size_t>(l);
        if (r[i] >= r[i - 1] && r[i] > r[i + 1]) top_r = std::max(top_r, r[i]);
    }
    std::int64_t best = -1;
    for (std::int64_t l = lmin; l <= lmax && best < 0; ++l) {
        const auto i = static_cast<std::size_t>(l);
        if (r[i] >= r[i - 1] && r[i] > r[i + 1] && r[i] >= 0.8 * top_r) best = l;
    }
    if (best < 0 || r[static_cast<std::size_t>(best)] < clear_repetition) return false;
    for (std::int64_t m = 2; m <= 4; ++m) {
        const auto i = static_cast<std::size_t>(m * best);
        if (std::max({r[i - 1], r[i], r[i + 1]}) < clear_repetition) return false;
    }
    const auto i = static_cast<std::size_t>(best);
    const double den = r[i - 1] - 2 * r[i] + r[i + 1];
    const double lag = static_cast<double>(best) + (den < 0 ? std::clamp(0.5 * (r[i - 1] - r[i + 1]) / den, -0.5, 0.5) : 0.0);
    const double P0 = lag * static_cast<double>(b);
    const auto L = static_cast<std::int64_t>(std::floor(P0));
    radius_ = static_cast<int>(std::max<std::int64_t>(3, b + 2));

    // The reference starts where the strongest burst of the window's first half does.
    std::int64_t top = w + radius_ + 1;
    for (std::int64_t k = top; k < w + n / 2; ++k)
        if (std::fabs(diff_at(k)) > std::fabs(diff_at(top))) top = k;
    const double peak = std::fabs(diff_at(top));
    std::int64_t onset = top;
    for (std::int64_t k = top; k > top - L && k > w + radius_ + 2; --k)
        if (std::fabs(diff_at(k)) >= 0.05 * peak) onset = k;
    // A little earlier still: a burst's first rise is too small to be seen.
    const std::int64_t q0 = std::max<std::int64_t>(w + radius_ + 1, onset - L / 8);
    ref_.assign(static_cast<std::size_t>(L), 0.0);
    for (std::int64_t u = 0; u < L; ++u) ref_[static_cast<std::size_t>(u)] = diff_at(q0 + u);

    std::vector<double> pos{static_cast<double>(q0)};
    double per = P0;
    for (int m = 1; m <= confirm_occurrences; ++m) {
        const double predicted = pos.back() + per;
        if (static_cast<std::int64_t>(predicted) + radius_ + L + 2 >= window_ + n) return false;
        double f;
        if (!refine(predicted, f)) return false;
        pos.push_back(f);
        per = (f - pos.front()) / m;
    }
    // Back to the train's first occurrence in the window.
    std::vector<double> before;
    for (double p = q0 - per; p + static_cast<double>(L / 2 - radius_) > static_cast<double>(w); p -= per) {
        double f;
        if (!refine(p, f)) break;
        before.push_back(f);
        p = f;
    }
    pos.insert(pos.begin(), before.rbegin(), before.rend());
    found_ = true;
    period_ = (pos.back() - pos.front()) / static_cast<double>(pos.size() - 1);
    base_len_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(period_));
    first_ = pos.front();
    pos_.assign(pos.begin(), pos.end());
    pos_base_ = 0;
    misses_ = 0;
    return true;
}

// Follows the train found: each occurrence near where the period puts it, the period from
// the first occurrence to the last found; a few misses in a row end the train.
void GradientRemover::track(bool final) {
    if (complete_) return;
    if (!found_) {
        const auto n = static_cast<std::int64_t>(std::llround(detect_seconds * fs_));
        while (received_ - window_ >= n) {
            if (detect()) break;
            window_ += n / 2;
        }
        if (!found_) {
            if (final) complete_ = true;
            return;
        }
    }
    const auto L = static_cast<std::int64_t>(ref_.size());
    for (;;) {
        const std::int64_t last = pos_base_ + static_cast<std::int64_t>(pos_.size()) - 1;
        const std::int64_t j = last + 1 + misses_;
        const double predicted = pos_.back() + static_cast<double>(1 + misses_) * period_;
        if (static_cast<std::int64_t>(predicted) + radius_ + L + 2 >= received_) {
            if (final) break;
            return;
        }
        double f;
        if (!refine(predicted, f)) {
            if (++misses_ >= max_misses) break;
            continue;
        }
        for (int m = 1; m <= misses_; ++m) pos_.push_back(pos_.back() + period_);
        misses_ = 0;
        pos_.push_back(f);
        period_ = (f - first_) / static_cast<double>(j);
    }
    complete_ = true;
    end_ = pos_.back() + period_;
}

void GradientRemover::push(const double* x, std::size_t n, std::vector<double>& out) {
    buf_.insert(buf_.end(), x, x + n);
    received_ += static_cast<std::int64_t>(n);
    out_ = &out;
    if (!scheduled_) track(false);
    pump(false);
    trim();
}

void GradientRemover::finish(std::vector<double>& out) {
    out_ = &out;
    if (!scheduled_) track(true);
    pump(true);
    emit_raw(received_, out);
}

}  // namespace fmri::physconv
