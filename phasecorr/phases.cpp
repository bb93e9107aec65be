#include "phases.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "run.h"

namespace fmri::phasecorr {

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
    tab.f = static_cast<float>(pi / static_cast<double>(tab.cumhist[100]));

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
    return static_cast<float>(static_cast<double>(elapsed) * pi / static_cast<double>(interval));
}

PhaseTables compute_phases(Recording& rec, const RunTiming& run, const Profile& profile,
                           const std::string& physfile) {
    if (respiration_is_flat(rec.resp))
        fatal("Can't use phys file %s: the respiration trace is flat (every sample is %g)\n", physfile.c_str(),
              rec.resp.empty() ? 0.0 : static_cast<double>(rec.resp[0]));
    PhaseTables ph;
    ph.nframes = run.nframes;
    ph.nslc = run.nslc;
    const auto cells = static_cast<std::size_t>(run.nframes) * static_cast<std::size_t>(run.nslc);
    ph.ecgphase = make_store<float>(cells, "the cardiac phase table");
    ph.respphase = make_store<float>(cells, "the respiratory phase table");

    const RespirationTable tab = respiration_table(rec.resp);
    CardiacSearch search(rec.trig);
    const SliceTiming slices{run.nslc, run.TR, run.slorder, run.slice_frac};
    for (int ifr = 0; ifr < run.nframes; ++ifr) {
        for (int isl = 0; isl < run.nslc; ++isl) {
            const float t = slices.time_at(isl, ifr, rec.time0);
            ph.ecgphase[ph.at(ifr, isl)] = search.phase(t);
            ph.respphase[ph.at(ifr, isl)] = respiratory_phase(tab, rec.resp, t, profile.Tresp);
        }
    }
    return ph;
}

PhaseTables getphase(const std::string& physfile, const RunTiming& run, const Profile& profile, FileSystem& fs) {
    Recording rec = readphys(physfile, run.Tscan, profile, phase_physio, fs);
    return compute_phases(rec, run, profile, physfile);
}

PhaseTables getphase(RecordingSections sections, const std::string& physfile, const RunTiming& run,
                     const Profile& profile) {
    Recording rec = recording_from(std::move(sections), physfile, run.Tscan, profile, phase_physio);
    return compute_phases(rec, run, profile, physfile);
}

}  // namespace fmri::phasecorr
