// The command line: long options in the converters' style, the correction tools' run words.
#include <charconv>
#include <cmath>
#include <string_view>

#include "cmdline.h"
#include "physregressors.h"
#include "run.h"

namespace fmri::physregressors {

namespace {

// Only a's capitals are folded to lower case, so b must already be lower case; words of different
// length never match, e.g. "A" equals "a" but "AB" does not.
bool lower_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
}

// Either case of A or B is accepted. profile_given is set only after a match, and
// parse_command_line relies on it to refuse a run with no -p at all.
void set_profile(Params& p, const char* w) {
    if (lower_equals(w, "a"))
        p.profile = profile_a;
    else if (lower_equals(w, "b"))
        p.profile = profile_b;
    else
        refuse("profile '%s' is neither A nor B\n", w);
    p.profile_given = true;
}

// An empty name would only fail once the recording was read.
void set_times(Params& p, const char* w) {
    if (!*w) refuse("option --slice-times needs a file name\n");
    p.timesfile = w;
}
// As with --slice-times, an empty name is refused while the words are parsed rather than when the
// file is opened.
void set_qc(Params& p, const char* w) {
    if (!*w) refuse("option --qc needs a file name\n");
    p.qc = w;
}
void set_like(Params& p, const char* w) {
    if (!*w) refuse("option --like needs a file name\n");
    p.like = w;
}

// The whole word must be consumed and the value finite: "2.5" passes, while "2.5s", "", " 2" and
// out-of-range words fail, and "inf" or "nan" parse but fail isfinite.
bool whole_word_double(const char* w, double& v) {
    const std::string_view word = w;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    return ec == std::errc{} && end == word.data() + word.size() && std::isfinite(v);
}

// The same whole-word rule for an int, with no range but int's own: "3.0" leaves ".0" unread and
// fails, and from_chars takes no leading '+', so "+3" fails too.
bool whole_word_int(const char* w, int& v) {
    const std::string_view word = w;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    return ec == std::errc{} && end == word.data() + word.size();
}

// Both ends are allowed: 0 samples the table at the earliest slice time, 1 at the latest.
void set_ref(Params& p, const char* w) {
    double v = 0;
    if (!whole_word_double(w, v) || v < 0 || v > 1)
        refuse("slice time reference '%s' is not a number from 0 to 1\n", w);
    p.slice_time_ref = v;
}

// The parsed number goes straight into p.nframes; a word that is not a whole int, or a value below
// 1, is refused.
void set_frames(Params& p, const char* w) {
    if (!whole_word_int(w, p.nframes) || p.nframes < 1) refuse("NFRAMES '%s' is not a whole number of 1 or more\n", w);
}

// The limit depends on --slice-times, so it is checked once every word is in.
void set_slices(Params& p, const char* w) {
    if (!whole_word_int(w, p.nslc) || p.nslc < 1) refuse("NSLC '%s' is not a whole number of 1 or more\n", w);
}

// The tools take the word in double precision and keep it as float; the slice times are
// fractions of the word itself.
void set_tr(Params& p, const char* w) {
    // The bound is inclusive at both ends. TR_decimal keeps the double, which the slice times file
    // and the JSON sidecar use, while TR is the float the timing code takes; for "0.1" the two
    // differ, as 0.1 has no exact float.
    double v = 0;
    if (!whole_word_double(w, v) || !(v >= 0.001) || v > 1e6)
        refuse("TR '%s' is not a number of seconds from 0.001 to 1000000\n", w);
    p.TR_decimal = v;
    p.TR = static_cast<float>(v);
}

const cli::OptionRow<Params> option_rows[] = {
    {.letter = 'p',
     .value = "A|B",
     .field = set_profile,
     .help = "  -p, --profile A|B       the recording's physio profile (required), as physconv's -p:\n"
             "                          A = cardiac 0.01 s, respiration 0.04 s; B = both 0.025 s\n",
     .long_name = "profile",
     .bare = true},
    {.letter = 'T',
     .value = "FILE",
     .field = set_times,
     .help = "  -T, --slice-times FILE  the run's slice times (s from the frame's start, one per\n"
             "                          slice, in stack order, as niistack split writes them);\n"
             "                          without it, sequential ascending slices\n",
     .long_name = "slice-times"},
    {.letter = 0,
     .value = "F",
     .field = set_ref,
     .help = "  --slice-time-ref F      where in the frame the table's rows are sampled, 0 to 1:\n"
             "                          the earliest slice time + F x (latest - earliest); 0.5\n",
     .long_name = "slice-time-ref"},
    {.letter = 0,
     .value = "FILE",
     .field = set_qc,
     .help = "  --qc FILE               physconv's --qc JSON: frames in its untrustworthy\n"
             "                          stretches are marked\n",
     .long_name = "qc"},
    {.letter = 0,
     .value = "RUN.nii[.gz]",
     .field = set_like,
     .help = "  --like RUN.nii[.gz]     also write one image per regressor with this run's\n"
             "                          geometry, each slice's series at its own slice times\n",
     .long_name = "like"},
};

// The five positional words in order; RECORDING and PREFIX are stored as given, the other three
// pass through the checking setters above.
const cli::Positional<Params> positional_words[] = {
    {"RECORDING", &Params::recording}, {"NFRAMES", set_frames}, {"NSLC", set_slices},
    {"TR", set_tr},                    {"PREFIX", &Params::prefix},
};

const char* const about[] = {
    "Writes the physiological model the correction tools fit as nuisance regressors, for a\n"
    "GLM or for censoring frames: PREFIX_desc-physio_timeseries.tsv (one row per frame,\n"
    "sampled at the slice time reference) and its .json. RECORDING is the recording\n"
    "physconv wrote; NFRAMES, NSLC and TR are the run's, as the correction tools take them.\n"};
const char* const help_and_version[] = {"  --help                  this text;  --version  the program's version\n"};

const cli::CommandLine<Params> command_line{.own_name = "physregressors",
                                            .revision = nullptr,
                                            .positional = positional_words,
                                            .options = option_rows,
                                            .lines_before = about,
                                            .lines_after = help_and_version,
                                            .placement = cli::Placement::anywhere};

}  // namespace

// The synopsis is wrapped at 80 columns after "Usage: ", and the option help follows it.
std::string usage_text() {
    return cli::synopsis(command_line, "physregressors", "Usage: ", 80) + cli::option_help(command_line);
}

// Help and version are answered before the word count is checked, so --help alone succeeds. The
// option setters have already run here (profile_given is only set by one), but the positional
// words are applied by take_words only after the count and profile checks, so the NSLC limit,
// which depends on --slice-times, comes last among the numbers.
Command parse_command_line(int argc, char** argv) {
    Command cmd;
    const cli::LongWords w = cli::parse_long(cmd.params, argc, argv, command_line);
    if (w.ask == cli::LongWords::help) return {Command::help, cmd.params};
    if (w.ask == cli::LongWords::version) return {Command::version, cmd.params};
    if (w.positional.size() != command_line.positional.size())
        refuse("RECORDING, NFRAMES, NSLC, TR and PREFIX are needed, %zu word(s) given (see --help)\n",
               w.positional.size());
    if (!cmd.params.profile_given) refuse("the physio profile is required: -p A or -p B\n");
    cli::take_words(cmd.params, w, command_line);
    Params& p = cmd.params;
    // The limit is larger with a times file; the message points to the 1024 allowed with
    // --slice-times only when none was given.
    const int most = slice_limit(p.timesfile.has_value());
    if (p.nslc > most)
        refuse("NSLC %d is more than the correction tools take: at most %d%s\n", p.nslc, most,
               p.timesfile ? "" : " (1024 with --slice-times)");
    if (p.prefix.empty()) refuse("PREFIX is empty\n");
    return cmd;
}

}  // namespace fmri::physregressors
