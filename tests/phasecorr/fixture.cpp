/*
 * Builds the simulated runs the phase correction tests use. simulate draws jittered heartbeats and
 * a sinusoidal breath from a fixed-seed generator and writes them as recording text. For each
 * slice and frame it then takes the acquisition time, derives the true cardiac phase and breath
 * value, and fills every voxel from them plus level, drift and noise. write_stack and read_stack
 * move a stack to and from disk in either layout, and fluctuation measures how much of a waveform
 * a stack still carries.
 */
#include "fixture.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "stack.h"
#include "support.h"

namespace phasecorr_test {

namespace {

constexpr double two_pi = 6.283185307179586;

// A small deterministic generator, so every run of the tests sees the same data.
struct Lcg {
    std::uint64_t state = 12345;
    double uniform() {  // in [-1, 1)
        // The top 53 bits of the state, divided by 2^52, span [0, 2); subtracting 1 gives [-1, 1).
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
    }
};

}  // namespace

std::vector<std::int16_t> Sim::image(const std::vector<std::int16_t>& stack, int isl, int ifr) const {
    // Images are slice-major: with 60 frames, slice 1 frame 2 is image 62, covering samples
    // 62*npts up to 63*npts.
    const std::int64_t k = static_cast<std::int64_t>(isl) * params.nframes + ifr;
    return {stack.begin() + k * npts(), stack.begin() + (k + 1) * npts()};
}

std::string recording_text(const std::vector<int>& triggers, const std::vector<int>& resp,
                           const std::vector<int>* pulse) {
    std::ostringstream os;
    for (int v : triggers) os << v << '\n';
    // The -9999 line separates triggers from respiration; -8888 precedes a pulse section only when
    // one is given.
    os << "-9999\n";
    for (int v : resp) os << v << '\n';
    if (pulse) {
        os << "-8888\n";
        for (int v : *pulse) os << v << '\n';
    }
    return os.str();
}

Sim simulate(const SimParams& params) {
    Sim sim;
    sim.params = params;
    const fmri::Profile& p = params.profile;
    const double Tscan = static_cast<double>(fmri::scan_duration(params.TR, params.nframes));
    const double span = Tscan + params.time0;
    Lcg rng;

    // Heartbeats with a little jitter, running a few beats past the scan so the tool never
    // has to append any.
    std::vector<int> stored;
    std::vector<float> trig;
    for (int k = 0;; ++k) {
        const double t = 0.3 + k * params.heart_period + 0.03 * rng.uniform();
        // Triggers run three periods past the recording's end, so every slice time has a later
        // trigger and *next below stays valid.
        if (t > span + 3 * params.heart_period) break;
        const int v = static_cast<int>(std::lround(t / p.Tcard));
        stored.push_back(v);
        // Each trigger is kept as its rounded stored value in seconds, so the simulated phase uses
        // the same times the tool reads back.
        trig.push_back(static_cast<float>(v * p.Tcard));
    }
    const auto nresp = static_cast<int>(std::lround(span / p.Tresp));
    std::vector<int> resp;
    for (int k = 0; k < nresp; ++k)
        resp.push_back(static_cast<int>(std::lround(1000 + 400 * std::sin(two_pi * k * p.Tresp / params.breath_period))));
    sim.recording = recording_text(stored, resp);
    // Derived from the rounded respiration sample count rather than params.time0, as the tool
    // does; span 61 s at Tresp 0.04 gives 1525 samples.
    const auto time0 = static_cast<float>(nresp * p.Tresp - Tscan);

    const auto slorder = fmri::make_slorder(1, params.nslc);
    const std::int64_t npts = sim.npts();
    sim.card_wave.resize(static_cast<std::size_t>(params.nslc) * params.nframes);
    sim.resp_wave.resize(sim.card_wave.size());
    sim.stack.resize(sim.card_wave.size() * static_cast<std::size_t>(npts));
    for (int isl = 0; isl < params.nslc; ++isl) {
        for (int ifr = 0; ifr < params.nframes; ++ifr) {
            const float t = fmri::acqtime(slorder[static_cast<std::size_t>(isl)], params.nslc, ifr, params.TR, time0);
            const auto next = std::lower_bound(trig.begin(), trig.end(), t);
            // Before the first trigger the interval starts at 0.
            const double prev = next == trig.begin() ? 0.0 : static_cast<double>(*(next - 1));
            // The phase lies in (0, 2π]: lower_bound returns a trigger equal to t, so a slice
            // exactly on a trigger gets 2π, not 0.
            const double phase = two_pi * (t - prev) / (static_cast<double>(*next) - prev);
            const std::size_t w = static_cast<std::size_t>(isl) * params.nframes + ifr;
            sim.card_wave[w] = std::cos(phase);
            sim.resp_wave[w] = std::sin(two_pi * t / params.breath_period);
            for (std::int64_t i = 0; i < npts; ++i) {
                const double level = 1500 + 37 * (i % 11) + 0.3 * ifr;
                const double ac = params.card_amp * (0.5 + static_cast<double>(i % 5) / 8.0);
                const double ar = params.resp_amp * (0.5 + static_cast<double>(i % 3) / 4.0);
                const double v = level + ac * sim.card_wave[w] + ar * sim.resp_wave[w] + params.noise * rng.uniform();
                sim.stack[w * static_cast<std::size_t>(npts) + static_cast<std::size_t>(i)] =
                    static_cast<std::int16_t>(std::lround(v));
            }
        }
    }
    return sim;
}

void write_stack(const std::string& base, bool onefile, const std::vector<std::int16_t>& stack, std::int64_t npts,
                 bool big_endian) {
    std::vector<std::int16_t> data = stack;
    // swabs takes a byte count, two per sample.
    if (big_endian) fmri::swabs(data.data(), data.size() * 2);
    if (onefile) {
        testing_support::write_samples(base, data);
        return;
    }
    const auto nimg = static_cast<std::int64_t>(data.size()) / npts;
    for (std::int64_t k = 0; k < nimg; ++k)
        testing_support::write_samples(fmri::image_name(base, k),
                                       {data.begin() + k * npts, data.begin() + (k + 1) * npts});
}

std::vector<std::int16_t> read_stack(const std::string& base, bool onefile, std::int64_t nimg, std::int64_t npts) {
    if (onefile) return testing_support::read_samples(base);
    std::vector<std::int16_t> all;
    for (std::int64_t k = 0; k < nimg; ++k) {
        auto img = testing_support::read_samples(fmri::image_name(base, k));
        // A short or missing image is padded with zeros to npts samples, keeping later images at
        // their offsets.
        img.resize(static_cast<std::size_t>(npts));
        all.insert(all.end(), img.begin(), img.end());
    }
    return all;
}

double fluctuation(const Sim& sim, const std::vector<std::int16_t>& stack, const std::vector<double>& wave) {
    const int nf = sim.params.nframes;
    const std::int64_t npts = sim.npts();
    double total = 0;
    for (int isl = 0; isl < sim.params.nslc; ++isl) {
        const std::size_t w0 = static_cast<std::size_t>(isl) * nf;
        double wmean = 0;
        // Frames 0..2 are left out, as the correction does; nframes must exceed 3.
        for (int f = 3; f < nf; ++f) wmean += wave[w0 + f];
        wmean /= nf - 3;
        double ww = 0;
        for (int f = 3; f < nf; ++f) ww += (wave[w0 + f] - wmean) * (wave[w0 + f] - wmean);
        for (std::int64_t i = 0; i < npts; ++i) {
            auto y = [&](int f) {
                return static_cast<double>(stack[(w0 + f) * static_cast<std::size_t>(npts) + static_cast<std::size_t>(i)]);
            };
            double ymean = 0;
            for (int f = 3; f < nf; ++f) ymean += y(f);
            ymean /= nf - 3;
            double yw = 0;
            for (int f = 3; f < nf; ++f) yw += (y(f) - ymean) * (wave[w0 + f] - wmean);
            // yw / ww is the least-squares slope of the voxel on the centred waveform; its
            // absolute value is summed over voxels and slices.
            total += std::fabs(yw / ww);
        }
    }
    return total;
}

}  // namespace phasecorr_test
