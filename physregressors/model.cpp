// The model's series, from the correction tools' own code (common/regressors.h).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "files.h"
#include "physregressors.h"
#include "refusals.h"
#include "regressors.h"
#include "run.h"

namespace fmri::physregressors {

namespace {

// physregr's default averaging window for RV and HR.
constexpr float averaging_window = 6.0f;

// A beat interval this much longer than the scan's median holds a missed beat (or none at
// all): the cardiac phase there is a guess.
constexpr double long_interval = 1.5;

// A recording of hours at the fastest profile takes a few hundred MiB of text at most.
constexpr std::size_t max_recording_bytes = std::size_t{1} << 30;

// One slice, at index 0, sampled at fraction frac of every frame's TR, so each series built on it
// has exactly one value per frame.
SliceTiming one_time(const Params& p, float frac) { return SliceTiming{1, p.TR, {0}, {frac}}; }

// Every slice in sequential order, each at its own fraction of TR, from the times file or from
// position / nslc.
SliceTiming all_slices(const Params& p, const std::vector<float>& fractions) {
    return SliceTiming{p.nslc, p.TR, make_slorder(1, p.nslc), fractions};
}

// RV and HR are taken at the same timing t, unlike physregr's series_timing, which moves HR to
// sequential slice times; the averaging window is physregr's 6 s default.
Series series_at(const Params& p, const Readings& r, const SliceTiming& t) {
    return refusing_as_own([&] {
        return make_series(r.regression, SeriesTiming{p.nframes, t, t, averaging_window}, p.profile, p.recording);
    });
}

PhaseTables phases_at(const Params& p, const Readings& r, const SliceTiming& t) {
    // r is const and shared with the image path, and make_table later reads r.phase.trig as
    // recorded, so the search's rescaling and extending happen on this copy.
    Recording rec = r.phase;  // rescaled and extended by the search
    return refusing_as_own([&] { return make_phases_by_slice(rec, t, p.nframes, p.profile, p.recording); });
}

// The tools' response kernels for this TR; refused where the tools refuse it.
Kernels kernels_for(const Params& p) {
    const Kernels k = makehrfs(kernel_length(p.TR), p.TR);
    refusing_as_own([&] {
        check_kernels(k, p.TR);
        return 0;
    });
    return k;
}

// Both scales must be positive and finite; the negated comparisons also catch NaN, which fails
// every comparison. RV is tested first, so when both fail only RV is named, and `where` tells the
// reference time apart from a slice number.
Regressors regressors_of(const Series& s, const Kernels& k, int isl, const char* where) {
    Regressors x = make_regressors(s, k, isl);
    const char* which = nullptr;
    if (!(x.scale_r > 0.0f && std::isfinite(x.scale_r)))
        which = "respiration volume";
    else if (!(x.scale_h > 0.0f && std::isfinite(x.scale_h)))
        which = "heart rate";
    if (which)
        refuse("the %s regressor %s is %s at every frame, so it cannot be scaled (the %s does not change "
               "during the scan)\n",
               which, where, x.scale_r == 0.0f || x.scale_h == 0.0f ? "0" : "not finite", which);
    return x;
}

// nth_element puts the middle value at mid with no larger value before it, which is the median for
// an odd count; for an even count the lower middle is the largest of the first half. E.g. {4, 1,
// 3, 2}: upper 3, lower 2, median 2.5. x must not be empty, which make_table ensures.
double median_of(std::vector<double> x) {
    const std::size_t mid = x.size() / 2;
    std::nth_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(mid), x.end());
    const double upper = x[mid];
    if (x.size() % 2) return upper;
    const double lower = *std::max_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(mid));
    return lower + (upper - lower) / 2;
}

// Paired by index with fourier_terms' eight values, so this order is the order of the first eight
// columns of both the table and the images.
const char* const fourier_names[nfourier] = {"cardiac_cos1",     "cardiac_sin1",     "cardiac_cos2",
                                             "cardiac_sin2",     "respiratory_cos1", "respiratory_sin1",
                                             "respiratory_cos2", "respiratory_sin2"};

std::string put_float(float v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

}  // namespace

std::vector<Span> parse_qc(const std::string& text, const std::string& name) {
    // Parsed with exceptions off, so malformed JSON gives a discarded value and a refusal that
    // names the file.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) refuse("%s: not valid JSON\n", name.c_str());
    if (!j.is_object()) refuse("%s: not a JSON object\n", name.c_str());
    const auto list = j.find("Untrustworthy");
    if (list == j.end()) refuse("%s: no \"Untrustworthy\" list, so it is not physconv's --qc file\n", name.c_str());
    if (!list->is_array()) refuse("%s: \"Untrustworthy\" is not a list\n", name.c_str());
    std::vector<Span> spans;
    // Each stretch must be an object with finite numbers Start and Length; other keys are ignored,
    // an empty list gives no spans, and Start is checked before Length because a braced
    // initialiser runs left to right.
    for (const auto& s : *list) {
        const auto number = [&](const char* key) {
            const auto it = s.is_object() ? s.find(key) : s.end();
            if (it == s.end() || !it->is_number() || !std::isfinite(it->get<double>()))
                refuse("%s: an \"Untrustworthy\" stretch has no finite number \"%s\"\n", name.c_str(), key);
            return it->get<double>();
        };
        spans.push_back({number("Start"), number("Length")});
    }
    return spans;
}

Readings read_recordings(const Params& p, FileSystem& fs) {
    std::string why;
    const auto text = read_regular_file(fs, p.recording, max_recording_bytes, why);
    if (!text) refuse("cannot read %s: %s\n", p.recording.c_str(), why.c_str());
    RecordingSections sec;
    if (!split_recording(*text, sec, why)) refuse("%s: %s\n", p.recording.c_str(), why.c_str());
    // The tools' own words for this ("not enough data") name no file.
    const double covered = static_cast<double>(sec.resp.size()) * p.profile.Tresp;
    const float Tscan = scan_duration(p.TR, p.nframes);
    // Example, with the scan's length as the message states it: 100 frames at TR 2 make a 200 s
    // scan, so profile A's 0.04 s respiration needs at least 5000 samples.
    if (static_cast<float>(covered - static_cast<double>(Tscan)) < 0)
        refuse("%s: its respiration covers %.3f s, less than the scan's %.3f s (NFRAMES x TR)\n",
               p.recording.c_str(), covered, static_cast<double>(Tscan));
    const auto quiet = [](const std::string&) {};
    // Both recordings come from the same split sections, one prepared for the phase tables and one
    // for RV and HR, with their report lines dropped by quiet.
    return refusing_as_own([&] {
        return Readings{recording_from(sec, p.recording, Tscan, p.profile, phase_physio, quiet),
                        recording_from(sec, p.recording, Tscan, p.profile, regression_physio, quiet)};
    });
}

std::vector<float> slice_fractions_of(const Params& p, FileSystem& fs) {
    if (p.timesfile)
        return refusing_as_own([&] { return read_slice_times(*p.timesfile, p.TR_decimal, p.nslc, fs); });
    // The fraction the tools form for sequential slices: position / nslc in single precision.
    std::vector<float> f;
    // E.g. nslc 4 gives 0, 0.25, 0.5 and 0.75.
    for (int isl = 0; isl < p.nslc; ++isl) f.push_back(static_cast<float>(isl) / static_cast<float>(p.nslc));
    return f;
}

Table make_table(const Params& p, const Readings& r, const std::vector<float>& fractions,
                 const std::vector<Span>& untrustworthy) {
    Table t;
    const auto [lo, hi] = std::minmax_element(fractions.begin(), fractions.end());
    const double first = *lo, last = *hi;
    // E.g. fractions 0, 0.25, 0.5, 0.75 and reference 0.5 give 0 + 0.5 x 0.75 = 0.375; at TR 2 the
    // rows are sampled 0.75 s into each frame. nslc is at least 1, so lo and hi exist.
    t.ref_frac = static_cast<float>(first + p.slice_time_ref * (last - first));
    // The time the rows are sampled at is single precision; its shortest decimal reads back
    // as that same number.
    t.start_time = std::stod(put_float(t.ref_frac * p.TR));
    const SliceTiming at = one_time(p, t.ref_frac);

    // Everything below is at that one time, so slice index 0 is the only slice, for the phases and
    // the regressors alike.
    const PhaseTables ph = phases_at(p, r, at);
    const Series s = series_at(p, r, at);
    const Kernels k = kernels_for(p);
    const Regressors x = regressors_of(s, k, 0, "at the slice time reference");

    const auto n = static_cast<std::size_t>(p.nframes);
    for (const char* name : fourier_names) t.names.emplace_back(name);
    for (int c = 0; c < nfourier; ++c) t.columns.emplace_back(n);
    for (int f = 0; f < p.nframes; ++f) {
        const auto terms = fourier_terms(ph.ecgphase[ph.at(f, 0)], ph.respphase[ph.at(f, 0)]);
        for (int c = 0; c < nfourier; ++c) t.columns[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] = terms[static_cast<std::size_t>(c)];
    }
    const auto add = [&](const char* name, std::vector<float> v) {
        t.names.emplace_back(name);
        t.columns.push_back(std::move(v));
    };
    add("rv", s.rv);
    add("hr", s.hrate);
    add("rv_regressor", x.xr);
    add("hr_regressor", x.xh);
    add("rv_regressor_derivative1", x.xrd);
    add("hr_regressor_derivative1", x.xhd);

    // The beats whose phase the table holds, before the search extends them.
    const std::vector<float>& beats = r.phase.trig;
    const double scan_from = static_cast<double>(r.phase.time0);
    const double scan_to = scan_from + static_cast<double>(scan_duration(p.TR, p.nframes));
    std::vector<double> inside;
    // Intervals between consecutive beats that overlap the scan, including those straddling its
    // start or its end.
    for (std::size_t i = 0; i + 1 < beats.size(); ++i)
        if (static_cast<double>(beats[i + 1]) > scan_from && static_cast<double>(beats[i]) < scan_to)
            inside.push_back(static_cast<double>(beats[i + 1]) - static_cast<double>(beats[i]));
    // E.g. a median of 0.8 s flags intervals over 1.2 s; with no interval overlapping the scan, no
    // frame is flagged by its beats.
    const double too_long = inside.empty() ? INFINITY : long_interval * median_of(inside);

    std::vector<float> flag(n, 0.0f);
    for (int f = 0; f < p.nframes; ++f) {
        const double time = static_cast<double>(at.time_at(0, f, r.phase.time0));
        bool bad = false;
        // Stretches are half-open: a frame exactly at start + length is not inside.
        for (const Span& sp : untrustworthy)
            if (time >= sp.start && time < sp.start + sp.length) bad = true;
        // next is the first beat after the frame's time, so the interval holding that time starts
        // at the beat before; a time before the first beat, or at or after the last, is never
        // flagged this way.
        const auto next = std::upper_bound(beats.begin(), beats.end(), time,
                                           [](double v, float b) { return v < static_cast<double>(b); });
        if (next != beats.begin() && next != beats.end() &&
            static_cast<double>(*next) - static_cast<double>(*(next - 1)) > too_long)
            bad = true;
        if (bad) {
            flag[static_cast<std::size_t>(f)] = 1.0f;
            t.outliers.push_back(f);
        }
    }
    add("physio_untrustworthy", flag);
    // One indicator column per flagged frame, numbered from 00 in frame order; e.g. flags at
    // frames 3 and 17 give physio_outlier_00 with 1 at row 3 and physio_outlier_01 with 1 at row
    // 17.
    for (std::size_t i = 0; i < t.outliers.size(); ++i) {
        std::vector<float> one(n, 0.0f);
        one[static_cast<std::size_t>(t.outliers[i])] = 1.0f;
        t.names.push_back(format("physio_outlier_%02zu", i));
        t.columns.push_back(std::move(one));
    }
    return t;
}

// The image regressors: the eight Fourier terms, then the four RV and HR regressors, in the order
// make_slice_series fills out.values; rv, hr and the flags appear only in the table.
std::vector<std::string> image_columns() {
    std::vector<std::string> names(std::begin(fourier_names), std::end(fourier_names));
    for (const char* n : {"rv_regressor", "hr_regressor", "rv_regressor_derivative1", "hr_regressor_derivative1"})
        names.emplace_back(n);
    return names;
}

std::string table_tsv(const Table& t) {
    std::string text;
    for (std::size_t c = 0; c < t.names.size(); ++c) text += (c ? "\t" : "") + t.names[c];
    text += '\n';
    // Every column holds one value per frame, so the first column's length is the row count; a
    // table with no columns writes the header line alone.
    const std::size_t rows = t.columns.empty() ? 0 : t.columns[0].size();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            if (c) text += '\t';
            text += put_float(t.columns[c][r]);
        }
        text += '\n';
    }
    return text;
}

std::string table_json(const Table& t, const Params& p) {
    // ordered_json keeps keys in insertion order, so the sidecar lists them as written here.
    nlohmann::ordered_json j;
    j["StartTime"] = t.start_time;
    // From the decimal TR, e.g. TR 2 gives 0.5 Hz.
    j["SamplingFrequency"] = 1.0 / p.TR_decimal;
    j["RepetitionTime"] = p.TR_decimal;
    j["SliceTimeReference"] = p.slice_time_ref;
    nlohmann::ordered_json cols = nlohmann::ordered_json::object();
    const auto describe = [&](const std::string& name, const std::string& text) {
        cols[name] = {{"Description", text}};
    };
    const char* const wave[2] = {"cardiac", "respiratory"};
    // The names built here match fourier_names, e.g. w 1 and order 2 give respiratory_cos2 and
    // respiratory_sin2.
    for (int w = 0; w < 2; ++w)
        for (int order = 1; order <= 2; ++order) {
            const std::string phase =
                w == 0 ? "the cardiac phase (2 pi x the time since the last beat / that beat interval, the beats as "
                         "the phase correction cleans them up)"
                       : "the respiratory phase (from where the breathing trace's amplitude stands among all its "
                         "samples, signed by the direction it moves), as the phase correction takes it";
            const std::string times = order == 1 ? "" : "2 x ";
            describe(std::string(wave[w]) + "_cos" + std::to_string(order), "Cosine of " + times + phase + ".");
            describe(std::string(wave[w]) + "_sin" + std::to_string(order), "Sine of " + times + phase + ".");
        }
    describe("rv",
             "Respiration volume: the standard deviation of the breathing trace in a 6 s window, its mean over "
             "the run removed, scaled to a largest magnitude of 1.");
    describe("hr", "Heart rate in beats/min over a 6 s window, its mean over the run removed.");
    describe("rv_regressor",
             "rv convolved with the respiration response function, scaled to a largest magnitude of 1, as the "
             "RV/HR regression fits it.");
    describe("hr_regressor",
             "hr convolved with the cardiac response function, scaled to a largest magnitude of 1, as the RV/HR "
             "regression fits it.");
    describe("rv_regressor_derivative1", "Frame difference of rv_regressor (0 at the first frame).");
    describe("hr_regressor_derivative1", "Frame difference of hr_regressor (0 at the first frame).");
    describe("physio_untrustworthy",
             "1 for a frame whose reference time lies in an untrustworthy stretch of the recording (physconv "
             "--qc) or in a beat interval longer than 1.5 x the median interval in the scan, else 0.");
    // The same names as make_table gives the outlier columns, so each TSV column has its own
    // entry.
    for (std::size_t i = 0; i < t.outliers.size(); ++i)
        describe(format("physio_outlier_%02zu", i),
                 format("1 at frame %d (from 0), an untrustworthy frame; 0 elsewhere.", t.outliers[i]));
    j["Columns"] = cols;
    return j.dump(2) + "\n";
}

SliceSeries make_slice_series(const Params& p, const Readings& r, const std::vector<float>& fractions) {
    const SliceTiming at = all_slices(p, fractions);
    const PhaseTables ph = phases_at(p, r, at);
    const Series s = series_at(p, r, at);
    const Kernels k = kernels_for(p);
    SliceSeries out;
    out.names = image_columns();
    // Each value array holds nframes x nslc cells laid out by ph.at(f, isl), the same cell for
    // every regressor.
    const std::size_t cells = static_cast<std::size_t>(p.nframes) * static_cast<std::size_t>(p.nslc);
    for (std::size_t c = 0; c < out.names.size(); ++c) out.values.push_back(make_store<float>(cells, "a regressor"));
    for (int isl = 0; isl < p.nslc; ++isl) {
        const std::string where = format("of slice %d", isl);
        // The regressors are made per slice from the one all-slice series, so a slice whose scale
        // fails refuses with its own number.
        const Regressors x = regressors_of(s, k, isl, where.c_str());
        for (int f = 0; f < p.nframes; ++f) {
            const std::size_t at_cell = ph.at(f, isl);
            const auto terms = fourier_terms(ph.ecgphase[at_cell], ph.respphase[at_cell]);
            for (int c = 0; c < nfourier; ++c) out.values[static_cast<std::size_t>(c)][at_cell] = terms[static_cast<std::size_t>(c)];
            const auto fi = static_cast<std::size_t>(f);
            out.values[nfourier + 0][at_cell] = x.xr[fi];
            out.values[nfourier + 1][at_cell] = x.xh[fi];
            out.values[nfourier + 2][at_cell] = x.xrd[fi];
            out.values[nfourier + 3][at_cell] = x.xhd[fi];
        }
    }
    return out;
}

}  // namespace fmri::physregressors
