// The command line and the conversion as a whole.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "physconv.h"

namespace fmri::physconv {

namespace {

constexpr const char* usage_text =
    "Usage: physconv -p A|B [-k ppg|ecg] [-c column] [-r column] [-R resp.tsv[.gz]]\n"
    "                physio.tsv[.gz] physio.json nframes TR recording\n"
    "Turns the BIDS physiological recording of one run into a recording for the correction\n"
    "tools: the detected beats, the respiration and the cardiac waveform on the profile's\n"
    "sampling grid, ending at the end of the scan (nframes x TR after the first volume).\n"
    "  -p A|B      physio profile of the tools that will read it (required):\n"
    "              A = cardiac 0.01 s, respiration 0.04 s; B = both 0.025 s\n"
    "  -k ppg|ecg  kind of cardiac signal (default ppg); an ECG whose R peaks point down\n"
    "              is inverted\n"
    "  -c column   cardiac column (default cardiac)\n"
    "  -r column   respiratory column (default respiratory)\n"
    "  -R file     take the respiratory column from this recording instead; its sidecar is\n"
    "              the file of the same name ending in .json\n"
    "  --help      this text;  --version  the program's version\n";

bool lower_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
}

int frames_word(std::string_view w) {
    int v = 0;
    const auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc{} || p != w.data() + w.size() || v < 1)
        throw Refusal("nframes '" + std::string(w) + "' is not a whole number of 1 or more");
    return v;
}

float tr_word(std::string_view w) {
    double v = 0;
    const auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc{} || p != w.data() + w.size() || !std::isfinite(v) || !(v >= 0.001) || v > 1e6)
        throw Refusal("TR '" + std::string(w) + "' is not a number of seconds from 0.001 to 1000000");
    return static_cast<float>(v);
}

Channel load_channel(const std::string& tsv, const std::string& json, const std::string& column,
                     std::vector<double>* other, const std::string* other_column) {
    const Sidecar sc = parse_sidecar(read_maybe_gzip(json), json);
    std::vector<std::size_t> wanted{column_index(sc, column, json)};
    if (other) wanted.push_back(column_index(sc, *other_column, json));
    auto values = parse_tsv(read_maybe_gzip(tsv), sc.columns.size(), wanted, tsv);
    Channel c{tsv, std::move(values[0]), sc.fs, sc.start};
    if (other) *other = std::move(values[1]);
    return c;
}

}  // namespace

void print_usage(std::FILE* to) { std::fputs(usage_text, to); }

Command parse_command_line(int argc, char** argv) {
    Command cmd;
    Params& p = cmd.params;
    bool have_profile = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help") return {Command::help, p};
        if (a == "--version") return {Command::version, p};
        if (a.size() < 2 || a[0] != '-') break;
        if (a.size() > 2 && a[1] == '-') throw Refusal("unknown option " + std::string(a));
        const char letter = a[1];
        if (std::string_view("pkcrR").find(letter) == std::string_view::npos)
            throw Refusal("unknown option -" + std::string(1, letter));
        std::string value;
        if (a.size() > 2)
            value = a.substr(2);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            throw Refusal("option -" + std::string(1, letter) + " needs a value");
        switch (letter) {
        case 'p':
            if (lower_equals(value, "a"))
                p.profile = fmri::profile_a;
            else if (lower_equals(value, "b"))
                p.profile = fmri::profile_b;
            else
                throw Refusal("profile '" + value + "' is neither A nor B");
            have_profile = true;
            break;
        case 'k':
            if (!lower_equals(value, "ppg") && !lower_equals(value, "ecg"))
                throw Refusal("cardiac signal '" + value + "' is neither ppg nor ecg");
            p.ecg = lower_equals(value, "ecg");
            break;
        case 'c': p.card_column = value; break;
        case 'r': p.resp_column = value; break;
        case 'R': p.resp_file = value; break;
        }
    }
    if (argc - i != 5) return {Command::usage, p};
    if (!have_profile) throw Refusal("the physio profile is required: -p A or -p B");
    p.tsv = argv[i];
    p.json = argv[i + 1];
    p.nframes = frames_word(argv[i + 2]);
    p.TR = tr_word(argv[i + 3]);
    p.out = argv[i + 4];
    return cmd;
}

void run(const Params& p) {
    std::vector<double> resp_from_main;
    Channel card = p.resp_file.empty()
                       ? load_channel(p.tsv, p.json, p.card_column, &resp_from_main, &p.resp_column)
                       : load_channel(p.tsv, p.json, p.card_column, nullptr, nullptr);
    Channel resp = p.resp_file.empty()
                       ? Channel{p.tsv, std::move(resp_from_main), card.fs, card.start}
                       : load_channel(p.resp_file, sidecar_path_for(p.resp_file), p.resp_column, nullptr, nullptr);

    GapReport gaps = fill_gaps(card.x, card.fs, card.name + ", column " + p.card_column);
    const GapReport resp_gaps = fill_gaps(resp.x, resp.fs, resp.name + ", column " + p.resp_column);
    gaps.runs += resp_gaps.runs;
    gaps.samples += resp_gaps.samples;

    const double E = scan_end(p.nframes, p.TR);
    const double TR = static_cast<double>(p.TR);
    const double card_short = check_coverage(card, E, TR);
    const double resp_short = p.resp_file.empty() ? 0.0 : check_coverage(resp, E, TR);

    const fmri::Profile& prof = p.profile;
    const Grid g = make_grid(E, std::max(card.start, resp.start), prof);
    const std::vector<int> resp_samples =
        to_samples(resample(resp.x, resp.fs, resp.start, g.origin, prof.Tresp, static_cast<std::size_t>(g.nresp)));
    std::vector<double> card_wave =
        resample(card.x, card.fs, card.start, g.origin, prof.Tcard, static_cast<std::size_t>(g.ncard));
    // An ECG lead with inverted polarity puts its R peaks, the most extreme excursions of
    // the trace, below the baseline; the detector scores peaks above it.
    const bool inverted = p.ecg && skewness(card_wave) < 0;
    if (inverted)
        for (double& v : card_wave) v = -v;
    const std::vector<int> card_samples = to_samples(card_wave);

    std::vector<std::int64_t> beats;
    for (float t : fmri::detect_pulse_peaks(card_samples, prof))
        beats.push_back(std::llround(static_cast<double>(t) / prof.Tcard));
    if (beats.size() < 2)
        throw Refusal("no heart beats in " + card.name + ", column " + p.card_column + ": " +
                      std::to_string(beats.size()) + " detected, the correction tools need at least 2");
    const double rate = 60.0 * static_cast<double>(beats.size() - 1) /
                        (static_cast<double>(beats.back() - beats.front()) * prof.Tcard);

    write_atomically(p.out, format_recording(beats, resp_samples, card_samples));

    auto describe = [](const char* what, const Channel& c) {
        std::printf("%s: %s, %zu samples at %g Hz, %.3f s from %.3f s\n", what, c.name.c_str(), c.x.size(), c.fs,
                    static_cast<double>(c.x.size()) / c.fs, c.start);
    };
    describe(p.resp_file.empty() ? "read" : "cardiac", card);
    if (!p.resp_file.empty()) describe("respiration", resp);
    std::printf("lead before the scan: %.3f s\n", -g.origin);
    std::printf("gaps filled: %lld (%lld samples)\n", static_cast<long long>(gaps.runs),
                static_cast<long long>(gaps.samples));
    for (const Channel* c : {&card, &resp}) {
        const double s = c == &card ? card_short : resp_short;
        if (s > 0) std::printf("extended by %.3f s to the scan end with its last values: %s\n", s, c->name.c_str());
    }
    if (inverted) std::printf("cardiac signal inverted: its R peaks pointed down\n");
    std::printf("beats detected: %zu, average rate %.1f beats/min\n", beats.size(), rate);
    std::printf("wrote %s: %lld respiration and %lld cardiac samples\n", p.out.c_str(),
                static_cast<long long>(g.nresp), static_cast<long long>(g.ncard));
    if (rate < 30 || rate > 180) {
        std::fflush(stdout);
        std::fprintf(stderr, "physconv: warning: the average heart rate, %.1f beats/min, is outside 30-180\n", rate);
    }
}

}  // namespace fmri::physconv
