// physregressors: the physiological model the correction tools fit, handed out instead of
// removed: a confounds table of one row per frame (the cardiac and respiratory Fourier
// terms, RV and HR with their convolved regressors and frame differences, and the frames
// whose beats cannot be trusted), and with --like one image per regressor holding every
// slice's own series at its own acquisition times.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fsys.h"
#include "physio.h"

namespace fmri::physregressors {

// ---- The command line ----

struct Params {
    Profile profile = profile_a;
    bool profile_given = false;  // -p: the recording's profile cannot be guessed
    std::optional<std::string> timesfile;  // -T
    double slice_time_ref = 0.5;           // --slice-time-ref
    std::optional<std::string> qc;         // --qc
    std::optional<std::string> like;       // --like
    std::string recording;
    int nframes = 0;
    int nslc = 0;
    float TR = 0;           // s per frame, single precision as the tools take it
    double TR_decimal = 0;  // the TR word in double precision, for the slice times
    std::string prefix;
};

struct Command {
    enum Action { make, help, version } action = make;
    Params params;
};

// Parses the words after the program's name; opens no file. Refusals end the run.
Command parse_command_line(int argc, char** argv);

std::string usage_text();

// ---- The table ----

// A span on the recording's time axis (s from its first respiration sample) whose beats
// physconv's --qc says cannot be trusted.
struct Span {
    double start = 0, length = 0;
};

// physconv's --qc JSON: its "Untrustworthy" stretches. `name` names it in refusals.
std::vector<Span> parse_qc(const std::string& text, const std::string& name);

// The model's values at one time per frame: column-major, one vector per column.
struct Table {
    std::vector<std::string> names;
    std::vector<std::vector<float>> columns;
    double start_time = 0;  // s after each frame's start at which the rows are sampled
    float ref_frac = 0;     // the same as a fraction of the frame
    std::vector<int> outliers;  // frames marked untrustworthy
};

// The recording read twice, as each correction tool takes it (its beats cleaned with that
// tool's tolerance); report lines are not printed.
struct Readings {
    Recording phase;       // phasecorr's beats
    Recording regression;  // physregr's beats
};
Readings read_recordings(const Params& p, FileSystem& fs);

// Each slice's time as a fraction of the frame: the times file's, or sequential.
std::vector<float> slice_fractions_of(const Params& p, FileSystem& fs);

// The table for a run whose slices lie at `fractions` of the frame.
Table make_table(const Params& p, const Readings& r, const std::vector<float>& fractions,
                 const std::vector<Span>& untrustworthy);

// The names of the table's columns that become images, in the table's order.
std::vector<std::string> image_columns();

// The table as TSV (a header row, one row per frame) and its JSON description.
std::string table_tsv(const Table& t);
std::string table_json(const Table& t, const Params& p);

// Every regressor column at every slice's own acquisition time: per column, nframes x nslc
// values, frame-major (frame n, slice s at n * nslc + s).
struct SliceSeries {
    std::vector<std::string> names;
    std::vector<std::vector<float>> values;
};
SliceSeries make_slice_series(const Params& p, const Readings& r, const std::vector<float>& fractions);

// The output names of a run.
std::string table_name(const Params& p);
std::string json_name(const Params& p);
std::string image_name(const Params& p, const std::string& column);

// The whole run: checks, reads, writes every output or none.
void run(FileSystem& fs, const Params& p);

}  // namespace fmri::physregressors
