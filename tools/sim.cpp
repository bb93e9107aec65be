/*
 * Generates a reproducible synthetic functional run in stages that must be called in this order.
 * simulate_physiology builds the breathing trace, heart-rate curve, true beats, stored triggers
 * and optional pulse wave on the recording's time axis, and write_recording prints them as text.
 * make_drivers samples that physiology at each slice's acquisition time into per-slice, per-frame
 * regressors, and write_stack turns those into 16-bit voxel values. Every random draw comes from
 * Rng: the physiology uses the seed, and the stack uses a second stream derived from it. Adding,
 * removing or reordering any draw therefore changes every file produced for a given seed.
 */
#include "sim.h"

#include "physio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

namespace fmri::sim {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 2 * pi;

// Advances x by a fixed increment and mixes the result; the Rng constructor calls it four times to
// spread one seed across all four state words.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie in 1..63, because k = 0 would shift by 64 bits; the only callers pass 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Acklam's rational approximation of the normal quantile (relative error below 1.2e-9).
double normal_quantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    // Below plow, or above 1 - plow, the tail formula is used; between them the central rational
    // function in (p - 0.5)² is used.
    const double plow = 0.02425;
    auto tail = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    };
    // The upper tail reuses the lower-tail formula on 1 - p with the sign flipped. p must lie
    // strictly inside (0, 1) or the log diverges, which the table's midpoints (i + 0.5) / 65536
    // guarantee.
    if (p < plow) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p > 1.0 - plow) return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
    const double q = p - 0.5, r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// The response shapes the simulated signal follows (peak 1), sampled every TR over 40 s.
void response_kernels(double TR, std::vector<double>& kr, std::vector<double>& kh) {
    // The kernels hold floor(40 / TR) samples: TR 2.0 gives 20 samples at 0, 2, ..., 38 s. With TR
    // ≤ 0 both are empty, so make_drivers leaves xr and xh at zero.
    const int n = TR > 0 ? static_cast<int>(40.0 / TR) : 0;
    kr.assign(n, 0.0);
    kh.assign(n, 0.0);
    for (int i = 0; i < n; i++) {
        const double t = i * TR;
        kr[i] = 0.6 * std::pow(t, 2.1) * std::exp(-t / 1.6) - 0.0023 * std::pow(t, 3.54) * std::exp(-t / 4.25);
        kh[i] = 0.6 * std::pow(t, 2.7) * std::exp(-t / 1.6) - 2.1277 * std::exp(-(t - 12) * (t - 12) / 18);
    }
    // Each kernel is divided by its largest magnitude so its peak is ±1; an all-zero kernel is
    // left as it is.
    for (auto* k : {&kr, &kh}) {
        double m = 0;
        for (double v : *k) m = std::max(m, std::fabs(v));
        if (m > 0)
            for (double& v : *k) v /= m;
    }
}

// A smooth random pattern over the image, largest magnitude 1: a few Gaussian blobs.
std::vector<float> smooth_pattern(Rng& rng, int npix, bool signed_blobs) {
    // Blob centres fall in [0.1, 0.9] of the image side, and widths in 0.15 to 0.4 of it. With
    // signed_blobs each blob takes one extra draw for its sign, so the two kinds of pattern
    // advance rng by different amounts.
    const std::size_t npts = static_cast<std::size_t>(npix) * npix;
    std::vector<double> acc(npts, 0.0);
    for (int b = 0; b < 5; b++) {
        const double cx = 0.1 + 0.8 * rng.uniform(), cy = 0.1 + 0.8 * rng.uniform();
        const double w = 0.15 + 0.25 * rng.uniform();
        double amp = 0.5 + 0.5 * rng.uniform();
        if (signed_blobs && rng.uniform() < 0.4) amp = -amp;
        for (int r = 0; r < npix; r++) {
            const double dy = (r + 0.5) / npix - cy;
            for (int c = 0; c < npix; c++) {
                const double dx = (c + 0.5) / npix - cx;
                // Coordinates are in units of the image side, measured at pixel centres (c + 0.5)
                // / npix.
                acc[static_cast<std::size_t>(r) * npix + c] += amp * std::exp(-(dx * dx + dy * dy) / (2 * w * w));
            }
        }
    }
    double m = 0;
    for (double v : acc) m = std::max(m, std::fabs(v));
    std::vector<float> out(npts);
    // Dividing by the largest magnitude puts every value in [-1, 1], or in [0, 1] when all blobs
    // are positive.
    for (std::size_t i = 0; i < npts; i++) out[i] = static_cast<float>(m > 0 ? acc[i] / m : 0.0);
    return out;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// release() hands the handle over before the explicit fclose, so the deleter cannot close it a
// second time. The result is false if an earlier write set the error flag or if the final flush
// and close fail.
bool close_file(File& f) {
    std::FILE* raw = f.release();
    bool ok = !std::ferror(raw);
    if (std::fclose(raw) != 0) ok = false;
    return ok;
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
    std::uint64_t x = seed;
    for (auto& s : s_) s = splitmix64(x);
}

std::uint64_t Rng::next() {
    // The output comes from s_[1] before the update; the xor, shift and rotate steps that follow
    // advance all four words.
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// The top 53 bits scaled by 2^-53 give multiples of 2^-53 in [0, 1), never reaching 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Rng::gauss() {
    for (;;) {
        const double u = 2 * uniform() - 1, v = 2 * uniform() - 1;
        const double s = u * u + v * v;
        // The pair is rejected when it lies outside the unit disc or exactly at its centre, where
        // log(0) would diverge. Only one of the two normal values the pair yields is returned, so
        // each call costs at least two uniform draws.
        if (s > 0 && s < 1) return u * std::sqrt(-2 * std::log(s) / s);
    }
}

const std::vector<float>& normal_table() {
    // The table is built once, on first use, and every later call returns the same vector.
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (int i = 0; i < 65536; i++) t[i] = static_cast<float>(normal_quantile((i + 0.5) / 65536.0));
        return t;
    }();
    return table;
}

// Any profile other than 'b' gets profile a's intervals.
double cardiac_interval(char profile) { return profile == 'b' ? 0.025 : 0.01; }
double respiration_interval(char profile) { return profile == 'b' ? 0.025 : 0.04; }

double Physiology::at(const std::vector<double>& v, double t) const {
    const double x = t / Tresp;
    if (!(x > 0)) return v.front();
    const auto i = static_cast<std::size_t>(x);
    if (i + 1 >= v.size()) return v.back();
    const double w = x - static_cast<double>(i);
    return v[i] * (1 - w) + v[i + 1] * w;
}

double Physiology::cardiac_phase(double t) const {
    auto it = std::upper_bound(beats.begin(), beats.end(), t);
    if (it == beats.begin() || it == beats.end()) return 0.0;
    const double b1 = *it, b0 = *(it - 1);
    return two_pi * (t - b0) / (b1 - b0);
}

Physiology simulate_physiology(const Options& o) {
    Physiology ph;
    ph.Tcard = cardiac_interval(o.profile);
    ph.Tresp = respiration_interval(o.profile);
    // The scan's length as the tools compute it: a single-precision product.
    const float TRf = static_cast<float>(o.TR);
    const double Tscan = static_cast<double>(TRf * static_cast<float>(o.nframes));
    // The sample count is rounded from lead plus scan and then raised until the recording covers
    // the whole scan. Example, profile a, lead 10, TR 2.0, 60 frames: 130 / 0.04 = 3250 samples,
    // so duration is 130 s and lead is 10 s.
    auto nresp = static_cast<std::int64_t>(std::llround((o.lead + Tscan) / ph.Tresp));
    while (static_cast<double>(nresp) * ph.Tresp < Tscan) nresp++;
    ph.duration = static_cast<double>(nresp) * ph.Tresp;
    ph.lead = ph.duration - Tscan;
    ph.scan_start = static_cast<double>(static_cast<float>(ph.lead));

    // The order of the draws from here on fixes the outputs for a seed.
    Rng rng(o.seed);
    // Breathing: rate 0.22-0.30 Hz, slowly varying; depth with slow swings and deep breaths.
    const double f0 = 0.22 + 0.08 * rng.uniform(), fperiod = 60 + 40 * rng.uniform();
    const double p1 = 40 + 30 * rng.uniform(), p2 = 100 + 60 * rng.uniform();
    const double hp1 = 50 + 30 * rng.uniform(), hp2 = 120 + 60 * rng.uniform();
    double ph0 = two_pi * rng.uniform(), ph1 = two_pi * rng.uniform(), ph2 = two_pi * rng.uniform();
    double ph3 = two_pi * rng.uniform(), ph4 = two_pi * rng.uniform(), phw = two_pi * rng.uniform();
    const double h0 = 60 + 14 * rng.uniform();
    std::vector<double> sighs;
    // The first sigh falls 15 to 55 s in, and each later one 40 to 90 s after the previous, until
    // the recording ends.
    for (double s = 15 + 40 * rng.uniform(); s < ph.duration; s += 40 + 50 * rng.uniform()) sighs.push_back(s);

    ph.resp_phase.resize(static_cast<std::size_t>(nresp));
    ph.depth.resize(ph.resp_phase.size());
    ph.heart_rate.resize(ph.resp_phase.size());
    ph.resp.resize(ph.resp_phase.size());
    double theta = two_pi * rng.uniform();
    for (std::int64_t k = 0; k < nresp; k++) {
        const double t = static_cast<double>(k) * ph.Tresp;
        double A = 1 + 0.3 * std::sin(two_pi * t / p1 + ph1) + 0.2 * std::sin(two_pi * t / p2 + ph2);
        double hr = h0 + 3.5 * std::sin(two_pi * t / hp1 + ph3) + 2.5 * std::sin(two_pi * t / hp2 + ph4) +
                    1.5 * std::sin(theta);
        for (double s : sighs) {
            // Each sigh deepens breathing for a few seconds (width 2.5 s) and raises heart rate by
            // up to 4 beats/min about 5 s later (width 4 s).
            A += 0.9 * std::exp(-0.5 * ((t - s) / 2.5) * ((t - s) / 2.5));
            hr += 4.0 * std::exp(-0.5 * ((t - s - 5) / 4.0) * ((t - s - 5) / 4.0));
        }
        // The floor keeps the depth envelope positive, however the slow swings combine.
        A = std::max(A, 0.15);
        const auto i = static_cast<std::size_t>(k);
        ph.resp_phase[i] = theta;
        ph.depth[i] = A;
        ph.heart_rate[i] = hr;
        // The respiration trace is centred on 2048 with amplitude 450·A, plus a slow baseline
        // wander with a 180 s period and a little noise, rounded to an integer sample.
        const double v = 2048 + 450 * A * (std::sin(theta) + 0.12 * std::sin(2 * theta)) +
                         60 * std::sin(two_pi * t / 180 + phw) + 6 * rng.gauss();
        ph.resp[i] = static_cast<int>(std::lround(v));
        // theta is stored before this step, so resp_phase[k] is the phase at exactly k·Tresp. The
        // frequency wanders ±0.035 Hz around f0.
        theta += two_pi * (f0 + 0.035 * std::sin(two_pi * t / fperiod + ph0)) * ph.Tresp;
    }

    // Heart beats with beat-to-beat variation.
    for (double t = 0.8 * rng.uniform(); t < ph.duration; t += 60.0 / ph.at(ph.heart_rate, t) * (1 + 0.015 * rng.gauss()))
        ph.beats.push_back(t);

    // Stored triggers: the recorder's detection a little after each beat; a few beats are
    // missed and a few spurious triggers stored.
    const auto limit = static_cast<std::int64_t>(ph.duration / ph.Tcard);
    for (std::size_t k = 0; k < ph.beats.size(); k++) {
        const double b = ph.beats[k];
        // The first two beats are never missed, and only a beat with a successor can get a
        // spurious trigger, placed 35 to 65 % of the way to the next beat. The uniform draws are
        // skipped when those conditions fail, which keeps the draw sequence tied to the beat
        // count.
        const bool missed = k >= 2 && rng.uniform() < 0.012;
        const bool extra = k + 1 < ph.beats.size() && rng.uniform() < 0.008;
        const double extra_at = extra ? b + (0.35 + 0.3 * rng.uniform()) * (ph.beats[k + 1] - b) : 0;
        const double jitter = 0.004 * rng.gauss();
        auto store = [&](double t) {
            // A trigger is stored 0.08 s after its jittered beat, rounded to Tcard units. It is
            // kept only if it lies inside the recording and is strictly later than the previous
            // stored one, so the stored list stays increasing with no duplicates.
            const auto v = std::llround((t + 0.08) / ph.Tcard);
            if (v < limit && (ph.stored.empty() || v > ph.stored.back())) ph.stored.push_back(static_cast<int>(v));
        };
        if (!missed) store(b + jitter);
        if (extra) store(extra_at);
    }

    if (o.pulse) {
        // Pulse oximeter: a systolic wave 0.15 s after each beat and a smaller dicrotic wave,
        // the amplitude breathing with respiration.
        const auto npulse = static_cast<std::int64_t>(std::llround(ph.duration / ph.Tcard));
        ph.pulse.resize(static_cast<std::size_t>(npulse));
        std::size_t k0 = 0;
        for (std::int64_t i = 0; i < npulse; i++) {
            const double t = static_cast<double>(i) * ph.Tcard;
            while (k0 < ph.beats.size() && ph.beats[k0] < t - 1.2) k0++;
            double wave = 0;
            for (std::size_t k = k0; k < ph.beats.size() && ph.beats[k] <= t; k++) {
                const double u = t - ph.beats[k];
                wave += std::exp(-0.5 * ((u - 0.15) / 0.06) * ((u - 0.15) / 0.06)) +
                        0.35 * std::exp(-0.5 * ((u - 0.42) / 0.08) * ((u - 0.42) / 0.08));
            }
            const double th = ph.at(ph.resp_phase, t);
            // The wave's amplitude swings ±10 % with the respiratory phase, on top of a small
            // additive breathing term and noise.
            const double v = 2000 + 1000 * (1 + 0.1 * std::sin(th)) * wave + 40 * std::sin(th) + 8 * rng.gauss();
            ph.pulse[static_cast<std::size_t>(i)] = static_cast<int>(std::lround(v));
        }
    }
    return ph;
}

// The file is plain text, one integer per line, with -9999 and -8888 as section markers.
bool write_recording(const Physiology& ph, const Options& o) {
    File f(std::fopen(o.physfile.c_str(), "w"));
    if (!f) return false;
    for (int v : ph.stored) std::fprintf(f.get(), "%d\n", v);
    std::fprintf(f.get(), "-9999\n");
    for (int v : ph.resp) std::fprintf(f.get(), "%d\n", v);
    if (o.pulse) {
        std::fprintf(f.get(), "-8888\n");
        for (int v : ph.pulse) std::fprintf(f.get(), "%d\n", v);
    }
    return close_file(f);
}

// Example: nslc 3, TR 2.0, position 2, frame 5 gives (2/3 + 5)·2 = 11.33 s. The position is
// converted to double first, so there is no integer division.
double acquisition_time(const Options& o, int position, int frame) {
    return (static_cast<double>(position) / o.nslc + frame) * o.TR;
}

Drivers make_drivers(const Physiology& ph, const Options& o) {
    const int nf = o.nframes, ns = o.nslc;
    const std::size_t n = static_cast<std::size_t>(nf) * static_cast<std::size_t>(ns);
    Drivers d;
    for (auto* v : {&d.xr, &d.xh, &d.cc, &d.cs, &d.rc, &d.rs}) v->assign(n, 0.0f);
    std::vector<double> kr, kh;
    response_kernels(o.TR, kr, kh);
    // pos comes from the correction tools' own slice order and gives each slice the position
    // passed to acquisition_time, so the simulated timing follows the same order the tools assume.
    const std::vector<int> pos = fmri::make_slorder(o.slicetime, ns);
    std::vector<double> rv(static_cast<std::size_t>(nf)), hr(rv.size()), cr(rv.size()), ch(rv.size());
    for (int s = 0; s < ns; s++) {
        for (int f = 0; f < nf; f++) {
            const double t = ph.scan_start + acquisition_time(o, pos[s], f);
            // Depth and heart rate averaged over 6 s around the acquisition.
            double a = 0, h = 0;
            // 13 points half a second apart, from t - 3 to t + 3 s, averaged below.
            for (int j = -6; j <= 6; j++) {
                a += ph.at(ph.depth, t + 0.5 * j);
                h += ph.at(ph.heart_rate, t + 0.5 * j);
            }
            rv[f] = a / 13;
            hr[f] = h / 13;
            const std::size_t at = static_cast<std::size_t>(s) * nf + f;
            const double phc = ph.cardiac_phase(t), phr = ph.at(ph.resp_phase, t);
            d.cc[at] = static_cast<float>(std::cos(phc));
            d.cs[at] = static_cast<float>(std::sin(phc));
            d.rc[at] = static_cast<float>(std::cos(phr));
            d.rs[at] = static_cast<float>(std::sin(phr));
        }
        // Each slice's series is centred on its own mean before convolving, so the responses
        // follow changes rather than the level.
        for (auto* v : {&rv, &hr}) {
            double mean = 0;
            for (double x : *v) mean += x;
            mean /= nf;
            for (double& x : *v) x -= mean;
        }
        double mr = 0, mh = 0;
        for (int f = 0; f < nf; f++) {
            double sr = 0, sh = 0;
            // This is a causal convolution, cr[f] = Σ kr[k]·rv[f - k]. It is cut off at the run's
            // start and at the kernel's length, so early frames sum fewer terms.
            for (int k = 0; k <= f && k < static_cast<int>(kr.size()); k++) {
                sr += kr[k] * rv[f - k];
                sh += kh[k] * hr[f - k];
            }
            cr[f] = sr;
            ch[f] = sh;
            mr = std::max(mr, std::fabs(sr));
            mh = std::max(mh, std::fabs(sh));
        }
        for (int f = 0; f < nf; f++) {
            const std::size_t at = static_cast<std::size_t>(s) * nf + f;
            // Each slice's series is scaled by its own largest magnitude, so xr and xh peak at ±1
            // in every slice.
            d.xr[at] = static_cast<float>(mr > 0 ? cr[f] / mr : 0.0);
            d.xh[at] = static_cast<float>(mh > 0 ? ch[f] / mh : 0.0);
        }
    }
    return d;
}

std::string write_stack(const Drivers& d, const Options& o) {
    const int npix = o.npix, nf = o.nframes, ns = o.nslc;
    const std::size_t npts = static_cast<std::size_t>(npix) * npix;
    const std::vector<float>& normal = normal_table();
    // A stream separate from the physiology's, derived from the same seed, so the voxel draws do
    // not repeat the physiology draws.
    Rng rng(o.seed ^ 0x6a09e667f3bcc909ULL);

    File out, rvhrsig, phasesig;
    // In per-image mode out stays empty, and each image opens its own file below.
    if (!o.per_image) {
        out.reset(std::fopen(o.stack.c_str(), "wb"));
        if (!out) return "cannot create " + o.stack;
    }
    if (o.truth) {
        rvhrsig.reset(std::fopen((o.stack + ".rvhrsig").c_str(), "wb"));
        phasesig.reset(std::fopen((o.stack + ".phasesig").c_str(), "wb"));
        if (!rvhrsig || !phasesig) return "cannot create " + o.stack + ".rvhrsig or .phasesig";
    }

    std::vector<float> base(npts), slope(npts), sd(npts), ar(npts), ah(npts);
    std::vector<float> kcc(npts), kcs(npts), krc(npts), krs(npts);
    std::vector<std::int16_t> img(npts);
    std::vector<float> sig1(npts), sig2(npts);
    for (int s = 0; s < ns; s++) {
        // The head: an ellipse that shrinks towards the first and last slices.
        const double z = (s + 0.5) / ns * 2 - 1;
        const double rx = 0.40 * npix * (1 - 0.45 * z * z), ry = std::min(1.15 * rx, 0.48 * npix);
        // Six patterns are drawn per slice in a fixed order, which keeps the rng sequence, and so
        // the noise, fixed for a seed.
        const std::vector<float> tissue = smooth_pattern(rng, npix, false);
        const std::vector<float> drift = smooth_pattern(rng, npix, true);
        const std::vector<float> resp_map = smooth_pattern(rng, npix, true);
        const std::vector<float> heart_map = smooth_pattern(rng, npix, true);
        const std::vector<float> card_phase = smooth_pattern(rng, npix, true);
        const std::vector<float> resp_phase = smooth_pattern(rng, npix, true);
        for (int r = 0; r < npix; r++) {
            for (int c = 0; c < npix; c++) {
                const std::size_t p = static_cast<std::size_t>(r) * npix + c;
                const double dx = (c + 0.5 - npix / 2.0) / rx, dy = (r + 0.5 - npix / 2.0) / ry;
                const bool inside = dx * dx + dy * dy <= 1.0;
                // Because unsigned blobs give a tissue pattern in [0, 1], the baseline inside the
                // head is 850 to 1200, and 40 outside. Noise SD is 1 % of the baseline inside and
                // 4 outside.
                const double b = inside ? 850 + 350 * tissue[p] : 40;
                base[p] = static_cast<float>(b);
                sd[p] = static_cast<float>(inside ? 0.01 * b : 4.0);
                // Drift over the whole run: up to 4 % of the baseline.
                slope[p] = static_cast<float>(inside && nf > 1 ? 0.04 * b * drift[p] / (nf - 1) : 0.0);
                ar[p] = static_cast<float>(inside ? 0.02 * b * resp_map[p] : 0.0);
                ah[p] = static_cast<float>(inside ? 0.015 * b * heart_map[p] : 0.0);
                // Splitting the amplitude by a per-voxel offset a = π·pattern into cos and sin
                // parts makes kcc·cos φ + kcs·sin φ equal kc·cos(φ - a). Each voxel thus follows
                // the phase with its own delay.
                const double kc = inside ? 0.006 * b : 0.0, kr = inside ? 0.005 * b : 0.0;
                kcc[p] = static_cast<float>(kc * std::cos(pi * card_phase[p]));
                kcs[p] = static_cast<float>(kc * std::sin(pi * card_phase[p]));
                krc[p] = static_cast<float>(kr * std::cos(pi * resp_phase[p]));
                krs[p] = static_cast<float>(kr * std::sin(pi * resp_phase[p]));
            }
        }
        for (int f = 0; f < nf; f++) {
            const std::size_t at = static_cast<std::size_t>(s) * nf + f;
            const float xr = d.xr[at], xh = d.xh[at], cc = d.cc[at], cs = d.cs[at], rc = d.rc[at], rs = d.rs[at];
            const float tf = static_cast<float>(f);
            std::uint64_t bits = 0;
            for (std::size_t p = 0; p < npts; p++) {
                // One 64-bit draw supplies four 16-bit table indices, for voxels p to p + 3.
                if ((p & 3) == 0) bits = rng.next();
                const float noise = normal[(bits >> (16 * (p & 3))) & 0xffff];
                const float phys = ar[p] * xr + ah[p] * xh;
                const float phase = kcc[p] * cc + kcs[p] * cs + krc[p] * rc + krs[p] * rs;
                float v = base[p] + slope[p] * tf + phys + phase + sd[p] * noise;
                // The value is clamped to the int16 range and then rounded half away from zero:
                // 2.5 becomes 3 and -2.5 becomes -3.
                v = std::min(32767.0f, std::max(-32768.0f, v));
                auto sample = static_cast<std::int16_t>(static_cast<int>(v >= 0 ? v + 0.5f : v - 0.5f));
                // The two bytes are swapped, so the little-endian sample written by fwrite lands
                // big-endian on disk.
                if (o.big_endian)
                    sample = static_cast<std::int16_t>(((static_cast<std::uint16_t>(sample) & 0xff) << 8) |
                                                       (static_cast<std::uint16_t>(sample) >> 8));
                img[p] = sample;
                // The truth files get the injected signals before noise, clamping and rounding, as
                // floats.
                sig1[p] = phys;
                sig2[p] = phase;
            }
            // Images are numbered slice-major from .001, with at least three digits, so 60 frames
            // of 3 slices end at .180.
            const long index = static_cast<long>(s) * nf + f;
            if (o.per_image) {
                char num[32];
                std::snprintf(num, sizeof num, ".%03ld", index + 1);
                const std::string name = o.stack + num;
                File f1(std::fopen(name.c_str(), "wb"));
                if (!f1) return "cannot create " + name;
                std::fwrite(img.data(), sizeof(std::int16_t), npts, f1.get());
                if (!close_file(f1)) return "cannot write " + name;
            } else if (std::fwrite(img.data(), sizeof(std::int16_t), npts, out.get()) != npts) {
                return "cannot write " + o.stack;
            }
            if (o.truth) {
                if (std::fwrite(sig1.data(), sizeof(float), npts, rvhrsig.get()) != npts ||
                    std::fwrite(sig2.data(), sizeof(float), npts, phasesig.get()) != npts)
                    return "cannot write the injected signals of " + o.stack;
            }
        }
    }
    // Closing last catches any write error that was buffered. Files left unopened (out in
    // per-image mode, the truth files without truth) are skipped.
    if (out && !close_file(out)) return "cannot write " + o.stack;
    if (rvhrsig && !close_file(rvhrsig)) return "cannot write " + o.stack + ".rvhrsig";
    if (phasesig && !close_file(phasesig)) return "cannot write " + o.stack + ".phasesig";
    return "";
}

}  // namespace fmri::sim
