/*
 * Carries out the conversion's separate steps. Sidecar JSON is checked field by field before any
 * value is used, and text is read under a size limit. Gaps are filled and channels resampled by
 * feeding a whole vector at once to the streaming GapFiller and Resampler. Values are then scaled
 * to integer samples, and the output grid is laid back from the scan end. Output texts go through
 * temporary files that are renamed only after all are written.
 */
#include "physconv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "files.h"
#include "fsys.h"
#include "run.h"
#include "stream.h"

namespace fmri::physconv {

namespace {

// Every required sidecar number comes through here: a missing field, a non-number such as a
// string, and an infinite or NaN value are each refused, so callers only need to check ranges.
double json_number(const nlohmann::json& j, const char* key, const std::string& name) {
    const auto it = j.find(key);
    if (it == j.end()) refuse("%s: the field %s is missing\n", name.c_str(), key);
    if (!it->is_number())
        refuse("%s: the field %s is not a number: %s\n", name.c_str(), key, it->dump().c_str());
    const double v = it->get<double>();
    if (!std::isfinite(v)) refuse("%s: the field %s is not a finite number\n", name.c_str(), key);
    return v;
}

// How deep arrays and objects nest, strings skipped: printing a value nested many
// thousand deep (in a message) would recurse as deep.
int nesting_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string and brackets inside strings never count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

// ---- Inputs ----

Sidecar parse_sidecar(std::string_view text, const std::string& name) {
    // Checked before parsing, so neither the parser nor a message that dumps a value recurses
    // deeper than max_sidecar_depth.
    if (nesting_depth(text) > max_sidecar_depth)
        refuse("%s: nested more than %d deep, which no sidecar is\n", name.c_str(), max_sidecar_depth);
    // With no callback and exceptions off, invalid text yields a discarded value instead of
    // throwing.
    const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) refuse("%s: not valid JSON\n", name.c_str());
    if (!j.is_object()) refuse("%s: not a JSON object\n", name.c_str());
    Sidecar s;
    s.fs = json_number(j, "SamplingFrequency", name);
    if (!(s.fs > 0)) refuse("%s: SamplingFrequency %g is not positive\n", name.c_str(), s.fs);
    s.start = json_number(j, "StartTime", name);
    if (std::fabs(s.start) > max_start_seconds)
        refuse("%s: StartTime %g s is more than a day (%g s) from the first volume\n", name.c_str(), s.start,
               max_start_seconds);
    const auto cols = j.find("Columns");
    if (cols == j.end()) refuse("%s: the field Columns is missing\n", name.c_str());
    if (!cols->is_array() || cols->empty()) refuse("%s: Columns is not a list of column names\n", name.c_str());
    for (const auto& c : *cols) {
        if (!c.is_string()) refuse("%s: Columns is not a list of column names\n", name.c_str());
        s.columns.push_back(c.get<std::string>());
    }
    return s;
}

void check_cardiac_rate(const Sidecar& s, const std::string& name) {
    // The bounds are inclusive, 50 Hz to 5000 Hz; the message shows the upper one in kHz, dividing
    // by 1000.
    if (!(s.fs >= min_cardiac_rate && s.fs <= max_cardiac_rate))
        refuse("%s: SamplingFrequency %g Hz is outside the cardiac channel's range, %g Hz to %g kHz\n", name.c_str(),
               s.fs, min_cardiac_rate, max_cardiac_rate / 1000);
}

std::string sidecar_path_for(const std::string& tsv) {
    for (std::string_view tail : {".tsv.gz", ".tsv"})
        if (tsv.ends_with(tail)) return tsv.substr(0, tsv.size() - tail.size()) + ".json";
    refuse("%s: the name does not end in .tsv or .tsv.gz, so its sidecar cannot be found\n", tsv.c_str());
}

std::size_t column_index(const Sidecar& s, const std::string& name, const std::string& sidecar_name) {
    const auto it = std::find(s.columns.begin(), s.columns.end(), name);
    if (it != s.columns.end()) return static_cast<std::size_t>(it - s.columns.begin());
    std::string known;
    for (const auto& c : s.columns) known += (known.empty() ? "" : ", ") + c;
    refuse("%s: no column named '%s' (its columns: %s)\n", sidecar_name.c_str(), name.c_str(),
                         known.c_str());
}

std::string read_maybe_gzip(FileSystem& fs, const std::string& path, std::size_t max_bytes) {
    ByteSource in(fs, path);
    std::string text;
    char buf[1 << 16];
    while (const std::size_t got = in.read(buf, sizeof buf)) {
        // Compared as got > max_bytes - text.size() rather than by adding, which cannot wrap
        // because text never exceeds max_bytes; with max_bytes 100 and 90 bytes held, a read of 11
        // bytes is refused.
        if (got > max_bytes - text.size())
            refuse("cannot read %s: larger than %zu bytes\n", path.c_str(), max_bytes);
        text.append(buf, got);
    }
    return text;
}

std::vector<std::vector<double>> parse_tsv(std::string_view text, std::size_t ncolumns,
                                           const std::vector<std::size_t>& wanted, const std::string& name) {
    std::vector<std::vector<double>> out(wanted.size());
    // The callback receives each line's wanted values in the order of wanted and appends each to
    // its own column vector.
    TableReader table(ncolumns, wanted, name, [&](const double* v) {
        for (std::size_t w = 0; w < out.size(); ++w) out[w].push_back(v[w]);
    });
    table.feed(text);
    table.finish();
    return out;
}

GapReport fill_gaps(std::vector<double>& x, double fs, const std::string& what) {
    GapFiller filler(fs, what);
    std::vector<double> out;
    out.reserve(x.size());
    // GapFiller can hold samples back until a run ends, so finish must follow the last push to
    // flush them before x is replaced.
    for (double v : x) filler.push(v, out);
    filler.finish(out);
    x = std::move(out);
    return {filler.runs(), filler.filled()};
}

// ---- Resampling ----

std::vector<double> resample(const std::vector<double>& x, double fs, double start, double t0, double dt,
                             std::size_t n) {
    Resampler r(fs, start, t0, dt, n);
    r.push(x.data(), x.size());
    return r.finish();
}

// ---- Samples ----

double median(std::vector<double> x) {
    if (x.empty()) return 0;
    const std::size_t mid = x.size() / 2;
    // nth_element puts the upper middle value at mid with only smaller-or-equal values before it;
    // for an even count the lower middle is the largest of those, so {4, 1, 3, 2} gives upper 3,
    // lower 2 and median 2.5.
    std::nth_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(mid), x.end());
    const double upper = x[mid];
    if (x.size() % 2) return upper;
    const double lower = *std::max_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(mid));
    // Halving the difference rather than the sum keeps two large values of the same sign from
    // overflowing.
    return lower + (upper - lower) / 2;
}

double skewness(const std::vector<double>& x) {
    if (x.empty()) return 0;
    double mean = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double m2 = 0, m3 = 0;
    for (double v : x) {
        const double d = v - mean;
        m2 += d * d;
        m3 += d * d * d;
    }
    m2 /= static_cast<double>(x.size());
    m3 /= static_cast<double>(x.size());
    // Population moments (divided by n); a constant channel has m2 of 0 and gets skewness 0
    // instead of a division by zero.
    return m2 > 0 ? m3 / std::pow(m2, 1.5) : 0.0;
}

std::vector<int> to_samples(const std::vector<double>& x) {
    const double med = median(x);
    double peak = 0, largest = 0;
    for (double v : x) {
        peak = std::max(peak, std::fabs(v - med));
        largest = std::max(largest, std::fabs(v));
    }
    std::vector<int> out(x.size(), 0);
    // A flat channel comes out of the resampler with rounding in its last bits, which must
    // not be blown up into a full-scale signal.
    if (!(peak > 1e-9 * largest)) return out;
    // Example: {1, 2, 3, 5} has median 2.5 and peak 2.5, so scale is 818.8; 5 maps to 2047 and 1
    // to -1228.
    const double scale = 2047.0 / peak;
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<int>(std::clamp(std::round((x[i] - med) * scale), -2047.0, 2047.0));
    return out;
}

// ---- Timing ----

double scan_end(int nframes, float TR) { return static_cast<double>(TR * static_cast<float>(nframes)); }

Grid make_grid(double E, double start, const fmri::Profile& p) {
    Grid g;
    // Decimal times are rarely exact in binary: a span of exactly k samples may come out a
    // hair below k, which must not cost a sample.
    g.nresp = static_cast<std::int64_t>(std::floor((E - start) / p.Tresp + 1e-6));
    // The tools refuse a negative time0, formed exactly so; a lead under one sample can leave
    // the first sample just after the first volume, and then one more (before the recording,
    // holding its first values) is taken.
    if (static_cast<double>(g.nresp) * p.Tresp - E < 0) g.nresp += 1;
    // Example with Tresp 0.02 s: E 300 and start -10 give nresp 15500 and origin -10; when nresp *
    // Tresp falls short of E through rounding, the extra sample puts origin at or below zero.
    g.origin = E - static_cast<double>(g.nresp) * p.Tresp;
    // The cardiac count is the respiration count times the rounded ratio of the two periods, so
    // both grids span the same time; Tresp 0.02 and Tcard 0.01 give twice as many cardiac samples.
    g.ncard = g.nresp * std::llround(p.Tresp / p.Tcard);
    return g;
}

void check_start(const std::string& name, double start) {
    if (start > 0)
        refuse("%s starts %.3f s after the first volume; the recording must begin before the scan\n",
                             name.c_str(), start);
}

double check_coverage(const Channel& c, double E, double TR) {
    check_start(c.name, c.start);
    const double end = c.end();
    // Example with TR 2: E 300 and an end at 299 return a shortfall of 1 s; an end at 297.5 is
    // more than one TR short and is refused.
    if (end >= E) return 0;
    if (E - end > TR)
        refuse("%s ends at %.3f s, before the scan end at %.3f s: more than one TR (%g s) short\n",
                             c.name.c_str(), end, E, TR);
    return E - end;
}

// ---- Output ----

namespace {

void put_line(std::string& text, long long v) {
    char buf[32];
    // The last byte of buf stays free for the newline; a long long takes at most 20 characters,
    // well under the 31 allowed.
    const auto [p, ec] = std::to_chars(buf, buf + sizeof buf - 1, v);
    *p = '\n';
    text.append(buf, static_cast<std::size_t>(p + 1 - buf));
}

}  // namespace

std::string format_recording(const std::vector<std::int64_t>& beats, const std::vector<int>& resp,
                             const std::vector<int>* cardiac) {
    std::string text;
    text.reserve((beats.size() + resp.size() + (cardiac ? cardiac->size() : 0) + 2) * 6);
    for (auto b : beats) put_line(text, b);
    // -9999 is written even when beats is empty, so the respiration section always follows it.
    put_line(text, -9999);
    for (int v : resp) put_line(text, v);
    if (cardiac) {
        put_line(text, -8888);
        for (int v : *cardiac) put_line(text, v);
    }
    return text;
}

std::string format_waveform(const std::vector<int>& cardiac) {
    std::string text;
    text.reserve(cardiac.size() * 6);
    for (int v : cardiac) put_line(text, v);
    return text;
}

void write_outputs(FileSystem& fs, const std::vector<OutputText>& files) {
    std::vector<std::unique_ptr<AtomicFile>> temps;
    for (const OutputText& f : files) {
        std::string error;
        // Each temporary is created, written and finished before the next file is touched, and
        // none is committed until all have finished.
        temps.push_back(AtomicFile::create(fs, f.path, error));
        if (!temps.back()) refuse("%s\n", error.c_str());
        if (!temps.back()->write(f.text.data(), f.text.size()) || !temps.back()->finish())
            refuse("%s\n", temps.back()->error().c_str());
    }
    for (const auto& t : temps)
        if (!t->commit()) refuse("%s\n", t->error().c_str());
}

}  // namespace fmri::physconv
