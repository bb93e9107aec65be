// Cardiac and respiratory phase of every slice in every frame, from the physiological
// recording (common/regressors.h, shared with physregressors).
#pragma once

#include <string>
#include <vector>

#include "physio.h"
#include "regressors.h"

namespace fmri::phasecorr {

inline constexpr double pi = 3.141592653589793;

using fmri::CardiacSearch;
using fmri::PhaseTables;
using fmri::respiration_is_flat;
using fmri::respiration_table;
using fmri::RespirationTable;
using fmri::respiratory_phase;

// The timing of one run, fixed by the command line.
struct RunTiming {
    int nframes = 0;
    int nslc = 0;
    float TR = 0;
    float Tscan = 0;
    std::vector<int> slorder;  // acquisition position of each slice within a frame
    std::vector<float> slice_frac{};  // from a times file: each slice's fraction of the frame
};

// Steps after reading: rescales the trace, extends `rec.trig`, and fills both tables.
// Refuses, with a message naming `physfile` and status 1, a flat respiration trace.
PhaseTables compute_phases(Recording& rec, const RunTiming& run, const Profile& profile,
                           const std::string& physfile);

// Reads the recording (printing its report lines) and derives the phases.
PhaseTables getphase(const std::string& physfile, const RunTiming& run, const Profile& profile, FileSystem& fs);
// The same from a recording already read and split (read_recording).
PhaseTables getphase(RecordingSections sections, const std::string& physfile, const RunTiming& run,
                     const Profile& profile);

}  // namespace fmri::phasecorr
