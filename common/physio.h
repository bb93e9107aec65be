// Run timing and the physiological recording shared by both correction tools.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fsys.h"

namespace fmri {

// Build-time constant set of a correction tool: sampling intervals of the recording and
// the matching pulse detector constants. The library takes it as a value so one test
// binary can exercise both builds.
struct Profile {
    char name;     // 'a' or 'b'
    double Tcard;  // s: unit of stored trigger times and pulse sample interval
    double Tresp;  // s: respiration sample interval
    int nppgwin;   // pulse detector window, samples (5 s)
    int nppgrefr;  // pulse detector refractory gap, samples (0.5 s)
};
inline constexpr Profile profile_a{'a', 0.01, 0.04, 500, 50};
inline constexpr Profile profile_b{'b', 0.025, 0.025, 200, 20};

// Constants that differ between the two tools (not between profiles).
struct ToolPhysio {
    float hrthrsh;            // tolerance fraction for stored trigger intervals
    const char* eeek_format;  // printed on standard output when the recording is too short
};
inline constexpr ToolPhysio regression_physio{0.35f, "Eeek!: not enough data- time0 = %.3f\n"};
inline constexpr ToolPhysio phase_physio{1.35f, "Eeek! Not enough data- time0 = %.3f\n"};

// ---- Run timing ----

inline constexpr int max_slices = 64;
// With a slice times file every slice's time is given, so no fixed acquisition order limits
// the count; per-slice tables are sized from the run.
inline constexpr int max_slices_with_times = 1024;
inline int slice_limit(bool times_given) { return times_given ? max_slices_with_times : max_slices; }

// Tscan = TR * nframes in single precision.
inline float scan_duration(float TR, int nframes) { return TR * static_cast<float>(nframes); }

// Acquisition position of every slice within a frame for slice-timing mode `slicetime`
// (0 none, 1 sequential, 2 interleaved; any other value leaves every position 0).
std::vector<int> make_slorder(int slicetime, int nslc);

// Acquisition time, on the recording's axis, of a slice acquired `frac` of the way into
// frame `ifr`: (frac + ifr) * TR + time0, single precision in exactly this order.
inline float acqtime_at(float frac, int ifr, float TR, float time0) {
    float t = frac + static_cast<float>(ifr);
    t = t * TR;
    return t + time0;
}

// The same for the slice at acquisition position `pos` of `nslc`: frac = pos / nslc.
inline float acqtime(int pos, int nslc, int ifr, float TR, float time0) {
    return acqtime_at(static_cast<float>(pos) / static_cast<float>(nslc), ifr, TR, time0);
}

// Where each slice lies within its frame: given per slice by a times file, or else from
// the acquisition order. Every slice's time is found through time_at, so the correction
// tools time their slices alike.
struct SliceTiming {
    int nslc = 0;
    float TR = 0;
    std::vector<int> slorder;  // acquisition position of each slice
    std::vector<float> given;  // fraction of the frame per slice; empty without a times file

    float time_at(int isl, int ifr, float time0) const {
        const auto i = static_cast<std::size_t>(isl);
        return given.empty() ? acqtime(slorder[i], nslc, ifr, TR, time0) : acqtime_at(given[i], ifr, TR, time0);
    }
};

// Refuses, with a message and status 1, run parameters no driver can serve: slices outside
// 1..max_nslc, frames of 0 or less, a time per frame below 0.001 s (or not finite), an
// image size outside 1..32767.
void check_run_parameters(int nslc, int nframes, float TR, int npix, int max_nslc = max_slices);

// ---- Slice times file ----

// The times of a slice times file, in file order: decimal numbers (sign and exponent
// allowed) separated by any white space. Returns false with `why` set for a token that is
// not a finite decimal number (inf, nan, hexadecimal, trailing text, overflow).
bool split_slice_times(const std::string& text, std::vector<double>& out, std::string& why);

// Each slice's time as a fraction of the frame, time / TR rounded once to float, where TR
// is the time-per-frame word read as a double. Refuses (status 1) a count other than nslc
// and a time below 0 or not below TR.
std::vector<float> slice_fractions(const std::vector<double>& times, double TR, int nslc,
                                   const std::string& timesfile);

// Reads a slice times file and returns slice_fractions; a file that cannot be read (or is
// a folder) or split is refused (status 1).
std::vector<float> read_slice_times(const std::string& timesfile, double TR, int nslc, FileSystem& fs);

// ---- The recording ----

struct Recording {
    std::vector<float> trig;   // cardiac trigger times, s, strictly ascending, at least 2
    std::vector<float> resp;   // respiration samples as read
    float time0 = 0;           // time in the recording at which the scan began, s
    std::vector<float> strig;  // stored trigger times, s
    bool from_pulse = false;   // trig came from the pulse waveform
};

// The integers of a recording, split at the sentinels.
struct RecordingSections {
    std::vector<int> triggers;  // section 1, before -9999
    std::vector<int> resp;      // section 2
    bool has_pulse = false;     // an actual -8888 ended section 2
    std::vector<int> pulse;     // section 3
};

// Splits the text of a recording. Returns false with `why` set for a token that is not a
// decimal integer in the int range, or a missing -9999.
bool split_recording(const std::string& text, RecordingSections& out, std::string& why);

// Pulse-peak detector over a pulse waveform: trigger times in seconds.
std::vector<float> detect_pulse_peaks(const std::vector<int>& pulse, const Profile& p);

// Mean stored interval (last - first) / count in single precision; 0 when count < 2.
float mean_trigger_interval(const std::vector<float>& strig);

// Clean-up of stored triggers: accepts, inserts missed beats, drops extra ones. Returns
// false (with `why`) when an inserted beat would not move forward in single precision.
bool clean_triggers(const std::vector<float>& strig, float trigint, float hrthrsh,
                    std::vector<float>& out, std::string& why);

// The "average HR = %d beats/min\n" line, or "average HR = unknown\n" when the rate cannot
// be formed (fewer than two stored triggers, a mean interval of 0 or less, or a rate that
// is not a finite int).
std::string average_hr_line(const std::vector<float>& strig);

// Reads the recording, prints the three report lines on standard output ("Using PPG
// waveform"/"Using PPG Trigs", the average HR, "time0 = %.3f"), and refuses (status 1) an
// unreadable file, a malformed one, a respiration section shorter than the scan, fewer than
// two triggers or triggers that are not strictly ascending.
Recording readphys(const std::string& physfile, float Tscan, const Profile& p, const ToolPhysio& tool,
                   FileSystem& fs);

// The same on a recording's text already in memory; `physfile` only names it in messages.
Recording parse_recording(const std::string& text, const std::string& physfile, float Tscan,
                          const Profile& p, const ToolPhysio& tool);

// readphys in two steps, for a tool that must know early that a file is a recording at all
// but reports on it later: the first reads and splits it, refusing (status 1) a file that
// cannot be read or split; the second prints the report lines and makes the other checks.
RecordingSections read_recording(const std::string& physfile, FileSystem& fs);
Recording recording_from(RecordingSections sections, const std::string& physfile, float Tscan, const Profile& p,
                         const ToolPhysio& tool);

// recording_from with its report lines handed to `report` (a whole line at a time, in the
// order the tools print them) rather than printed: for a program that takes the tools'
// beats without their report.
Recording recording_from(RecordingSections sections, const std::string& physfile, float Tscan, const Profile& p,
                         const ToolPhysio& tool, const std::function<void(const std::string&)>& report);

}  // namespace fmri
