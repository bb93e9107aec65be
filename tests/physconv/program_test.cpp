// The physconv program run end to end on small synthetic BIDS recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include "fault_files.h"
#include "in_process.h"
#include "physconv.h"
#include "physio.h"
#include "support.h"

using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Runs the physconv program end to end on generated recordings and checks its exit status, its
// standard output and error, and which files it leaves behind. Bids computes a cardiac,
// respiratory and trigger table and its JSON sidecar from closed-form waveforms, so the true beat
// times are known. Folder writes these as p.tsv and p.json and runs the program with that folder
// as its working directory. sections_of and beat_times read the written recording back to compare
// stored beats with the truth, and refusal tests compare the folder with inputs_only to show
// nothing was written. The last test calls fmri::physconv::run in process through a FaultFiles
// file system that injects read, write, close and sync failures.
const std::string physconv = PROGRAM_PHYSCONV;

// A Gaussian of height 1 centred on at, with width as its standard deviation: bump(at, at, w) is
// 1, and one width away it is exp(-0.5), about 0.607.
double bump(double u, double at, double width) { return std::exp(-0.5 * ((u - at) / width) * ((u - at) / width)); }

// A BIDS recording of a 30-frame, 2 s run (scan end 60 s): columns cardiac, respiratory and
// trigger, breathing at 0.25 Hz, beats every 60 / bpm s from 0.3 s on the scan's axis.
struct Bids {
    // fs in Hz, start as the sidecar's StartTime in s from the first volume, seconds the table's
    // length. With 30 frames of TR 2 the scan ends at 60 s, so the defaults give 6500 samples from
    // -5 s: a 5 s lead that ends exactly at the scan end.
    double fs = 100, start = -5, seconds = 65, bpm = 72;
    // Picks the cardiac column's waveform; flat is a constant 7, in which no beat can be found.
    enum Kind { ppg, ecg, ecg_inverted, flat } kind = ppg;
    // Only the sidecar's names: tsv always writes the cardiac, respiratory and trigger values in
    // that order, so renaming a column changes which values the program finds under a name.
    std::vector<std::string> columns{"cardiac", "respiratory", "trigger"};
    // Of the cardiac signal's peak: a recorded signal is never exactly flat, nor sits on
    // its minimum for samples on end.
    double noise = 0;

    // True beat onsets: the first 0.3 s after start, then one every 60 / bpm s while inside the
    // recording. Defaults: every 0.8333 s from -4.7 s, the last at about 59.47 s, 78 in all.
    std::vector<double> beats() const {
        std::vector<double> b;
        for (double t = start + 0.3; t < start + seconds; t += 60 / bpm) b.push_back(t);
        return b;
    }
    double cardiac(double t) const {
        const double period = 60 / bpm;
        // u is the time since the latest onset. Adding ten periods keeps fmod's argument positive
        // for samples before the first onset, where fmod would return a negative value. At t =
        // start: -0.3 + 8.333 gives u = 0.533 s, late in the previous beat.
        const double u = std::fmod(t - start - 0.3 + 10 * period, period);
        switch (kind) {
        // Baseline 2000, a systolic peak of 1000 at 0.15 s after the onset and a smaller wave of
        // 350 at 0.42 s.
        case ppg: return 2000 + 1000 * bump(u, 0.15, 0.06) + 350 * bump(u, 0.42, 0.08);
        // An R peak of 10 at u = 0 and again at u = period, so the rising half of the next R wave,
        // which falls at the end of the cycle, is present too; a T wave of 1.5 follows at 0.25 s.
        case ecg: return 10 * bump(u, 0, 0.012) + 10 * bump(u, period, 0.012) + 1.5 * bump(u, 0.25, 0.05);
        case ecg_inverted: return -(10 * bump(u, 0, 0.012) + 10 * bump(u, period, 0.012) + 1.5 * bump(u, 0.25, 0.05));
        case flat: return 7;
        }
        return 0;
    }
    std::string tsv() const {
        std::string s;
        // Sample count from the length and rate, e.g. 65 s at 100 Hz gives 6500 samples at start +
        // i / fs, the last at 59.99 s.
        const auto n = static_cast<long>(std::lround(seconds * fs));
        char line[96];
        // A fixed seed: the linear congruential step wraps modulo 2^32 in the uint32, so every
        // table built with the same fields is byte for byte the same.
        std::uint32_t seed = 2024;
        for (long i = 0; i < n; ++i) {
            const double t = start + static_cast<double>(i) / fs;
            // Respiration is a 500-amplitude sine at 0.25 Hz of the table's own time t, so a table
            // with another StartTime is still in phase on the scan's axis.
            const double resp = 500 * std::sin(2 * std::numbers::pi * 0.25 * t);
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits of the state, divided by 2^24, lie in [0, 1); minus 0.5 and times
            // noise, the jitter lies in [-noise/2, noise/2) and is added to the cardiac value
            // only.
            const double jitter = noise * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5);
            // Four decimals per value and a trigger column that is always 0.
            std::snprintf(line, sizeof line, "%.4f\t%.4f\t0\n", cardiac(t) + jitter, resp);
            s += line;
        }
        return s;
    }
    std::string json() const {
        std::string cols;
        // Joins the names quoted and separated by ", ", e.g. "cardiac", "respiratory", "trigger".
        for (const auto& c : columns) cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
        char head[128];
        // %g writes 100 and -5 without trailing zeros, giving {"SamplingFrequency": 100,
        // "StartTime": -5, "Columns": [...]}.
        std::snprintf(head, sizeof head, "{\"SamplingFrequency\": %g, \"StartTime\": %g, ", fs, start);
        return head + std::string("\"Columns\": [") + cols + "]}\n";
    }
};

// Writes text gzip-compressed through zlib, asserting that gzwrite takes every byte and that
// gzclose returns Z_OK.
void write_gzip(const std::string& path, const std::string& text) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// A folder holding one recording as p.tsv and p.json; the program runs inside it.
struct Folder {
    TempDir dir;
    // Writes the table and sidecar of b, or of a default Bids, into a fresh temporary folder.
    explicit Folder(const Bids& b = {}) {
        write_file(dir / "p.tsv", b.tsv());
        write_file(dir / "p.json", b.json());
    }
    // Puts the program's path in front as argv[0] and runs it inside the folder, so relative names
    // such as p.tsv resolve there.
    RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), physconv);
        return testing_support::run(args, dir.path().string());
    }
    // The folder's entry names, not recursive, sorted so the list can be compared with
    // inputs_only.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Sorted like files(): a folder equal to this holds only the two inputs.
const std::vector<std::string> inputs_only{"p.json", "p.tsv"};

// Parses a written recording into its sections; a failed split is recorded with its reason and the
// test goes on with whatever sec holds.
fmri::RecordingSections sections_of(const std::string& path) {
    fmri::RecordingSections sec;
    std::string why;
    EXPECT_TRUE(fmri::split_recording(read_file(path), sec, why)) << why;
    return sec;
}

}  // namespace

// Every case runs in the same folder, and each must leave only the inputs, so --version and --help
// write nothing either. The positional arguments are table, sidecar, nframes, TR and output. The
// cases show that --help wins over an unknown option or too few arguments, and that a lowercase
// profile gets past the profile check.
TEST(Physconv, CommandLine) {
    Folder f;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // the start of standard output
        const char* err;  // a part of standard error
    } cases[] = {
        {{"--version"}, 0, "physconv 1.1.0\n", ""},
        {{"--help"}, 0, "Usage: physconv -p A|B [-k ppg|ecg]", ""},
        {{}, 1, "", "Usage: physconv -p A|B"},
        {{"-p", "A", "p.tsv", "p.json", "30", "2"}, 1, "", "Usage: physconv"},
        {{"-p", "A", "p.tsv", "p.json", "30", "2", "o.phys", "x"}, 1, "", "Usage: physconv"},
        {{"p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "physconv: the physio profile is required: -p A or -p B\n"},
        {{"-p", "C", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "physconv: profile 'C' is neither A nor B\n"},
        {{"-p", "a", "-k", "eeg", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "cardiac signal 'eeg' is neither ppg nor ecg"},
        {{"-p", "a", "-x", "1", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "physconv: unknown option -x\n"},
        {{"-p", "a", "--profile", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "unknown option --profile"},
        {{"-p"}, 1, "", "physconv: option -p needs a value\n"},
        {{"-p", "a", "--qc=", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "physconv: option --qc needs a file name\n"},
        {{"--legacy-recording=1", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "",
         "physconv: option --legacy-recording takes no value\n"},
        {{"-x", "--help", "p.tsv"}, 0, "Usage: physconv -p A|B [-k ppg|ecg]", ""},
        {{"-p", "a", "p.tsv", "p.json", "--help"}, 0, "Usage: physconv -p A|B [-k ppg|ecg]", ""},
        {{"--help=x"}, 1, "", "physconv: option --help takes no value\n"},
        {{"-p", "a", "p.tsv", "p.json", "0", "2", "o.phys"}, 1, "", "nframes '0' is not a whole number of 1 or more"},
        {{"-p", "a", "p.tsv", "p.json", "30x", "2", "o.phys"}, 1, "", "nframes '30x'"},
        {{"-p", "a", "p.tsv", "p.json", "30", "-2", "o.phys"}, 1, "", "TR '-2' is not a number of seconds"},
        {{"-p", "a", "p.tsv", "p.json", "30", "nan", "o.phys"}, 1, "", "TR 'nan'"},
        {{"-p", "a", "-c", "ppg", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "",
         "physconv: p.json: no column named 'ppg' (its columns: cardiac, respiratory, trigger)\n"},
        {{"-p", "a", "-r", "resp", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "no column named 'resp'"},
        {{"-p", "a", "q.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "physconv: cannot open q.tsv: No such file or directory\n"},
        {{"-p", "a", "p.tsv", "q.json", "30", "2", "o.phys"}, 1, "", "cannot open q.json"},
        {{"-p", "a", "-R", "p.tsv.gz", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "cannot open p.tsv.gz"},
        {{"-p", "a", "-R", "r.csv", "p.tsv", "p.json", "30", "2", "o.phys"}, 1, "", "r.csv: the name does not end in .tsv"},
    };
    for (const auto& c : cases) {
        std::string line;
        // The arguments joined by spaces name the case in any failure message.
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = f.run(c.args);
        EXPECT_EQ(r.status, c.status);
        // rfind at position 0 is a starts-with test; an empty expected output always passes, as
        // does an empty expected error below.
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A refused command line prints nothing on standard output.
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(f.files(), inputs_only);
    }
}

// Each case gets a fresh folder and the same command, 30 frames of TR 2, so the scan ends at 60 s.
// With seconds 62 the table ends at -5 + 62 = 57 s, 3 s short, more than the 2 s TR allows. With
// fs 0 the table has no rows at all.
TEST(Physconv, RefusesUnusableRecordingsAndWritesNothing) {
    struct Case {
        const char* name;
        Bids bids;
        std::string tsv_edit;  // replaces the table's 2001st line when not empty
        const char* err;
    } cases[] = {
        {"a starting time after the first volume", Bids{.start = 0.5}, "",
         "p.tsv starts 0.500 s after the first volume"},
        {"more than one TR short", Bids{.seconds = 62}, "",
         "p.tsv ends at 57.000 s, before the scan end at 60.000 s: more than one TR (2 s) short"},
        {"no sampling frequency", Bids{.fs = 0}, "", "p.json: SamplingFrequency 0 is not positive"},
        {"a flat cardiac channel", Bids{.kind = Bids::flat}, "", "no heart beats in p.tsv, column cardiac: 0 detected"},
        {"a value that is not a number", Bids{}, "12.5x\t3\t0", "p.tsv, line 2001, column 1: '12.5x' is not a number"},
        {"a line too short", Bids{}, "12.5\t3", "p.tsv, line 2001: 2 value(s), but the sidecar names 3 column(s)"},
        {"a line longer than 64 KiB", Bids{}, std::string(70000, '1') + "\t3\t0",
         "p.tsv, line 2001: longer than 65536 bytes, which no line of the table is\n"},
        {"a start more than a day before the first volume", Bids{.start = -86400.5}, "",
         "p.json: StartTime -86400.5 s is more than a day (86400 s) from the first volume\n"},
        // The beat detector's range; a respiration-only recording is not held to it.
        {"a cardiac rate below 50 Hz", Bids{.fs = 49}, "",
         "p.json: SamplingFrequency 49 Hz is outside the cardiac channel's range, 50 Hz to 5 kHz\n"},
        {"a cardiac rate above 5 kHz", Bids{.fs = 5001, .seconds = 1}, "",
         "p.json: SamplingFrequency 5001 Hz is outside the cardiac channel's range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f(c.bids);
        // Skipping 2000 newlines puts b at the start of the 2001st line, sample index 2000 (15 s
        // on the table's clock); the line's text up to its newline is replaced.
        if (!c.tsv_edit.empty()) {
            std::string t = read_file(f.dir / "p.tsv");
            std::size_t b = 0;
            for (int k = 0; k < 2000; ++k) b = t.find('\n', b) + 1;
            t.replace(b, t.find('\n', b) - b, c.tsv_edit);
            write_file(f.dir / "p.tsv", t);
        }
        const RunResult r = f.run({"-p", "a", "p.tsv", "p.json", "30", "2", "rec.phys"});
        EXPECT_EQ(r.status, 1);
        // Every refusal message begins with the program's name.
        EXPECT_EQ(r.err.rfind("physconv: ", 0), 0u);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(f.files(), inputs_only);
    }

    // A run of n/a longer than a second.
    Folder f;
    // Starting at the 3001st line, the cardiac field of 101 lines in a row becomes n/a: 101
    // samples at 100 Hz is 1.01 s, just over the 1 s that may be filled.
    std::string t = read_file(f.dir / "p.tsv");
    std::size_t b = 0;
    for (int k = 0; k < 3000; ++k) b = t.find('\n', b) + 1;
    for (int k = 0; k < 101; ++k) {
        t.replace(b, t.find('\t', b) - b, "n/a");
        b = t.find('\n', b) + 1;
    }
    write_file(f.dir / "p.tsv", t);
    const RunResult r = f.run({"-p", "a", "p.tsv", "p.json", "30", "2", "rec.phys"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "physconv: p.tsv, column cardiac: 101 n/a values in a row from sample 3001 (1.010 s); "
                     "at most 1 s can be filled\n");
    EXPECT_EQ(f.files(), inputs_only);
}

TEST(Physconv, LegacyRecordingWritesTheToolsRecordingAndReportsIt) {
    // Gaps in both columns and a recording one second short of the scan end.
    Folder f(Bids{.seconds = 64});
    std::string t = read_file(f.dir / "p.tsv");
    std::size_t b = 0;
    for (int line = 0; line < 3500; ++line) {
        if (line >= 1000 && line < 1020) t.replace(b, t.find('\t', b) - b, "n/a");
        if (line >= 3400 && line < 3410) {
            // tab + 1 is where the second field, the respiration, begins.
            const std::size_t tab = t.find('\t', b) + 1;
            t.replace(tab, t.find('\t', tab) - tab, "n/a");
        }
        b = t.find('\n', b) + 1;
    }
    write_file(f.dir / "p.tsv", t);

    const RunResult r = f.run({"-p", "A", "--legacy-recording", "p.tsv", "p.json", "30", "2", "rec.phys"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "read: p.tsv, 6400 samples at 100 Hz, 64.000 s from -5.000 s\n"
              "lead before the scan: 5.000 s\n"
              "gaps filled: 2 (30 samples)\n"
              "extended by 1.000 s to the scan end with its last values: p.tsv\n"
              "beats detected: 77, average rate 72.3 beats/min\n"
              "heart rate: median 72.3, 5-95 %: 71.4-72.3 beats/min\n"
              "implausible intervals: 0 of 70 (0.0 %)\n"
              "untrustworthy: 0 stretch(es), 0.000 s, 0.0 % of the scan\n"
              "respiration flat: 0.0 % of the scan\n"
              "wrote rec.phys: 77 beats and 1625 respiration samples and 6500 cardiac samples\n");
    // The run's only new file is the recording.
    EXPECT_EQ(f.files(), (std::vector<std::string>{"p.json", "p.tsv", "rec.phys"}));

    // What the correction tools read: the stored beats are the ones their detector finds in
    // the waveform, the lead is time0, and the samples are centred 12-bit values.
    const fmri::RecordingSections sec = sections_of(f.dir / "rec.phys");
    ASSERT_TRUE(sec.has_pulse);
    EXPECT_EQ(sec.resp.size(), 1625u);
    ASSERT_EQ(sec.pulse.size(), 6500u);
    // The tools' own detector is run on the stored waveform; the stored triggers are sample
    // indices at 0.01 s, so each must equal a detected time in s from the grid's start.
    const std::vector<float> detected = fmri::detect_pulse_peaks(sec.pulse, fmri::profile_a);
    ASSERT_EQ(detected.size(), sec.triggers.size());
    for (std::size_t k = 0; k < detected.size(); ++k)
        EXPECT_FLOAT_EQ(detected[k], static_cast<float>(sec.triggers[k] * 0.01));
    // Both channels reach exactly 2047 in magnitude and have a median within 1 of zero.
    for (const auto* ch : {&sec.resp, &sec.pulse}) {
        int peak = 0;
        for (int v : *ch) peak = std::max(peak, std::abs(v));
        EXPECT_EQ(peak, 2047);
        std::vector<int> sorted = *ch;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LE(std::abs(sorted[sorted.size() / 2]), 1);
    }
    // Beats after the detector's first window fall on the pulse wave's upstroke of a true
    // beat (the systolic peak is 0.15 s after it).
    const std::vector<double> truth = Bids{}.beats();
    for (float bt : detected) {
        // Detected times count from the grid's start, 5 s before the first volume; beats in the
        // first 0.5 s of the scan are skipped.
        const double t = static_cast<double>(bt) - 5.0;
        if (t < 0.5) continue;
        // Each later beat must lie within 0.06 s of 0.1 s after its nearest true onset.
        const double nearest = *std::min_element(truth.begin(), truth.end(), [&](double x, double y) {
            return std::fabs(x + 0.1 - t) < std::fabs(y + 0.1 - t);
        });
        EXPECT_NEAR(t, nearest + 0.1, 0.06) << t;
    }

    // parse_recording prints its findings on standard output; its time0 of 5.000 is the lead
    // before the scan.
    testing::internal::CaptureStdout();
    const fmri::Recording rec = fmri::parse_recording(read_file(f.dir / "rec.phys"), "rec.phys", 60.0f,
                                                      fmri::profile_a, fmri::phase_physio);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Using PPG waveform\naverage HR = 73 beats/min\ntime0 = 5.000\n");
    EXPECT_EQ(rec.trig, detected);
}

// Profile b, run on the plain table, gives the recording that the compressed and the split inputs
// must reproduce byte for byte.
TEST(Physconv, CompressedTablesAndASecondRecordingGiveTheSameSamples) {
    Folder f;
    ASSERT_EQ(f.run({"-p", "b", "p.tsv", "p.json", "30", "2", "plain.phys"}).status, 0);

    write_gzip(f.dir / "p.tsv.gz", read_file(f.dir / "p.tsv"));
    const RunResult gz = f.run({"-p", "b", "p.tsv.gz", "p.json", "30", "2", "gz.phys"});
    ASSERT_EQ(gz.status, 0) << gz.err;
    EXPECT_EQ(read_file(f.dir / "gz.phys"), read_file(f.dir / "plain.phys"));

    // The respiration alone in a _recording-resp file with its own sidecar and column name.
    Bids resp_only;
    // The respiration moves to a column named resp; the first column is a constant 1, and the
    // third holds x, which is not a number, under a name the run never asks for.
    resp_only.columns = {"trigger", "resp", "unused"};
    std::string rt;
    const std::string t = read_file(f.dir / "p.tsv");
    for (std::size_t b = 0; b < t.size();) {
        // tab1 and tab2 bracket the second field of the line, the respiratory value; eol ends the
        // line.
        const std::size_t tab1 = t.find('\t', b), tab2 = t.find('\t', tab1 + 1), eol = t.find('\n', b);
        rt += "1\t" + t.substr(tab1 + 1, tab2 - tab1 - 1) + "\tx\n";
        b = eol + 1;
    }
    write_gzip(f.dir / "p_recording-resp_physio.tsv.gz", rt);
    write_file(f.dir / "p_recording-resp_physio.json", resp_only.json());
    // The cardiac file may then lack a respiratory column.
    Bids card_only;
    // Here the table's respiratory values sit under the name x, so the respiration can only come
    // from the -R file's resp column, and the recording still matches plain.phys.
    card_only.columns = {"cardiac", "x", "y"};
    write_file(f.dir / "c.json", card_only.json());
    const RunResult two = f.run({"-p", "b", "-R", "p_recording-resp_physio.tsv.gz", "-r", "resp", "p.tsv", "c.json",
                                 "30", "2", "two.phys"});
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(read_file(f.dir / "two.phys"), read_file(f.dir / "plain.phys"));
    EXPECT_NE(two.out.find("cardiac: p.tsv, 6500 samples at 100 Hz, 65.000 s from -5.000 s\n"
                           "respiration: p_recording-resp_physio.tsv.gz, 6500 samples at 100 Hz"),
              std::string::npos)
        << two.out;
}

// Each kind of signal is read with the -k option given, and the case says whether an inversion
// should be reported and whether the beats fall on R peaks.
TEST(Physconv, LegacyRecordingTurnsAnInvertedEcgRightSideUp) {
    struct Case {
        Bids::Kind kind;
        const char* option;
        bool inverted, beats_on_r;
    } cases[] = {
        {Bids::ecg, "ecg", false, true},
        {Bids::ecg_inverted, "ecg", true, true},
        {Bids::ecg_inverted, "ppg", false, false},
    };
    for (const auto& c : cases) {
        // The enumerator streams as its number.
        SCOPED_TRACE(testing::Message() << c.kind << " -k " << c.option);
        Bids bids{.kind = c.kind};
        Folder f(bids);
        const RunResult r =
            f.run({"-p", "a", "-k", c.option, "--legacy-recording", "p.tsv", "p.json", "30", "2", "rec.phys"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("cardiac signal inverted: its R peaks pointed down\n") != std::string::npos, c.inverted);
        const fmri::RecordingSections sec = sections_of(f.dir / "rec.phys");
        // After the detector's first window (5 s, the lead here): on the R wave's upstroke,
        // at most 0.03 s before a true R peak, one per beat.
        std::vector<double> truth;
        // The true R peaks lie at the onsets, where the R bump is centred; only those more than
        // 0.03 s into the scan are kept.
        for (double rt : bids.beats())
            if (rt > 0.03) truth.push_back(rt);
        std::size_t on_r = 0, after_window = 0;
        for (int s : sec.triggers) {
            // Triggers within the detector's first window, nppgwin samples, are not checked.
            if (s < fmri::profile_a.nppgwin) continue;
            ++after_window;
            // Trigger index times 0.01 s minus the 5 s lead gives scan time; a trigger counts as
            // on an R wave if it lies at most 0.03 s before a true peak, or on it.
            const double t = s * 0.01 - 5.0;
            for (double rt : truth) on_r += t >= rt - 0.03 && t <= rt;
        }
        // Right side up, every checked trigger is on an R wave and there is one per true peak;
        // read as a pulse wave, an upside-down ECG gets fewer than half right.
        if (c.beats_on_r) {
            EXPECT_EQ(on_r, after_window);
            EXPECT_EQ(after_window, truth.size());
        } else {
            EXPECT_LT(on_r, truth.size() / 2);  // upside down, the R waves go unseen
        }
    }
}

TEST(Physconv, WarnsOfAnImplausibleHeartRate) {
    struct Case {
        double bpm;
        bool warned;
    } cases[] = {{72, false}, {25, true}};
    for (const auto& c : cases) {
        Folder f(Bids{.bpm = c.bpm});
        // Below 30 beats/min no detector of today's finds a heart; the legacy one still does.
        const RunResult r = f.run({"-p", "a", "--legacy-recording", "p.tsv", "p.json", "30", "2", "rec.phys"});
        EXPECT_EQ(r.status, 0);
        if (c.warned) {
            // At 25 beats/min the warning must give a rate in the twenties.
            EXPECT_EQ(r.err.rfind("physconv: warning: the average heart rate, 2", 0), 0u) << r.err;
            // The suffix, 30 characters with its newline, must end standard error; the recording
            // is still written and the status is 0.
            EXPECT_EQ(r.err.find(" beats/min, is outside 30-180\n"), r.err.size() - 30) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_TRUE(testing_support::file_exists(f.dir / "rec.phys"));
    }
}

namespace {

nlohmann::json read_json(const std::string& path) { return nlohmann::json::parse(read_file(path)); }

// Where each stored beat lies, in s from the first volume.
std::vector<double> beat_times(const fmri::RecordingSections& sec, const fmri::Profile& p, double lead) {
    std::vector<double> t;
    for (int s : sec.triggers) t.push_back(s * p.Tcard - lead);
    return t;
}

}  // namespace

// Each case uses 15 frames of TR 2 and writes to an absolute path in a fresh temporary folder, so
// no working directory is given.
TEST(Physconv, LegacyRecordingGivesTheEarlierBytes) {
    // Inputs and the recordings the converter wrote from them before it detected beats at
    // the recording's own rate.
    const std::string data = PHYSCONV_DATA_DIR "/legacy/";
    struct Case {
        const char* expected;
        std::vector<std::string> args;
    } cases[] = {
        {"ppg_A.phys", {"-p", "A", data + "ppg_physio.tsv.gz", data + "ppg_physio.json", "15", "2"}},
        {"ecg_B.phys", {"-p", "B", "-k", "ecg", data + "ecg_physio.tsv.gz", data + "ecg_physio.json", "15", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        TempDir d;
        std::vector<std::string> args{physconv, "--legacy-recording"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(d / "rec.phys");
        const RunResult r = testing_support::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The new output must equal the stored reference byte for byte.
        EXPECT_TRUE(read_file(d / "rec.phys") == read_file(data + c.expected));
    }
}

TEST(Physconv, WritesTheBeatsForTheToolsToUseAsTheyStand) {
    struct Case {
        const char* name;
        Bids::Kind kind;
        const char* option;
        fmri::Profile profile;
        double fiducial;  // s after the beat's start: the systolic peak, or the R peak
        double tolerance;
    } cases[] = {
        {"pulse, profile A", Bids::ppg, "ppg", fmri::profile_a, 0.15, 0.05},
        {"ECG, profile B", Bids::ecg, "ecg", fmri::profile_b, 0, 0.02},
        {"inverted ECG, profile A", Bids::ecg_inverted, "ecg", fmri::profile_a, 0, 0.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The jitter is 2 % of the peak for the pulse wave (20 of 1000) and for the ECG (0.2 of
        // 10).
        const Bids bids{.kind = c.kind, .noise = c.kind == Bids::ppg ? 20 : 0.2};
        Folder f(bids);
        // The profile's name is one character; the string holds just it.
        const std::string prof(1, c.profile.name);
        // Both forms of a valued long option are used: the value as the next argument, and after
        // =.
        const RunResult r = f.run({"-p", prof, "-k", c.option, "--qc", "q.json", "--waveform=w.txt", "p.tsv",
                                   "p.json", "30", "2", "rec.phys"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find("cardiac signal inverted") != std::string::npos, c.kind == Bids::ecg_inverted);
        // The beats need no clean-up by either tool.
        EXPECT_NE(r.out.find("clean-up: physregr inserts 0 and drops 0, phasecorr inserts 0 and drops 0\n"),
                  std::string::npos)
            << r.out;

        // No waveform section: the tools take the beats, each within the tolerance of its
        // true fiducial point (plus the grid's rounding), every true one found once.
        const fmri::RecordingSections sec = sections_of(f.dir / "rec.phys");
        EXPECT_FALSE(sec.has_pulse);
        const double lead = 5.0, half_sample = c.profile.Tcard / 2;
        std::vector<double> truth;
        for (double b : bids.beats())
            if (b + c.fiducial >= -lead + 0.5 && b + c.fiducial < 60 - 0.5) truth.push_back(b + c.fiducial);
        std::size_t matched = 0;
        for (double t : beat_times(sec, c.profile, lead)) {
            if (t < -lead + 0.5 || t >= 60 - 0.5) continue;
            const double nearest = *std::min_element(truth.begin(), truth.end(), [&](double x, double y) {
                return std::fabs(x - t) < std::fabs(y - t);
            });
            // Each stored beat lies within the tolerance plus half a grid sample of its nearest
            // true point; with the count equal, the number of stored beats equals the number of
            // true points.
            EXPECT_NEAR(t, nearest, c.tolerance + half_sample);
            ++matched;
        }
        EXPECT_EQ(matched, truth.size());

        // Both tools read the recording as beats, not as a waveform, and report an average rate in
        // the seventies.
        for (const fmri::ToolPhysio& tool : {fmri::regression_physio, fmri::phase_physio}) {
            testing::internal::CaptureStdout();
            const fmri::Recording rec =
                fmri::parse_recording(read_file(f.dir / "rec.phys"), "rec.phys", 60.0f, c.profile, tool);
            const std::string said = testing::internal::GetCapturedStdout();
            EXPECT_EQ(said.rfind("Using PPG Trigs\naverage HR = 7", 0), 0u) << said;
            EXPECT_EQ(rec.trig, rec.strig);  // nothing for the clean-up to do
        }

        // The waveform on the grid is the one the legacy recording carries.
        ASSERT_EQ(f.run({"-p", prof, "-k", c.option, "--legacy-recording", "p.tsv", "p.json", "30", "2", "old.phys"})
                      .status,
                  0);
        const fmri::RecordingSections old = sections_of(f.dir / "old.phys");
        std::vector<int> wave;
        {
            std::istringstream in(read_file(f.dir / "w.txt"));
            // w.txt holds whitespace-separated integers, one per grid sample.
            for (int v; in >> v;) wave.push_back(v);
        }
        EXPECT_EQ(wave, old.pulse);

        // The quality figures agree with the recording and the true rate of 72, with nothing
        // implausible, untrustworthy, cleaned up or flat.
        const nlohmann::json q = read_json(f.dir / "q.json");
        EXPECT_EQ(q["BeatsDetected"], sec.triggers.size());
        EXPECT_NEAR(q["HeartRateMedian"].get<double>(), bids.bpm, 1.0);
        EXPECT_NEAR(q["HeartRateP05"].get<double>(), bids.bpm, 2.0);
        EXPECT_NEAR(q["HeartRateP95"].get<double>(), bids.bpm, 2.0);
        EXPECT_EQ(q["ImplausibleIntervalsShare"], 0.0);
        EXPECT_EQ(q["UntrustworthyShare"], 0.0);
        EXPECT_EQ(q["Untrustworthy"].size(), 0u);
        EXPECT_EQ(q["CleanupInserted"], (nlohmann::json{{"physregr", 0}, {"phasecorr", 0}}));
        EXPECT_EQ(q["CleanupDropped"], (nlohmann::json{{"physregr", 0}, {"phasecorr", 0}}));
        EXPECT_EQ(q["RespirationFlatShare"], 0.0);
        EXPECT_EQ(q["Inverted"], c.kind == Bids::ecg_inverted);
    }
}

TEST(Physconv, ReportsWhatEachToolsCleanUpWouldChange) {
    // The sensor off for 8 s from 20 s on: no beat there, and no guess either; both tools'
    // clean-up then fills the gap with beats one mean interval apart.
    Folder f(Bids{.kind = Bids::ecg, .noise = 0.2});
    std::string t = read_file(f.dir / "p.tsv");
    std::size_t b = 0;
    for (int line = 0; line < 3300; ++line) {
        if (line >= 2500) t.replace(b, t.find('\t', b) - b, "0.0000");
        b = t.find('\n', b) + 1;
    }
    write_file(f.dir / "p.tsv", t);
    const RunResult r = f.run({"-p", "a", "-k", "ecg", "--qc", "q.json", "p.tsv", "p.json", "30", "2", "rec.phys"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json q = read_json(f.dir / "q.json");

    const fmri::RecordingSections sec = sections_of(f.dir / "rec.phys");
    // No stored beat may fall inside the silent stretch, a tenth of a second in from each end.
    for (double bt : beat_times(sec, fmri::profile_a, 5.0)) EXPECT_FALSE(bt > 20.1 && bt < 27.9) << bt;
    ASSERT_EQ(q["Untrustworthy"].size(), 1u) << q.dump();
    // The stretch's Start is on the grid's axis, so 5 s is taken off; its share is its length over
    // the 60 s scan.
    const double from = q["Untrustworthy"][0]["Start"].get<double>() - 5.0,
                 length = q["Untrustworthy"][0]["Length"].get<double>();
    EXPECT_NEAR(from, 20, 1.0);
    EXPECT_NEAR(from + length, 28, 1.0);
    EXPECT_NEAR(q["UntrustworthyShare"].get<double>(), length / 60, 1e-9);

    // About nine beats go missing: 8 s at 72 beats/min.
    const long long regr_in = q["CleanupInserted"]["physregr"], phase_in = q["CleanupInserted"]["phasecorr"];
    EXPECT_GE(regr_in, 8);
    EXPECT_LE(regr_in, 10);
    EXPECT_GE(phase_in, 8);
    EXPECT_LE(phase_in, 10);
    // The report line is built from the quality figures; dump writes the drop counts as JSON
    // numbers.
    const std::string line = "clean-up: physregr inserts " + std::to_string(regr_in) + " and drops " +
                             q["CleanupDropped"]["physregr"].dump() + ", phasecorr inserts " +
                             std::to_string(phase_in) + " and drops " + q["CleanupDropped"]["phasecorr"].dump() + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("untrustworthy stretch: from "), std::string::npos) << r.out;
}

// At 50 Hz, the cardiac range's lowest rate, the table runs from -5 s to 4200 s, the end of 2100
// frames of TR 2; 4200 s at 150 beats/min gives 10500 beats in the scan.
TEST(Physconv, RefusesMoreBeatsThanTheToolsTake) {
    // 150 beats/min for 70 minutes: 10500 beats.
    Folder f(Bids{.fs = 50, .seconds = 4205, .bpm = 150, .kind = Bids::ecg, .noise = 0.2});
    const RunResult r = f.run({"-p", "a", "-k", "ecg", "p.tsv", "p.json", "2100", "2", "rec.phys"});
    EXPECT_EQ(r.status, 1);
    // The count is given starting with 10, and it must exceed the tools' limit of 10000; nothing
    // is written.
    EXPECT_NE(r.err.find("physconv: p.tsv holds 10"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("beats after physregr's clean-up, more than the correction tools take (10000)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(f.files(), inputs_only);
}

TEST(Physconv, ASecondRecordingSetsItsOwnStartAndEnd) {
    // The cardiac recording from -5 s; the respiration one from a later start, or ending
    // early: the grid starts with the later of the two, and an early end is extended by at
    // most one TR, as the report says, or refused.
    struct Case {
        const char* name;
        double resp_start, resp_seconds;
        const char* said;  // a report line, or the refusal
        bool refused;
    } cases[] = {
        {"starting later", -3.2, 63.2, "lead before the scan: 3.200 s\n", false},
        {"starting earlier", -8, 68, "lead before the scan: 5.000 s\n", false},
        {"ending 1.5 s early", -5, 63.5, "extended by 1.500 s to the scan end with its last values: r.tsv\n", false},
        {"ending 2.5 s early", -5, 62.5, "r.tsv ends at 57.500 s, before the scan end at 60.000 s: more than one TR", true},
        {"starting after the first volume", 0.5, 60, "r.tsv starts 0.500 s after the first volume", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cardiac table comes from p.tsv, the respiration from r.tsv's respiratory column.
        Folder f(Bids{.noise = 20});
        Bids resp{.start = c.resp_start, .seconds = c.resp_seconds};
        resp.columns = {"x", "respiratory", "y"};
        write_file(f.dir / "r.tsv", resp.tsv());
        write_file(f.dir / "r.json", resp.json());
        const RunResult r = f.run({"-p", "a", "-R", "r.tsv", "p.tsv", "p.json", "30", "2", "rec.phys"});
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_FALSE(testing_support::file_exists(f.dir / "rec.phys"));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        // The respiration samples span the lead and the scan, on the grid of 0.04 s.
        const double lead = std::min(5.0, -c.resp_start);
        const fmri::RecordingSections sec = sections_of(f.dir / "rec.phys");
        EXPECT_EQ(sec.resp.size(), static_cast<std::size_t>(std::lround((60 + lead) / 0.04)));
        // Breathing at 0.25 Hz from the respiration file's own clock: the first sample is
        // the sine at the grid's start, -lead s.
        const double peak = *std::max_element(sec.resp.begin(), sec.resp.end());
        // Sample 200 lies 8 s into the grid. With a 5 s lead that is 3 s into the scan, where
        // sin(1.5 pi) = -1; with 3.2 s it is 4.8 s, where the sine is about 0.951.
        EXPECT_NEAR(sec.resp[200] / peak, std::sin(2 * std::numbers::pi * 0.25 * (-lead + 200 * 0.04)), 0.02);
    }
}

TEST(Physconv, TheCardiacRateRangeHoldsItsEndsAndARespirationFileItsOwn) {
    // Both ends of the cardiac range, 50 Hz and 5 kHz, are accepted.
    for (double fs : {50.0, 5000.0}) {
        SCOPED_TRACE(fs);
        Folder f(Bids{.fs = fs});
        const RunResult r = f.run({"-p", "a", "p.tsv", "p.json", "30", "2", "rec.phys"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    Folder f(Bids{.noise = 20});
    // A 10 Hz respiration file, below the cardiac range, is accepted: 65 s gives 650 samples.
    Bids resp{.fs = 10};
    resp.columns = {"x", "respiratory", "y"};
    write_file(f.dir / "r.tsv", resp.tsv());
    write_file(f.dir / "r.json", resp.json());
    const RunResult r = f.run({"-p", "a", "-R", "r.tsv", "p.tsv", "p.json", "30", "2", "rec.phys"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("respiration: r.tsv, 650 samples at 10 Hz"), std::string::npos) << r.out;
}

// Each name in a folder with what it is, links not followed.
std::map<std::string, std::filesystem::file_type> kinds(const TempDir& dir) {
    std::map<std::string, std::filesystem::file_type> k;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        k[e.path().filename()] = std::filesystem::symlink_status(e.path()).type();
    return k;
}

// No output may replace an input, another output, or anything but a regular file: each is
// refused before a byte is read or written, and every name is left as it was.
TEST(Physconv, RefusesOutputsOverInputsOtherOutputsAndSpecialFiles) {
    using Make = void (*)(const TempDir&);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* err;
        Make make = nullptr;  // what the folder holds besides the recording
    } cases[] = {
        {"the recording over its table", {"p.tsv", "p.json", "30", "2", "p.tsv"},
         "refusing to write p.tsv: it is the input p.tsv"},
        {"the recording over its sidecar, spelled otherwise", {"p.tsv", "p.json", "30", "2", "./sub/../p.json"},
         "refusing to write ./sub/../p.json: it is the input p.json",
         [](const TempDir& d) { std::filesystem::create_directory(d / "sub"); }},
        {"the quality figures over the sidecar", {"--qc", "p.json", "p.tsv", "p.json", "30", "2", "o.phys"},
         "refusing to write p.json: it is the input p.json"},
        {"the waveform over the table through a link", {"--waveform", "w.txt", "p.tsv", "p.json", "30", "2", "o.phys"},
         "refusing to write w.txt: it is the input p.tsv",
         [](const TempDir& d) { std::filesystem::create_symlink("p.tsv", d / "w.txt"); }},
        {"the recording over the second recording", {"-R", "r.tsv", "p.tsv", "p.json", "30", "2", "r.tsv"},
         "refusing to write r.tsv: it is the input r.tsv",
         [](const TempDir& d) { std::filesystem::copy_file(d / "p.tsv", d / "r.tsv"); }},
        {"the recording over the second recording's sidecar", {"-R", "r.tsv", "p.tsv", "p.json", "30", "2", "r.json"},
         "refusing to write r.json: it is the input r.json",
         [](const TempDir& d) {
             std::filesystem::copy_file(d / "p.tsv", d / "r.tsv");
             std::filesystem::copy_file(d / "p.json", d / "r.json");
         }},
        {"the quality figures over the recording", {"--qc", "./o.phys", "p.tsv", "p.json", "30", "2", "o.phys"},
         "refusing to write ./o.phys: it is also the output o.phys"},
        {"the waveform over the quality figures", {"--qc", "q", "--waveform", "q", "p.tsv", "p.json", "30", "2", "o"},
         "refusing to write q: it is also the output q"},
        {"a FIFO", {"p.tsv", "p.json", "30", "2", "fifo"}, "refusing to write fifo: it exists and is a FIFO",
         [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0); }},
        {"a link to a file that is no input", {"--qc", "l", "p.tsv", "p.json", "30", "2", "o.phys"},
         "refusing to write l: it exists and is a symbolic link",
         [](const TempDir& d) {
             write_file(d / "other", "kept");
             std::filesystem::create_symlink("other", d / "l");
         }},
        {"a dangling link", {"p.tsv", "p.json", "30", "2", "l"}, "refusing to write l: it exists and is a symbolic link",
         [](const TempDir& d) { std::filesystem::create_symlink("nowhere", d / "l"); }},
        {"a folder", {"--waveform", "sub", "p.tsv", "p.json", "30", "2", "o.phys"},
         "refusing to write sub: it exists and is a folder",
         [](const TempDir& d) { std::filesystem::create_directory(d / "sub"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        // The folder's names and kinds and both inputs' contents are taken before the run and must
        // match after it; standard error holds exactly one line.
        if (c.make) c.make(f.dir);
        const auto before = kinds(f.dir);
        const std::string tsv = read_file(f.dir / "p.tsv"), json = read_file(f.dir / "p.json");
        // Every case runs with profile a in front of its arguments.
        std::vector<std::string> args{"-p", "a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = f.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("physconv: ") + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(kinds(f.dir), before);
        EXPECT_EQ(read_file(f.dir / "p.tsv"), tsv);
        EXPECT_EQ(read_file(f.dir / "p.json"), json);
    }
    // A device as root would be replaced by a regular file too; mknod needs the privilege.
    Folder f;
    // The case runs only where mknod succeeds; elsewhere it is skipped without a failure.
    if (::mknod((f.dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        const RunResult r = f.run({"-p", "a", "p.tsv", "p.json", "30", "2", "null"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "physconv: refusing to write null: it exists and is a character device\n");
        // The device is still a character device afterwards.
        EXPECT_TRUE(std::filesystem::is_character_file(f.dir / "null"));
    }
}

// Every file goes through the FileSystem the run is given. A refused read or a failed
// write ends the run with the system's message, and no output appears under its name:
// not even the quality figures written in full before the recording failed, nor any
// temporary file.
TEST(Physconv, FailedReadsAndWritesLeaveNothing) {
    using testing_support::FaultFiles;
    // Each case injects one fault into FaultFiles; the expected messages write the folder's path
    // as DIR.
    struct Case {
        const char* name;
        void (*fault)(FaultFiles&, const TempDir&);
        const char* err;
    } cases[] = {
        {"a refused read of the table", [](FaultFiles& f, const TempDir& d) { f.deny_reads(d / "p.tsv"); },
         "cannot open DIR/p.tsv: Permission denied\n"},
        {"a full disk under the quality figures", [](FaultFiles& f, const TempDir& d) { f.full_disk(d / "qc", 100); },
         "cannot write DIR/qc/rec.qc.json: No space left on device\n"},
        {"a full disk under the recording, written last",
         [](FaultFiles& f, const TempDir& d) { f.full_disk(d / "out", 0); },
         "cannot write DIR/out/rec.phys: No space left on device\n"},
        {"a failed close of the recording", [](FaultFiles& f, const TempDir& d) { f.failed_close(d / "out", EIO); },
         "cannot close DIR/out/rec.phys: Input/output error\n"},
        {"a failed sync of the quality figures", [](FaultFiles& f, const TempDir& d) { f.failed_sync(d / "qc", EIO); },
         "cannot sync DIR/qc/rec.qc.json: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        // Separate folders for the quality figures and the recording let a fault hit one output
        // alone.
        std::filesystem::create_directory(f.dir / "qc");
        std::filesystem::create_directory(f.dir / "out");
        FaultFiles faults;
        c.fault(faults, f.dir);
        // The parameters are set directly as the command line would: the table, sidecar, 30 frames
        // of TR 2 and both outputs.
        fmri::physconv::Params p;
        p.tsv = f.dir / "p.tsv";
        p.json = f.dir / "p.json";
        p.nframes = 30;
        p.TR = 2;
        p.qc = f.dir / "qc/rec.qc.json";
        p.out = f.dir / "out/rec.phys";
        const RunResult r = testing_support::run_in_process(
            [&] {
                // The in-process result would be 0 only if run returned; each case expects status
                // 1, the system's message and empty standard output.
                fmri::physconv::run(faults, p);
                return 0;
            },
            f.dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // Only the inputs and the two folders remain, and both folders are empty: no partial
        // output and no temporary file.
        EXPECT_EQ(f.files(), (std::vector<std::string>{"out", "p.json", "p.tsv", "qc"}));
        EXPECT_TRUE(std::filesystem::is_empty(f.dir / "qc"));
        EXPECT_TRUE(std::filesystem::is_empty(f.dir / "out"));
    }
}
