// What a researcher needs to know about a recording before trusting a correction made with
// it: the beats' rate and plausibility, the time no beat could be trusted, what each
// correction tool's own clean-up would change, and how long the breathing trace is flat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "beats.h"
#include "physio.h"

namespace fmri::physconv {

// The tools refuse no length, but their trigger lists were made for this many beats; a
// recording the tools would clean up to more is refused before it is written.
inline constexpr std::size_t trigger_capacity = 10000;

// A span on the recording's time axis (s from the recording's first grid sample).
struct Span {
    double start = 0, length = 0;
    std::string why;
    double end() const { return start + length; }
};

// What one correction tool's clean-up of the stored triggers does to the written beats.
struct CleanupOutcome {
    std::int64_t inserted = 0, dropped = 0;
    std::size_t cleaned = 0;  // triggers after the clean-up
    std::string refused;      // the tool would refuse the list; why
};

// Runs the tools' clean-up with `tool`'s tolerance on beats stored in cardiac samples of
// `p`, exactly as the tool will read them back.
CleanupOutcome simulate_cleanup(const std::vector<std::int64_t>& beats, const fmri::Profile& p,
                                const fmri::ToolPhysio& tool);

// Whether each interval is implausible: outside 60/220-2.0 s, or more than 25 % off the median
// of the (up to) 9 intervals centred on it.
std::vector<bool> implausible(const std::vector<double>& intervals);

// Share of [from, to) on the respiration grid (samples `Tresp` apart) where the trace is
// flat: windows of 6 s whose range is under a tenth of the typical window's.
double respiration_flat_share(const std::vector<int>& resp, double Tresp, double from, double to);

struct RecordingQuality {
    std::size_t beats = 0;
    double rate_median = 0, rate_p05 = 0, rate_p95 = 0;  // beats/min; none without an interval
    std::vector<std::size_t> implausible;  // i: the interval from beat i to i + 1
    std::size_t intervals = 0;             // intervals judged
    double implausible_share = 0;
    std::vector<Span> untrustworthy;  // those reaching into the recording's grid
    double untrustworthy_share = 0;   // of the scan
    CleanupOutcome regression, phase;
    double respiration_flat_share = 0;
    CardiacKind cardiac_kind = CardiacKind::ppg;
    bool inverted = false;
    std::optional<CardiacKind> kind_suspected;
    double scan_start = 0;        // s on the recording's axis
    double longest_beat_gap = 0;  // s of the scan without a written beat, its edges counting
    double beat_coverage = 0;     // share of the scan in intervals up to 1.5 x the median
};

// The figures of a recording whose beats (cardiac samples of `p`) and respiration samples
// lie on the grid, the scan running from `scan_from` for `scan_length` s on that axis.
RecordingQuality assess_recording(const std::vector<std::int64_t>& beats, const std::vector<Span>& untrustworthy,
                                  const std::vector<int>& resp, const fmri::Profile& p, double scan_from,
                                  double scan_length);

// The figures as the JSON object the study reads.
std::string quality_json(const RecordingQuality& q);

}  // namespace fmri::physconv
