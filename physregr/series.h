// Respiration volume (RV) and heart rate (HR) series: one value per frame and slice,
// derived from the physiological recording (common/regressors.h, shared with
// physregressors).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "params.h"
#include "physio.h"
#include "regressors.h"

namespace fmri::physregr {

using fmri::heart_rate_at;
using fmri::resp_volume;
using fmri::rv_window;
using fmri::rv_window_length;
using fmri::RvWindow;
using fmri::Series;

// The series at the slice times of the run's parameters: RV in the order of -t (or the
// times file), HR at sequential times unless a times file gives them.
SeriesTiming series_timing(const Params& rp);

// The finished series for a recording already read. Refuses (message, status 1) a run
// whose RV is 0 throughout, or any value that is not finite.
Series make_rvhr(const Recording& rec, const Params& rp, const Profile& profile);

// Reads the recording (its three report lines on standard output) and builds the series.
Series getrvhr(const Params& rp, const Profile& profile, FileSystem& fs);

}  // namespace fmri::physregr
