// The physiological model both correction tools fit, as series a program can also hand out
// as nuisance regressors: respiration volume (RV) and heart rate (HR) with their response
// kernels, and the cardiac and respiratory phases whose Fourier terms are fitted. One
// implementation serves the tools and physregressors, so that what is handed out is
// exactly what the tools remove.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "physio.h"

namespace fmri {

// ---- RV and HR ----

struct Series {
    int nframes = 0;
    int nslc = 0;
    // Frame-major: the entry of frame f and slice s is at f * nslc + s.
    std::vector<float> rv;     // per-slice mean removed, largest magnitude over the run 1
    std::vector<float> hrate;  // beats/min minus the slice's mean
    float rv_at(int f, int s) const { return rv[static_cast<std::size_t>(f) * nslc + s]; }
    float hrate_at(int f, int s) const { return hrate[static_cast<std::size_t>(f) * nslc + s]; }
};

// Heart rate in beats/min in the window of width Twin centred on t. trig must hold at least
// two strictly ascending times. A window the plain rule cannot serve takes the nearest
// trigger interval: the first one when the window ends at or before the first trigger (or
// its only trigger is the first), the last one when it begins after the last trigger.
float heart_rate_at(const std::vector<float>& trig, float t, float Twin);

// Samples of the respiration volume window starting near t - Twin/2: nrvwin + 1 samples,
// moved to begin at sample 0 and cut at the last sample.
std::int64_t rv_window_length(float Twin, double Tresp);
struct RvWindow {
    std::int64_t start, end;  // inclusive sample indices
};
RvWindow rv_window(std::int64_t nresp, float t, float Twin, double Tresp);

// Standard deviation (divisor n) of resp[start..end]: double sums of the samples and of
// their single-precision squares. A variance that rounding makes negative counts as 0.
float resp_volume(const std::vector<float>& resp, RvWindow w);

// Where the series are sampled: RV at rv_timing's slice times, HR at hr_timing's, over
// `nframes` frames, with an averaging window of Twin s; `physfile` names the recording in
// refusals.
struct SeriesTiming {
    int nframes = 0;
    SliceTiming rv, hr;
    float Twin = 6.0f;
};

// The finished series for a recording already read. Refuses (message, status 1) a run
// whose RV is 0 throughout, or any value that is not finite.
Series make_series(const Recording& rec, const SeriesTiming& timing, const Profile& profile,
                   const std::string& physfile);

// Response kernels: how the signal follows a change of respiration volume and of heart
// rate, sampled once per frame over the first 40 s and scaled to a peak of 1.
struct Kernels {
    int nhrf = 0;
    std::vector<float> hrfr;  // respiration kernel, sample i at i * TR seconds
    std::vector<float> hrfh;  // heart-rate kernel
    // Largest signed sample of each before scaling; 0 when a kernel has no positive sample
    // (it is then left unscaled and the run cannot use it).
    float maxr = 0;
    float maxh = 0;
    bool usable() const { return maxr > 0 && maxh > 0; }
};

// nhrf: 40 / TR in double precision, truncated; 0 for a TR outside the tool's domain.
int kernel_length(float TR);

// Builds both kernels with nhrf samples (none when nhrf <= 0).
Kernels makehrfs(int nhrf, float TR);

// Refuses (message, status 1) a time per frame for which a kernel has no positive sample.
void check_kernels(const Kernels& k, float TR);

struct Regressors {
    std::vector<float> xr, xh;    // convolved series, scaled to a largest magnitude of 1
    std::vector<float> xrd, xhd;  // their frame differences (0 at frame 0)
    float scale_r = 0, scale_h = 0;  // largest magnitudes before scaling
};

// The regressors of slice isl.
Regressors make_regressors(const Series& s, const Kernels& k, int isl);

// ---- Cardiac and respiratory phase ----
//
// Everything here is single precision unless a step says otherwise: the phases feed a
// single-precision fit, and the exact rounding decides output samples.

// Phase of every slice at every frame, in radians, frame-major.
struct PhaseTables {
    int nframes = 0;
    int nslc = 0;
    std::vector<float> ecgphase;
    std::vector<float> respphase;

    std::size_t at(int ifr, int isl) const {
        return static_cast<std::size_t>(ifr) * static_cast<std::size_t>(nslc) + static_cast<std::size_t>(isl);
    }
};

// Where an amplitude stands among all amplitudes of the trace, and which way the trace
// moves at each sample.
struct RespirationTable {
    std::array<float, 101> resphist{};
    std::array<float, 101> cumhist{};  // samples in bins 1..b; bin 0 is never counted
    float f = 0;                       // pi / cumhist[100]
    std::vector<float> rsign;          // +1 rising, -1 falling or flat
};

// True when the largest and smallest sample do not differ in single precision: such a
// trace has no amplitude distribution to place a phase in.
bool respiration_is_flat(const std::vector<float>& resp);

// Rescales `resp` in place to 0..100 and builds its histogram and slope signs. The trace
// must not be flat.
RespirationTable respiration_table(std::vector<float>& resp);

// Respiratory phase at time t (s on the recording's axis), from the rescaled trace.
float respiratory_phase(const RespirationTable& table, const std::vector<float>& resp, float t, double Tresp);

// The cardiac search: its position only ever moves forward, across slices and frames, and
// it appends one beat at the last spacing whenever it runs off the end of the list.
class CardiacSearch {
public:
    // `trig` needs at least two strictly ascending entries; it grows as beats are appended.
    explicit CardiacSearch(std::vector<float>& trig);
    float phase(float t);

private:
    std::vector<float>& trig_;
    std::size_t j_ = 0;
};

// Steps after reading: rescales the trace, extends `rec.trig`, and fills both tables at
// the slice times of `slices` over `nframes` frames. Refuses, with a message naming
// `physfile` and status 1, a flat respiration trace.
PhaseTables make_phases(Recording& rec, const SliceTiming& slices, int nframes, const Profile& profile,
                        const std::string& physfile);

// The same with the cardiac search run anew for each slice over its frames. The search
// only moves forward, so in make_phases a slice acquired earlier in the frame than the
// slice before it (interleaved times, say) is measured from a beat after its own time;
// here every slice's phase is the one at its own time. `rec.trig` ends as the last
// slice's search left it.
PhaseTables make_phases_by_slice(Recording& rec, const SliceTiming& slices, int nframes, const Profile& profile,
                                 const std::string& physfile);

// The second-order Fourier terms of a cardiac and a respiratory phase, in the order the
// phase correction fits them: cos, sin of the phase and of twice it, cardiac first.
inline constexpr int nfourier = 8;
inline std::array<float, nfourier> fourier_terms(float phic, float phir) {
    return {std::cos(phic),        std::sin(phic),        std::cos(phic + phic), std::sin(phic + phic),
            std::cos(phir),        std::sin(phir),        std::cos(phir + phir), std::sin(phir + phir)};
}

}  // namespace fmri
