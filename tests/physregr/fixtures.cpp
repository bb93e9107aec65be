/*
 * Builds the synthetic inputs the tests feed to the tools: a text recording and a deterministic
 * int16 image stack, plus a byte-swapped copy of such a stack. recording_text computes the beat
 * times once and uses them for both the trigger section and the optional pulse section. It writes,
 * in order, the triggers, a -9999 line, the respiration samples and, only when pulse is set, a
 * -8888 line followed by the pulse samples.
 */
#include "fixtures.h"

#include <cmath>
#include <sstream>

namespace physregr_fixtures {

std::string recording_text(const RecordingShape& r) {
    // Sampling intervals in seconds. Profile 'b' uses 0.025 s for both traces; any other profile
    // uses 0.01 s for cardiac and 0.04 s for respiration. Each written trigger is a beat time
    // divided by Tcard, so a beat at 1.85 s with Tcard 0.01 is written as 185.
    const double Tcard = r.profile == 'b' ? 0.025 : 0.01;
    const double Tresp = r.profile == 'b' ? 0.025 : 0.04;
    const double duration = r.lead + r.Tscan;
    std::vector<double> beats;
    // Beats are added until one reaches lead + Tscan. With vary false and a period of 0.85, the
    // times are 1.0, 1.85, 2.7 and so on.
    for (int k = 0;; k++) {
        const double t = r.vary ? 0.3 + k * r.period + 0.06 * std::sin(0.37 * k) + 0.03 * std::sin(1.3 * k)
                                : 1.0 + k * r.period;
        if (t >= duration) break;
        beats.push_back(t);
    }
    std::ostringstream out;
    int stored = 0;
    for (double b : beats) {
        // A negative max_triggers means no limit. The cap only shortens the trigger section: the
        // pulse waveform below still uses every beat.
        if (r.max_triggers >= 0 && stored >= r.max_triggers) break;
        out << std::llround(b / Tcard) << "\n";
        stored++;
    }
    out << "-9999\n";
    const auto nresp = std::llround(duration / Tresp);
    for (long long k = 0; k < nresp; k++) {
        const double t = static_cast<double>(k) * Tresp;
        const double depth = 300 + 150 * std::sin(6.283185307179586 * t / 37.0);
        out << (r.flat ? 2000 : 2000 + std::llround(depth * std::sin(6.283185307179586 * 0.27 * t))) << "\n";
    }
    if (r.pulse) {
        out << "-8888\n";
        const auto npulse = std::llround(duration / Tcard);
        std::size_t k = 0;
        for (long long i = 0; i < npulse; i++) {
            const double t = static_cast<double>(i) * Tcard;
            while (k + 1 < beats.size() && beats[k + 1] <= t) k++;
            const double u = t - beats[k];
            // A Gaussian bump centred 0.15 s after the beat, with a width of 0.06 s, scaled to at
            // most 1000 above the 2000 baseline.
            const double wave = u >= 0 ? std::exp(-0.5 * ((u - 0.15) / 0.06) * ((u - 0.15) / 0.06)) : 0.0;
            out << 2000 + std::llround(1000 * wave) << "\n";
        }
    }
    return out.str();
}

std::vector<std::int16_t> stack_samples(int npix, int nslc, int nframes) {
    const int npts = npix * npix;
    std::vector<std::int16_t> s(static_cast<std::size_t>(npts) * nslc * nframes);
    std::size_t i = 0;
    for (int sl = 0; sl < nslc; sl++)
        for (int f = 0; f < nframes; f++)
            for (int p = 0; p < npts; p++)
                s[i++] = static_cast<std::int16_t>(1000 + 100 * sl + 7 * (p % 13) + 3 * f +
                                                   ((p * 31 + f * 17 + sl * 5) % 23) - 11);
    return s;
}

std::vector<std::int16_t> byte_swapped(std::vector<std::int16_t> s) {
    for (auto& v : s) {
        const auto u = static_cast<std::uint16_t>(v);
        // Works on the unsigned value so that the right shift brings in zeros rather than sign
        // bits; for example, 0x0102 becomes 0x0201.
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>((u << 8) | (u >> 8)));
    }
    return s;
}

}  // namespace physregr_fixtures
