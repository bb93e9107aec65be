// The command line and the conversion as a whole.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>

#include "beats.h"
#include "cmdline.h"
#include "outputs.h"
#include "physconv.h"
#include "quality.h"
#include "run.h"
#include "stream.h"

namespace fmri::physconv {

namespace {

// Only `a` is lowered, so `b` must already be lower case: "ECG" matches "ecg", but a mixed-case
// `b` never matches anything. Two empty strings compare equal.
bool lower_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
}

// ---- The command line ----

void set_profile(Params& p, const char* w) {
    if (lower_equals(w, "a"))
        p.profile = fmri::profile_a;
    else if (lower_equals(w, "b"))
        p.profile = fmri::profile_b;
    else
        refuse("profile '%s' is neither A nor B\n", w);
    // parse_command_line refuses a command line on which this flag was never set, which is what
    // makes -p required.
    p.profile_given = true;
}

void set_kind(Params& p, const char* w) {
    // Either spelling in any case passes; the next line then maps "ecg" to ecg and the only other
    // accepted word, "ppg", to ppg.
    if (!lower_equals(w, "ppg") && !lower_equals(w, "ecg")) refuse("cardiac signal '%s' is neither ppg nor ecg\n", w);
    p.cardiac_kind = lower_equals(w, "ecg") ? CardiacKind::ecg : CardiacKind::ppg;
}

// An empty name would only fail later, after the whole recording was read.
void set_qc(Params& p, const char* w) {
    // Testing the first character catches an empty argument such as --qc "" at parse time.
    if (!*w) refuse("option --qc needs a file name\n");
    p.qc = w;
}
void set_waveform(Params& p, const char* w) {
    if (!*w) refuse("option --waveform needs a file name\n");
    p.waveform = w;
}

void set_slice_times(Params& p, const char* w) {
    if (!*w) refuse("option -T needs a file name\n");
    p.slice_times = w;
}

// std::from_chars takes no leading blank or '+', and the end check rejects trailing text: "12x"
// and " 12" are refused. An out-of-range value sets `ec`, and v < 1 rejects "0" and negatives.
void set_frames(Params& p, const char* w) {
    const std::string_view word = w;
    int v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc{} || end != word.data() + word.size() || v < 1)
        refuse("nframes '%s' is not a whole number of 1 or more\n", w);
    p.nframes = v;
}

void set_tr(Params& p, const char* w) {
    const std::string_view word = w;
    double v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The negated comparison also catches NaN. Together with isfinite, "inf" and "nan" (which
    // from_chars for double can parse) are refused, as are values such as "0.0005" or "2e6".
    if (ec != std::errc{} || end != word.data() + word.size() || !std::isfinite(v) || !(v >= 0.001) || v > 1e6)
        refuse("TR '%s' is not a number of seconds from 0.001 to 1000000\n", w);
    // Two copies are kept: the float TR used for scan_end and the printed figures, and the double
    // that read_schedule takes, so a value such as "0.1" is not first rounded to float precision.
    p.TR = static_cast<float>(v);
    p.TR_decimal = v;
}

// Rows with letter 0 exist only under their long name (--qc, --waveform, --legacy-recording). A
// row either names a Params member, stored as given, or a setter that checks the word first. The
// --legacy-recording row has no value word.
const cli::OptionRow<Params> option_rows[] = {
    {.letter = 'p',
     .value = "A|B",
     .field = set_profile,
     .help = "  -p A|B      physio profile of the tools that will read it (required):\n"
             "              A = cardiac 0.01 s, respiration 0.04 s; B = both 0.025 s\n",
     .bare = true},
    {'k', "ppg|ecg", set_kind,
     "  -k ppg|ecg  kind of cardiac signal (default ppg): a pulse waveform, beats on its\n"
     "              systolic peaks; or an ECG lead, beats on its R peaks, either polarity\n"},
    {'c', "column", &Params::cardiac_column, "  -c column   cardiac column (default cardiac)\n"},
    {'r', "column", &Params::resp_column, "  -r column   respiratory column (default respiratory)\n"},
    {'R', "resp.tsv[.gz]", &Params::resp_file,
     "  -R file     take the respiratory column from this recording instead; its sidecar is\n"
     "              the file of the same name ending in .json\n"},
    {'T', "times", set_slice_times,
     "  -T times    the run's slice times file (as niistack split writes it): the scanner's\n"
     "              gradient artefacts, locked to the slices, are taken out of the cardiac\n"
     "              channel before its beats are searched for; without it they are found\n"
     "              from their own repetition\n"},
    {.letter = 0,
     .value = "file.json",
     .field = set_qc,
     .help = "  --qc file   also write the recording's quality figures there, as JSON\n",
     .long_name = "qc"},
    {.letter = 0,
     .value = "file",
     .field = set_waveform,
     .help = "  --waveform file  also write the cardiac waveform on the profile's grid there\n",
     .long_name = "waveform"},
    {.letter = 0,
     .value = nullptr,
     .field = &Params::legacy,
     .help = "  --legacy-recording  write the recording as earlier versions did: the beats of the\n"
             "              old running-window detector and the cardiac waveform, from which the\n"
             "              tools detect their beats again\n",
     .long_name = "legacy-recording"},
};

// Their order is the order on the command line, and parse_command_line requires exactly this many
// words (five).
const cli::Positional<Params> positional_words[] = {
    {"physio.tsv[.gz]", &Params::tsv}, {"physio.json", &Params::json}, {"nframes", set_frames},
    {"TR", set_tr},                    {"recording", &Params::out},
};

const char* const about[] = {
    "Turns the BIDS physiological recording of one run into a recording for the correction\n"
    "tools: the heart beats detected at the recording's own rate, and the respiration on the\n"
    "profile's sampling grid, ending at the end of the scan (nframes x TR after the first\n"
    "volume). The tools then use these beats as they stand.\n"};
const char* const help_and_version[] = {"  --help      this text;  --version  the program's version\n"};

const cli::CommandLine<Params> command_line{.own_name = "physconv",
                                            .revision = nullptr,
                                            .positional = positional_words,
                                            .options = option_rows,
                                            .lines_before = about,
                                            .lines_after = help_and_version};

// Streams a table's rows to the channels wanted from it.
void read_table(FileSystem& fs, const std::string& tsv, const Sidecar& sc, const std::vector<std::size_t>& wanted,
                const std::vector<ChannelStream*>& to) {
    // The reader hands over the wanted columns' values in the order of `wanted`, and v[k] goes to
    // to[k]. The two vectors must therefore pair up index by index and be of equal length.
    TableReader table(sc.columns.size(), wanted, tsv, [&](const double* v) {
        for (std::size_t k = 0; k < to.size(); ++k) to[k]->push(v[k]);
    });
    ByteSource in(fs, tsv);
    // The source is fed in 64 KiB chunks until a read returns 0. finish() is then called once,
    // after the last chunk.
    std::vector<char> buf(1 << 16);
    while (const std::size_t got = in.read(buf.data(), buf.size())) table.feed({buf.data(), got});
    table.finish();
}

struct Detected {
    // Indices are strictly increasing when they come from on_grid; legacy_beats passes on the
    // detector's rounded times as they come.
    std::vector<std::int64_t> beats;  // cardiac samples of the profile's grid
    std::vector<Span> untrustworthy;  // on the grid's time axis
    bool inverted = false;
    std::optional<CardiacKind> kind_suspected;
};

// The running-window detector of earlier versions, on the waveform resampled to the grid.
Detected legacy_beats(const std::vector<double>& cardiac_wave, CardiacKind kind, const fmri::Profile& prof) {
    // Only an ECG lead is ever judged inverted; a pulse waveform is never flipped here, whatever
    // its skewness.
    Detected d;
    // An ECG lead with inverted polarity puts its R peaks, the most extreme excursions of
    // the trace, below the baseline; the detector scores peaks above it.
    d.inverted = kind == CardiacKind::ecg && skewness(cardiac_wave) < 0;
    std::vector<double> upright = cardiac_wave;
    if (d.inverted)
        for (double& v : upright) v = -v;
    // The detector returns times in seconds, which are rounded to the nearest cardiac sample:
    // 0.834 s at Tcard 0.01 gives sample 83.
    for (float t : fmri::detect_pulse_peaks(to_samples(upright), prof))
        d.beats.push_back(std::llround(static_cast<double>(t) / prof.Tcard));
    return d;
}

// Beats found at the channel's own rate, each rounded to the grid's nearest cardiac sample:
// resampling first would blunt an R peak and move it.
Detected on_grid(const Beats& found, const Channel& cardiac, const Grid& g, const fmri::Profile& prof) {
    Detected d;
    d.inverted = found.inverted;
    d.kind_suspected = found.kind_suspected;
    const double grid_end = static_cast<double>(g.ncard) * prof.Tcard;
    for (double t : found.times) {
        // Times are relative to the channel's start, so they are moved onto the grid axis before
        // rounding. With start 1.0 s, t 0.5 s, origin 0.2 s and Tcard 0.01, k = 130.
        const std::int64_t k = std::llround((cardiac.start + t - g.origin) / prof.Tcard);
        if (k < 0 || k >= g.ncard) continue;
        // Two beats rounding to one sample keep only the first. This leaves the list sorted, which
        // the set_intersection in simulate_cleanup relies on.
        if (!d.beats.empty() && k <= d.beats.back()) continue;  // never at one grid sample twice
        d.beats.push_back(k);
    }
    // Stretches are clipped to [0, grid end). One lying wholly outside the grid leaves nothing and
    // is dropped.
    for (const Stretch& s : found.untrustworthy) {
        const double from = std::max(0.0, cardiac.start + s.start - g.origin);
        const double to = std::min(grid_end, cardiac.start + s.start + s.length - g.origin);
        if (to > from) d.untrustworthy.push_back({from, to - from, s.why});
    }
    return d;
}

// The tools take the written beats through their own clean-up: a list they would refuse,
// or one beyond what they hold, is refused here, before anything is written.
void check_cleanup(const RecordingQuality& q, const std::string& name) {
    // Each tool's outcome is checked in turn, physregr first, so a list both tools would refuse
    // reports physregr's reason.
    for (const auto& [tool, c] : {std::pair{"physregr", &q.regression}, std::pair{"phasecorr", &q.phase}}) {
        if (!c->refused.empty())
            refuse("the beats of %s would be refused by %s's clean-up: %s\n", name.c_str(), tool,
                                 c->refused.c_str());
        // The test is on the count after the tool's own clean-up, because inserted beats can take
        // a list past trigger_capacity even when the written count is under it.
        if (c->cleaned > trigger_capacity)
            refuse("%s holds %zu beats after %s's clean-up, more than the correction tools "
                                 "take (%zu): split the run\n",
                                 name.c_str(), c->cleaned, tool, trigger_capacity);
    }
}

// `origin` turns grid times into times after the first volume: the scan starts at -origin on the
// grid axis, so s.start + origin is measured from the scan's start.
void print_quality(const RecordingQuality& q, double origin, bool legacy) {
    if (q.intervals > 0)
        std::printf("heart rate: median %.1f, 5-95 %%: %.1f-%.1f beats/min\n", q.rate_median, q.rate_p05, q.rate_p95);
    else
        std::printf("heart rate: not measured, no beat interval inside the scan\n");
    std::printf("implausible intervals: %zu of %zu (%.1f %%)\n", q.implausible.size(), q.intervals,
                100 * q.implausible_share);
    double total = 0;
    // This is the length of the stretches clipped to the grid, so it can exceed the part inside
    // the scan that untrustworthy_share measures.
    for (const Span& s : q.untrustworthy) total += s.length;
    if (!legacy)
        std::printf("beat coverage: %.1f %% of the scan, longest gap without a beat %.3f s\n",
                    100 * q.beat_coverage, q.longest_beat_gap);
    std::printf("untrustworthy: %zu stretch(es), %.3f s, %.1f %% of the scan\n", q.untrustworthy.size(), total,
                100 * q.untrustworthy_share);
    for (const Span& s : q.untrustworthy)
        std::printf("untrustworthy stretch: from %.3f s after the first volume, %.3f s long (%s)\n", s.start + origin,
                    s.length, s.why.c_str());
    // Legacy mode prints no clean-up line, matching run, which skips check_cleanup in legacy mode.
    if (!legacy)
        std::printf("clean-up: physregr inserts %lld and drops %lld, phasecorr inserts %lld and drops %lld\n",
                    static_cast<long long>(q.regression.inserted), static_cast<long long>(q.regression.dropped),
                    static_cast<long long>(q.phase.inserted), static_cast<long long>(q.phase.dropped));
    std::printf("respiration flat: %.1f %% of the scan\n", 100 * q.respiration_flat_share);
}

}  // namespace

std::string usage_text() {
    // The synopsis is wrapped at 80 columns and followed by each option row's help text.
    return cli::synopsis(command_line, "physconv", "Usage: ", 80) + cli::option_help(command_line);
}

Command parse_command_line(int argc, char** argv) {
    Command cmd;
    const cli::LongWords w = cli::parse_long(cmd.params, argc, argv, command_line);
    // Help and version are answered before anything else is checked, so `physconv --help` needs
    // neither positional words nor -p.
    if (w.ask == cli::LongWords::help) return {Command::help, cmd.params};
    if (w.ask == cli::LongWords::version) return {Command::version, cmd.params};
    // A wrong count of positional words yields the usage answer rather than a refusal.
    if (w.positional.size() != command_line.positional.size()) return {Command::usage, cmd.params};
    if (!cmd.params.profile_given) refuse("the physio profile is required: -p A or -p B\n");
    cli::take_words(cmd.params, w, command_line);
    return cmd;
}

void run(FileSystem& fs, const Params& p) {
    // A separate respiration file brings its own sidecar, found from that file's name. Otherwise
    // both channels share the main sidecar.
    const std::string resp_json = p.resp_file.empty() ? p.json : sidecar_path_for(p.resp_file);
    // Before anything is read: an output over an input would be found only once the input
    // was gone, and a device or a link named as an output would be replaced by a file.
    std::vector<std::string> inputs{p.tsv, p.json};
    if (!p.resp_file.empty()) inputs.insert(inputs.end(), {p.resp_file, resp_json});
    if (!p.slice_times.empty()) inputs.push_back(p.slice_times);
    std::vector<std::string> output_names{p.out};
    for (const std::string* o : {&p.qc, &p.waveform})
        if (!o->empty()) output_names.push_back(*o);
    // Every input and every output name is known from the command line, so the check runs before
    // any file is read.
    if (const std::string why = check_outputs(fs, inputs, output_names); !why.empty()) refuse("%s\n", why.c_str());

    const Sidecar main_sc = parse_sidecar(read_maybe_gzip(fs, p.json, max_sidecar_bytes), p.json);
    check_cardiac_rate(main_sc, p.json);
    const Sidecar resp_sc =
        p.resp_file.empty() ? main_sc : parse_sidecar(read_maybe_gzip(fs, resp_json, max_sidecar_bytes), resp_json);
    const std::size_t cardiac_col = column_index(main_sc, p.cardiac_column, p.json);
    const std::size_t resp_col = column_index(resp_sc, p.resp_column, resp_json);

    // E is the scan's end after the first volume (nframes x TR). It also serves as the scan's
    // length in assess_recording, and check_coverage measures each table against it.
    const double E = scan_end(p.nframes, p.TR);
    const double TR = static_cast<double>(p.TR);
    const fmri::Profile& prof = p.profile;
    // Both channels' start times are known before a sample is read, and with them the grid.
    check_start(p.tsv, main_sc.start);
    if (!p.resp_file.empty()) check_start(p.resp_file, resp_sc.start);
    // The grid starts with the later of the two channels' starts, so neither channel is asked for
    // samples before it began.
    const Grid g = make_grid(E, std::max(main_sc.start, resp_sc.start), prof);

    // The slice times are known before a sample is read: a bad file is refused at once.
    std::unique_ptr<GradientRemover> remover;
    // With -T the artefacts are removed at the given slice times. Without it, outside legacy mode,
    // they are found from their repetition. In legacy mode without -T there is no remover at all.
    if (!p.slice_times.empty())
        remover = std::make_unique<GradientRemover>(main_sc.fs, main_sc.start,
                                                    read_schedule(fs, p.slice_times, p.TR_decimal, p.nframes));
    else if (!p.legacy)
        remover = std::make_unique<GradientRemover>(main_sc.fs);
    // Legacy mode gets no beat detector, because its beats come from the resampled waveform after
    // reading.
    ChannelStream cardiac(p.tsv, p.tsv + ", column " + p.cardiac_column, main_sc, g.origin, prof.Tcard, g.ncard,
                          p.legacy ? nullptr : std::make_unique<BeatDetector>(p.cardiac_kind, main_sc.fs),
                          std::move(remover));
    const std::string resp_name = p.resp_file.empty() ? p.tsv : p.resp_file;
    ChannelStream resp(resp_name, resp_name + ", column " + p.resp_column, resp_sc, g.origin, prof.Tresp, g.nresp,
                       nullptr, nullptr);
    // With one table, both columns are streamed in a single pass over it.
    if (p.resp_file.empty()) {
        read_table(fs, p.tsv, main_sc, {cardiac_col, resp_col}, {&cardiac, &resp});
    } else {
        read_table(fs, p.tsv, main_sc, {cardiac_col}, {&cardiac});
        read_table(fs, p.resp_file, resp_sc, {resp_col}, {&resp});
    }
    // Before the grids are filled out to the scan end: a table far short of a long scan is
    // refused without holding that scan's samples.
    const double cardiac_short = check_coverage(cardiac.info, E, TR);
    // A respiration column read from the main table has no separate shortfall of its own; 0 makes
    // the report below print only the cardiac line.
    const double resp_short = p.resp_file.empty() ? 0.0 : check_coverage(resp.info, E, TR);

    std::vector<double> cardiac_wave = cardiac.finish();
    const std::vector<int> resp_samples = to_samples(resp.finish());
    const GapReport gaps{cardiac.gaps.runs() + resp.gaps.runs(), cardiac.gaps.filled() + resp.gaps.filled()};

    // cardiac.beats is dereferenced only outside legacy mode, the only case in which a detector
    // was created.
    Detected found = p.legacy ? legacy_beats(cardiac_wave, p.cardiac_kind, prof)
                              : on_grid(cardiac.beats->finish(), cardiac.info, g, prof);
    // The waveform is shown with the beats on its peaks: an inverted lead is shown upright.
    if (found.inverted)
        for (double& v : cardiac_wave) v = -v;
    const std::vector<int> cardiac_samples = to_samples(cardiac_wave);
    const std::vector<std::int64_t>& beats = found.beats;
    // The tools need at least two beats. With beats from on_grid, which are strictly increasing,
    // two beats also make the rate's denominator below positive.
    if (beats.size() < 2)
        refuse("no heart beats in %s, column %s: %zu detected, the correction tools need at least 2\n",
               cardiac.info.name.c_str(), p.cardiac_column.c_str(), beats.size());
    // The average rate counts intervals over the first-to-last span: 61 beats from sample 0 to
    // 6000 at Tcard 0.01 give 60 x 60 / 60 = 60 beats/min.
    const double rate = 60.0 * static_cast<double>(beats.size() - 1) /
                        (static_cast<double>(beats.back() - beats.front()) * prof.Tcard);

    // On the grid axis the scan starts at -g.origin, and its length is E.
    RecordingQuality q = assess_recording(beats, found.untrustworthy, resp_samples, prof, -g.origin, E);
    q.cardiac_kind = p.cardiac_kind;
    q.inverted = found.inverted;
    q.kind_suspected = found.kind_suspected;
    if (!p.legacy) check_cleanup(q, cardiac.info.name);

    std::vector<OutputText> outputs;
    if (!p.waveform.empty()) outputs.push_back({p.waveform, format_waveform(cardiac_samples)});
    if (!p.qc.empty()) outputs.push_back({p.qc, quality_json(q)});
    // The recording carries the cardiac waveform only in legacy mode. All outputs go through one
    // write_outputs call, after every refusal above.
    outputs.push_back({p.out, format_recording(beats, resp_samples, p.legacy ? &cardiac_samples : nullptr)});
    write_outputs(fs, outputs);

    auto describe = [](const char* what, const Channel& c) {
        // A channel's duration is printed as its samples divided by its rate.
        std::printf("%s: %s, %lld samples at %g Hz, %.3f s from %.3f s\n", what, c.name.c_str(),
                    static_cast<long long>(c.samples), c.fs, static_cast<double>(c.samples) / c.fs, c.start);
    };
    describe(p.resp_file.empty() ? "read" : "cardiac", cardiac.info);
    if (!p.resp_file.empty()) describe("respiration", resp.info);
    std::printf("lead before the scan: %.3f s\n", -g.origin);
    std::printf("gaps filled: %lld (%lld samples)\n", static_cast<long long>(gaps.runs),
                static_cast<long long>(gaps.samples));
    // Each channel is paired with its own shortfall, and only a positive one is reported.
    for (const Channel* c : {&cardiac.info, &resp.info}) {
        const double s = c == &cardiac.info ? cardiac_short : resp_short;
        if (s > 0) std::printf("extended by %.3f s to the scan end with its last values: %s\n", s, c->name.c_str());
    }
    if (const GradientRemover* gr = cardiac.gradients.get(); gr && gr->removed() > 0) {
        if (!p.slice_times.empty())
            std::printf("gradient artefacts removed: %lld, at the slice times of %s\n",
                        static_cast<long long>(gr->removed()), p.slice_times.c_str());
        else
            std::printf("gradient artefacts removed: %lld, found repeating every %.3f ms\n",
                        static_cast<long long>(gr->removed()), 1000 * gr->period() / main_sc.fs);
    }
    if (found.inverted) std::printf("cardiac signal inverted: its R peaks pointed down\n");
    // Only a suspicion is reported; the output was already written with the kind given by -k.
    if (found.kind_suspected)
        std::printf("cardiac signal looks like %s, not %s: if it is, convert it with %s\n",
                    *found.kind_suspected == CardiacKind::ecg ? "an ECG" : "a pulse waveform",
                    p.cardiac_kind == CardiacKind::ecg ? "an ECG" : "a pulse waveform",
                    *found.kind_suspected == CardiacKind::ecg ? "-k ecg" : "-k ppg");
    std::printf("beats detected: %zu, average rate %.1f beats/min\n", beats.size(), rate);
    print_quality(q, g.origin, p.legacy);
    std::printf("wrote %s: %zu beats and %lld respiration samples%s\n", p.out.c_str(), beats.size(),
                static_cast<long long>(g.nresp),
                p.legacy ? format(" and %lld cardiac samples", static_cast<long long>(g.ncard)).c_str() : "");
    if (rate < 30 || rate > 180) {
        // stdout is flushed first so that the warning follows the report when both streams go to
        // one terminal. The recording is written regardless.
        std::fflush(stdout);
        std::fprintf(stderr, "physconv: warning: the average heart rate, %.1f beats/min, is outside 30-180\n", rate);
    }
}

}  // namespace fmri::physconv
