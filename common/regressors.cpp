#include "regressors.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "run.h"

namespace fmri {

namespace {

// Index of the first trigger at or after v, comparing in double precision.
std::int64_t first_at_or_after(const std::vector<float>& trig, double v) {
    auto it = std::lower_bound(trig.begin(), trig.end(), v,
                               [](float a, double b) { return static_cast<double>(a) < b; });
    return it - trig.begin();
}

}  // namespace

float heart_rate_at(const std::vector<float>& trig, float t, float Twin) {
    const double lo = static_cast<double>(t) - static_cast<double>(Twin) / 2.0;
    const double hi = static_cast<double>(t) + static_cast<double>(Twin) / 2.0;
    const auto ntrig = static_cast<std::int64_t>(trig.size());
    // The triggers are strictly ascending, so the scans from the start of the list reduce
    // to binary searches.
    std::int64_t first = first_at_or_after(trig, lo);
    std::int64_t last = first_at_or_after(trig, hi) - 1;
    if (first == last) first = last - 1;
    if (first < 0 || last < 0) {
        first = 0;
        last = 1;
    }
    if (first >= ntrig) {
        first = ntrig - 2;
        last = ntrig - 1;
    }
    // With no trigger inside the window first = last + 1: the spanning interval, negated
    // twice.
    return static_cast<float>(60 * (last - first)) / (trig[last] - trig[first]);
}

std::int64_t rv_window_length(float Twin, double Tresp) {
    return static_cast<std::int64_t>(static_cast<double>(Twin) / Tresp);
}

RvWindow rv_window(std::int64_t nresp, float t, float Twin, double Tresp) {
    const double s = (static_cast<double>(t) - static_cast<double>(Twin) / 2.0) / Tresp;
    RvWindow w{0, 0};
    // A start past the last sample can only come from rounding at the very end of the
    // recording; it keeps the window inside the list.
    if (s >= static_cast<double>(nresp - 1))
        w.start = nresp - 1;
    else if (s > 0.0)
        w.start = static_cast<std::int64_t>(s);
    w.end = std::min(w.start + rv_window_length(Twin, Tresp), nresp - 1);
    return w;
}

float resp_volume(const std::vector<float>& resp, RvWindow w) {
    double sum = 0.0, sum2 = 0.0;
    for (std::int64_t k = w.start; k <= w.end; k++) {
        const float r = resp[static_cast<std::size_t>(k)];
        sum += static_cast<double>(r);
        sum2 += static_cast<double>(r * r);
    }
    const auto n = static_cast<double>(w.end - w.start + 1);
    double var = (sum2 - sum * sum / n) / n;
    if (var < 0.0) var = 0.0;  // 151 samples of 4097 give -1 from the float squares
    return static_cast<float>(std::sqrt(var));
}

Series make_series(const Recording& rec, const SeriesTiming& timing, const Profile& profile,
                   const std::string& physfile) {
    // readphys guarantees both; the windows below read nothing outside the lists.
    if (rec.trig.size() < 2 || rec.resp.empty())
        fatal("Can't use phys file %s: it needs at least 2 cardiac triggers and 1 respiration sample\n",
              physfile.c_str());
    Series s;
    const int nframes = timing.nframes, nslc = timing.rv.nslc;
    s.nframes = nframes;
    s.nslc = nslc;
    const auto n = static_cast<std::size_t>(nframes) * static_cast<std::size_t>(nslc);
    s.rv = make_store<float>(n, "the respiration volume series");
    s.hrate = make_store<float>(n, "the heart rate series");
    const auto nresp = static_cast<std::int64_t>(rec.resp.size());
    const SliceTiming& rv_timing = timing.rv;
    const SliceTiming& hr_timing = timing.hr;

    for (int ifr = 0; ifr < nframes; ifr++) {
        for (int isl = 0; isl < nslc; isl++) {
            const std::size_t at = static_cast<std::size_t>(ifr) * nslc + isl;
            const float th = hr_timing.time_at(isl, ifr, rec.time0);
            s.hrate[at] = heart_rate_at(rec.trig, th, timing.Twin);
            const float tr = rv_timing.time_at(isl, ifr, rec.time0);
            s.rv[at] = resp_volume(rec.resp, rv_window(nresp, tr, timing.Twin, profile.Tresp));
        }
    }

    for (int isl = 0; isl < nslc; isl++) {
        double sumr = 0.0, sumh = 0.0;
        for (int ifr = 0; ifr < nframes; ifr++) {
            sumr += static_cast<double>(s.rv_at(ifr, isl));
            sumh += static_cast<double>(s.hrate_at(ifr, isl));
        }
        const double meanr = sumr / nframes, meanh = sumh / nframes;
        for (int ifr = 0; ifr < nframes; ifr++) {
            const std::size_t at = static_cast<std::size_t>(ifr) * nslc + isl;
            s.rv[at] = static_cast<float>(static_cast<double>(s.rv[at]) - meanr);
            s.hrate[at] = static_cast<float>(static_cast<double>(s.hrate[at]) - meanh);
        }
    }

    float M = 0.0f;
    for (float v : s.rv)
        if (std::fabs(v) > M) M = std::fabs(v);
    if (!(M > 0.0f))
        fatal("Can't use phys file %s: the respiration volume never changes during the scan "
              "(a flat respiration trace, or an averaging window of %g s too short for its "
              "sampling)\n",
              physfile.c_str(), static_cast<double>(timing.Twin));
    for (float& v : s.rv) v = v / M;

    for (std::size_t i = 0; i < n; i++)
        if (!std::isfinite(s.rv[i]) || !std::isfinite(s.hrate[i]))
            fatal("Can't use phys file %s: its respiration volume or heart rate at frame %zu, "
                  "slice %zu is not a finite number\n",
                  physfile.c_str(), i / static_cast<std::size_t>(nslc) + 1,
                  i % static_cast<std::size_t>(nslc) + 1);
    return s;
}

int kernel_length(float TR) {
    const double n = 40.0 / static_cast<double>(TR);
    // The driver refuses TR below 0.001 s before this matters, so n is at most 40000.
    if (!(n >= 0.0) || !(n < static_cast<double>(INT_MAX))) return 0;
    return static_cast<int>(n);
}

Kernels makehrfs(int nhrf, float TR) {
    Kernels k;
    k.nhrf = nhrf > 0 ? nhrf : 0;
    k.hrfr = make_store<float>(static_cast<std::size_t>(k.nhrf), "the respiration kernel");
    k.hrfh = make_store<float>(static_cast<std::size_t>(k.nhrf), "the heart-rate kernel");
    float maxr = 0.0f, maxh = 0.0f;
    for (int i = 0; i < k.nhrf; i++) {
        const float t = static_cast<float>(i) * TR;
        // Single-precision powers, widened; exponentials and the sum in double.
        const double r = 0.6 * static_cast<double>(powf(t, 2.1f)) * std::exp(static_cast<double>(-t) / 1.6) -
                         0.0023 * static_cast<double>(powf(t, 3.54f)) * std::exp(static_cast<double>(-t) / 4.25);
        const float d = t - 12.0f;
        const float nd2 = -d * d;
        const double h = 0.6 * static_cast<double>(powf(t, 2.7f)) * std::exp(static_cast<double>(-t) / 1.6) +
                         -2.1277 * std::exp(static_cast<double>(nd2) / 18.0);
        k.hrfr[i] = static_cast<float>(r);
        k.hrfh[i] = static_cast<float>(h);
        // Signed maxima: negative lobes never raise them.
        if (k.hrfr[i] > maxr) maxr = k.hrfr[i];
        if (k.hrfh[i] > maxh) maxh = k.hrfh[i];
    }
    k.maxr = maxr;
    k.maxh = maxh;
    if (maxr > 0.0f)
        for (int i = 0; i < k.nhrf; i++) k.hrfr[i] = k.hrfr[i] / maxr;
    if (maxh > 0.0f)
        for (int i = 0; i < k.nhrf; i++) k.hrfh[i] = k.hrfh[i] / maxh;
    return k;
}

void check_kernels(const Kernels& k, float TR) {
    if (k.usable()) return;
    fatal("Time per frame %g s is not supported: the %s response kernel has no positive sample "
          "at this sampling (the time per frame must be below about 7.06 s)\n",
          static_cast<double>(TR), k.maxr > 0 ? "heart-rate" : "respiration");
}

namespace {

// Causal convolution accumulated in single precision, k ascending; nothing is assumed
// before frame 0, so early frames have fewer terms.
void convolve(const std::vector<float>& kernel, int nhrf, const Series& s, int isl, bool resp,
              std::vector<float>& out) {
    for (int f = 0; f < s.nframes; f++) {
        float sum = 0.0f;
        const int kmax = std::min(f, nhrf - 1);
        for (int k = 0; k <= kmax; k++)
            sum = sum + kernel[k] * (resp ? s.rv_at(f - k, isl) : s.hrate_at(f - k, isl));
        out[f] = sum;
    }
}

float largest_magnitude(const std::vector<float>& x) {
    float m = 0.0f;
    for (float v : x)
        if (std::fabs(v) > m) m = std::fabs(v);
    return m;
}

}  // namespace

Regressors make_regressors(const Series& s, const Kernels& k, int isl) {
    const auto n = static_cast<std::size_t>(s.nframes);
    Regressors x;
    x.xr = make_store<float>(n, "a regressor");
    x.xh = make_store<float>(n, "a regressor");
    x.xrd = make_store<float>(n, "a regressor");
    x.xhd = make_store<float>(n, "a regressor");
    convolve(k.hrfr, k.nhrf, s, isl, true, x.xr);
    convolve(k.hrfh, k.nhrf, s, isl, false, x.xh);
    // Frames 0..2 count for the scale although they are never fitted.
    x.scale_r = largest_magnitude(x.xr);
    x.scale_h = largest_magnitude(x.xh);
    for (std::size_t f = 0; f < n; f++) {
        x.xr[f] = x.xr[f] / x.scale_r;
        x.xh[f] = x.xh[f] / x.scale_h;
    }
    for (std::size_t f = 1; f < n; f++) {
        x.xrd[f] = x.xr[f] - x.xr[f - 1];
        x.xhd[f] = x.xh[f] - x.xh[f - 1];
    }
    return x;
}

// ---- Cardiac and respiratory phase ----

namespace {
constexpr double phase_pi = 3.141592653589793;
}  // namespace

bool respiration_is_flat(const std::vector<float>& resp) {
    if (resp.empty()) return true;
    const auto [lo, hi] = std::minmax_element(resp.begin(), resp.end());
    return *hi - *lo == 0.0f;
}

// Nearest histogram bin of a rescaled amplitude, halves going up. The rescaled trace lies
// in 0..100 up to one rounding; the clamp only keeps a stray value inside the table.
static int nearest_bin(float v) {
    const double x = static_cast<double>(v) + 0.5;
    if (!(x >= 0.0)) return 0;
    if (x >= 100.0) return 100;
    return static_cast<int>(x);
}

RespirationTable respiration_table(std::vector<float>& resp) {
    RespirationTable tab;
    const std::size_t n = resp.size();
    if (n == 0) return tab;
    const auto [lo_it, hi_it] = std::minmax_element(resp.begin(), resp.end());
    const float smallest = *lo_it, largest = *hi_it;
    const float scale = 100.0f / (largest - smallest);
    for (float& r : resp) {
        r = (r - smallest) * scale;
        tab.resphist[static_cast<std::size_t>(nearest_bin(r))] += 1.0f;
    }
    tab.cumhist[0] = 0.0f;
    for (std::size_t b = 1; b <= 100; ++b) tab.cumhist[b] = tab.cumhist[b - 1] + tab.resphist[b];
    tab.f = static_cast<float>(phase_pi / static_cast<double>(tab.cumhist[100]));

    // Weighted difference of the 8 samples after and before, summed from k = +8 down to
    // -8 in this order (the order fixes the rounding); the ends of the trace repeat.
    tab.rsign = make_store<float>(n, "the respiration direction table");
    const auto last = static_cast<std::int64_t>(n) - 1;
    for (std::int64_t i = 0; i <= last; ++i) {
        float s = 0.0f;
        for (int k = 8; k >= -8; --k) {
            const std::int64_t idx = std::clamp<std::int64_t>(i + k, 0, last);
            s = s + static_cast<float>(k) * resp[static_cast<std::size_t>(idx)];
        }
        tab.rsign[static_cast<std::size_t>(i)] = s > 0.0f ? 1.0f : -1.0f;
    }
    return tab;
}

float respiratory_phase(const RespirationTable& tab, const std::vector<float>& resp, float t, double Tresp) {
    // Nearest respiration sample, clamped to the trace (in double, before any conversion).
    const double x = static_cast<double>(t) / Tresp + 0.5;
    const double last = static_cast<double>(resp.size() - 1);
    const std::size_t k = !(x > 0.0) ? 0 : x >= last ? resp.size() - 1 : static_cast<std::size_t>(x);
    // The lookup truncates where the histogram rounded: 49.7 was counted in bin 50 and
    // looks up cumhist[49].
    const float v = resp[k];
    const int h = !(v > 0.0f) ? 0 : v >= 100.0f ? 100 : static_cast<int>(v);
    return (tab.f * tab.cumhist[static_cast<std::size_t>(h)]) * tab.rsign[k];
}

CardiacSearch::CardiacSearch(std::vector<float>& trig) : trig_(trig) {
    if (trig_.size() < 2) fatal("The cardiac phase needs at least 2 triggers, the recording has %zu\n", trig_.size());
}

float CardiacSearch::phase(float t) {
    while (t > trig_[j_]) {
        ++j_;
        if (j_ >= trig_.size()) {
            // Past the last beat: one more at the spacing of the two before it, and stop
            // even if t lies beyond it (at most one beat per slice).
            trig_.push_back(2.0f * trig_[j_ - 1] - trig_[j_ - 2]);
            break;
        }
    }
    const float prev = t > trig_[0] ? trig_[j_ - 1] : 0.0f;
    const float next = trig_[j_];
    float elapsed = t - prev;
    elapsed = elapsed + elapsed;
    const float interval = next - prev;
    return static_cast<float>(static_cast<double>(elapsed) * phase_pi / static_cast<double>(interval));
}

namespace {

PhaseTables empty_tables(const Recording& rec, const SliceTiming& slices, int nframes, const std::string& physfile) {
    if (respiration_is_flat(rec.resp))
        fatal("Can't use phys file %s: the respiration trace is flat (every sample is %g)\n", physfile.c_str(),
              rec.resp.empty() ? 0.0 : static_cast<double>(rec.resp[0]));
    PhaseTables ph;
    ph.nframes = nframes;
    ph.nslc = slices.nslc;
    const auto cells = static_cast<std::size_t>(nframes) * static_cast<std::size_t>(slices.nslc);
    ph.ecgphase = make_store<float>(cells, "the cardiac phase table");
    ph.respphase = make_store<float>(cells, "the respiratory phase table");
    return ph;
}

}  // namespace

PhaseTables make_phases(Recording& rec, const SliceTiming& slices, int nframes, const Profile& profile,
                        const std::string& physfile) {
    PhaseTables ph = empty_tables(rec, slices, nframes, physfile);
    const RespirationTable tab = respiration_table(rec.resp);
    CardiacSearch search(rec.trig);
    for (int ifr = 0; ifr < nframes; ++ifr) {
        for (int isl = 0; isl < slices.nslc; ++isl) {
            const float t = slices.time_at(isl, ifr, rec.time0);
            ph.ecgphase[ph.at(ifr, isl)] = search.phase(t);
            ph.respphase[ph.at(ifr, isl)] = respiratory_phase(tab, rec.resp, t, profile.Tresp);
        }
    }
    return ph;
}

PhaseTables make_phases_by_slice(Recording& rec, const SliceTiming& slices, int nframes, const Profile& profile,
                                 const std::string& physfile) {
    PhaseTables ph = empty_tables(rec, slices, nframes, physfile);
    const RespirationTable tab = respiration_table(rec.resp);
    const std::vector<float> beats = rec.trig;
    for (int isl = 0; isl < slices.nslc; ++isl) {
        rec.trig = beats;
        CardiacSearch search(rec.trig);
        for (int ifr = 0; ifr < nframes; ++ifr) {
            const float t = slices.time_at(isl, ifr, rec.time0);
            ph.ecgphase[ph.at(ifr, isl)] = search.phase(t);
            ph.respphase[ph.at(ifr, isl)] = respiratory_phase(tab, rec.resp, t, profile.Tresp);
        }
    }
    return ph;
}

}  // namespace fmri
