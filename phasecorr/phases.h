// Cardiac and respiratory phase of every slice in every frame, from the physiological
// recording. Everything here is single precision unless a step says otherwise: the phases
// feed a single-precision fit, and the exact rounding decides output samples.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "physio.h"

namespace fmri::phasecorr {

inline constexpr double pi = 3.141592653589793;

// The timing of one run, fixed by the command line.
struct RunTiming {
    int nframes = 0;
    int nslc = 0;
    float TR = 0;
    float Tscan = 0;
    std::vector<int> slorder;  // acquisition position of each slice within a frame
    std::vector<float> slice_frac{};  // from a times file: each slice's fraction of the frame
};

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
