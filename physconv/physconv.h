// physconv: a BIDS physiological recording of one run turned into the suite's recording
// text (stored beats, -9999, respiration, -8888, cardiac waveform) on the grid of a
// correction tool's physio profile, ending at the scan's end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "beats.h"
#include "fsys.h"
#include "physio.h"

// Every refusal of the input or the command line ends the run through fmri::refuse: one
// line naming what is wrong and where, after the program's name.
namespace fmri::physconv {

// ---- Inputs ----

struct Sidecar {
    double fs = 0;     // SamplingFrequency, Hz, positive
    double start = 0;  // StartTime: s of the first sample relative to the first volume
    std::vector<std::string> columns;
};

// Parses a sidecar's JSON text; `name` only names it in messages.
Sidecar parse_sidecar(std::string_view text, const std::string& name);

// The sidecar beside a recording: "x.tsv" or "x.tsv.gz" -> "x.json".
std::string sidecar_path_for(const std::string& tsv);

// Position of `name` in the sidecar's columns; `sidecar_name` names the sidecar in messages.
std::size_t column_index(const Sidecar& s, const std::string& name, const std::string& sidecar_name);

// Sidecars are small: one beyond these is no sidecar, and is refused before it is parsed.
inline constexpr std::size_t max_sidecar_bytes = 1 << 20;
inline constexpr int max_sidecar_depth = 64;

// A recording that starts or ends more than a day from the first volume belongs to another
// run; the grid reaching back to it would be allocated before the table showed it short.
inline constexpr double max_start_seconds = 86400;

// The cardiac channel's rates the beat detector is built for; its filters and windows are
// sized in samples, so a rate far above would take memory in proportion before a sample is
// read. A respiration-only recording (-R) has no detector and takes any positive rate.
inline constexpr double min_cardiac_rate = 50, max_cardiac_rate = 5000;
void check_cardiac_rate(const Sidecar& s, const std::string& name);

// A table line longer than this is no line of numbers: a few columns of decimals take a few
// dozen bytes, and a sidecar names at most as many columns as 1 MiB of JSON holds.
inline constexpr std::size_t max_line_bytes = 64 << 10;

// The whole content of a regular file, gzip-compressed (one or more members, each checked
// to its end) or plain, decided by the content; at most `max_bytes` once decompressed.
std::string read_maybe_gzip(FileSystem& fs, const std::string& path, std::size_t max_bytes);

// Values of the wanted columns of a header-less TSV, in the order of `wanted`; "n/a" is
// kept as NaN for fill_gaps. Every line must have `ncolumns` fields, every wanted field a
// finite decimal number or "n/a".
std::vector<std::vector<double>> parse_tsv(std::string_view text, std::size_t ncolumns,
                                           const std::vector<std::size_t>& wanted, const std::string& name);

struct GapReport {
    std::int64_t runs = 0;     // runs of n/a filled
    std::int64_t samples = 0;  // samples filled
};

// Fills runs of NaN by linear interpolation between their neighbours (the nearest value at
// either end). A run longer than one second, or a channel without a single value, is
// refused: interpolation across it would invent beats or breaths.
GapReport fill_gaps(std::vector<double>& x, double fs, const std::string& what);

// ---- Resampling ----

// Band-limited values of a channel sampled at `fs` from time `start`, at times t0 + j*dt
// for j < n: a Kaiser-windowed sinc whose pass band ends below the Nyquist frequency of the
// slower of the two rates, so that nothing above the output's Nyquist frequency folds back
// (at least 80 dB down). Times outside the samples take the value at the nearest end.
std::vector<double> resample(const std::vector<double>& x, double fs, double start, double t0, double dt,
                             std::size_t n);

// ---- Samples ----

double median(std::vector<double> x);
double skewness(const std::vector<double>& x);

// The linear map that puts the median at 0 and the largest magnitude at 2047, rounded to
// integers: squares of such samples and their sums over the detector's window stay exact
// in single precision. A flat channel (up to rounding) maps to zeros.
std::vector<int> to_samples(const std::vector<double>& x);

// ---- Timing ----

struct Grid {
    std::int64_t nresp = 0;  // respiration samples
    std::int64_t ncard = 0;  // cardiac samples, over the same span
    double origin = 0;       // s relative to the first volume: time of both channels' sample 0
};

// The grid ending at the scan end E (s after the first volume) for a recording starting at
// `start` (s, at most 0).
Grid make_grid(double E, double start, const fmri::Profile& p);

// Scan end E = nframes x TR, the single-precision product the correction tools form.
double scan_end(int nframes, float TR);

struct Channel {
    std::string name;  // file the channel came from, for messages and the report
    std::int64_t samples = 0;
    double fs = 0, start = 0;
    double end() const { return start + static_cast<double>(samples) / fs; }
};

// Refuses a recording that starts after the first volume.
void check_start(const std::string& name, double start);

// Refuses a channel that starts after the first volume or ends more than one TR before E;
// returns how many seconds before E it ends (0 when it reaches E).
double check_coverage(const Channel& c, double E, double TR);

// ---- Output ----

// The recording's text: beats in cardiac samples, -9999, respiration, and, when `cardiac` is
// given, -8888 and the cardiac waveform.
std::string format_recording(const std::vector<std::int64_t>& beats, const std::vector<int>& resp,
                             const std::vector<int>* cardiac);

// Samples one per line, as the study's figure reads the cardiac waveform.
std::string format_waveform(const std::vector<int>& cardiac);

// Writes each text to a temporary file beside its name, and only once every one is
// written and closed renames them into place, in order: a failed write leaves nothing
// under any of the names (and no temporary file), and the last name, given to the main
// output, appears only when all the others already have.
struct OutputText {
    std::string path, text;
};
void write_outputs(FileSystem& fs, const std::vector<OutputText>& files);

// ---- The run ----

struct Params {
    fmri::Profile profile = fmri::profile_a;
    bool profile_given = false;  // -p: the tools' profile cannot be guessed
    CardiacKind cardiac_kind = CardiacKind::ppg;
    std::string cardiac_column = "cardiac";
    std::string resp_column = "respiratory";
    std::string resp_file;  // -R: respiration from a second recording
    std::string tsv, json;
    int nframes = 0;
    float TR = 0;
    double TR_decimal = 0;  // the TR word as a double: slice times are checked against it
    std::string slice_times;  // -T: the run's slice times file
    std::string out;
    // The recording as before the beat detector: the legacy detector's beats and the
    // cardiac waveform section, from which the tools detect their beats again.
    bool legacy = false;
    std::string qc;        // --qc: the recording's quality figures as JSON
    std::string waveform;  // --waveform: the cardiac waveform on the profile's grid
};

struct Command {
    enum Action { convert, help, version, usage } action = convert;  // usage: too few or too many words
    Params params;
};

// Parses the command line (the words after the program's name: options first, then the
// five positional words); opens no file.
Command parse_command_line(int argc, char** argv);

// The usage text, from the command line's table.
std::string usage_text();

// Converts, prints the report on standard output and warnings on standard error; every
// file is read and written through `fs`.
void run(FileSystem& fs, const Params& p);

}  // namespace fmri::physconv
