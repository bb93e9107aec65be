// Respiration volume (RV) and heart rate (HR) series: one value per frame and slice,
// derived from the physiological recording.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "params.h"
#include "physio.h"

namespace fmri::physregr {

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

// The finished series for a recording already read. Refuses (message, status 1) a run
// whose RV is 0 throughout, or any value that is not finite.
Series make_rvhr(const Recording& rec, const Params& rp, const Profile& profile);

// Reads the recording (its three report lines on standard output) and builds the series.
Series getrvhr(const Params& rp, const Profile& profile, FileSystem& fs);

}  // namespace fmri::physregr
