#include "physconv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "files.h"
#include "fsys.h"
#include "run.h"

namespace fmri::physconv {

namespace {

// A finite decimal number spelling the whole field.
bool parse_number(std::string_view field, double& v) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return false;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    return ec == std::errc{} && ptr == field.data() + field.size() && std::isfinite(v);
}

double json_number(const nlohmann::json& j, const char* key, const std::string& name) {
    const auto it = j.find(key);
    if (it == j.end()) throw Refusal(format("%s: the field %s is missing", name.c_str(), key));
    if (!it->is_number())
        throw Refusal(format("%s: the field %s is not a number: %s", name.c_str(), key, it->dump().c_str()));
    const double v = it->get<double>();
    if (!std::isfinite(v)) throw Refusal(format("%s: the field %s is not a finite number", name.c_str(), key));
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
    if (nesting_depth(text) > max_sidecar_depth)
        throw Refusal(format("%s: nested more than %d deep, which no sidecar is", name.c_str(), max_sidecar_depth));
    const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) throw Refusal(name + ": not valid JSON");
    if (!j.is_object()) throw Refusal(name + ": not a JSON object");
    Sidecar s;
    s.fs = json_number(j, "SamplingFrequency", name);
    if (!(s.fs > 0)) throw Refusal(format("%s: SamplingFrequency %g is not positive", name.c_str(), s.fs));
    s.start = json_number(j, "StartTime", name);
    const auto cols = j.find("Columns");
    if (cols == j.end()) throw Refusal(name + ": the field Columns is missing");
    if (!cols->is_array() || cols->empty()) throw Refusal(name + ": Columns is not a list of column names");
    for (const auto& c : *cols) {
        if (!c.is_string()) throw Refusal(name + ": Columns is not a list of column names");
        s.columns.push_back(c.get<std::string>());
    }
    return s;
}

std::string sidecar_path_for(const std::string& tsv) {
    for (std::string_view tail : {".tsv.gz", ".tsv"})
        if (tsv.ends_with(tail)) return tsv.substr(0, tsv.size() - tail.size()) + ".json";
    throw Refusal(tsv + ": the name does not end in .tsv or .tsv.gz, so its sidecar cannot be found");
}

std::size_t column_index(const Sidecar& s, const std::string& name, const std::string& sidecar_name) {
    const auto it = std::find(s.columns.begin(), s.columns.end(), name);
    if (it != s.columns.end()) return static_cast<std::size_t>(it - s.columns.begin());
    std::string known;
    for (const auto& c : s.columns) known += (known.empty() ? "" : ", ") + c;
    throw Refusal(format("%s: no column named '%s' (its columns: %s)", sidecar_name.c_str(), name.c_str(),
                         known.c_str()));
}

std::string gunzip(std::string_view data, const std::string& name) {
    z_stream zs{};
    // 16: a gzip wrapper, whose trailer (length and CRC) inflate checks.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw Refusal("cannot read " + name + ": out of memory");
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    std::string text;
    std::size_t at = 0;
    char buf[1 << 16];
    for (;;) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        const auto avail = static_cast<uInt>(std::min<std::size_t>(data.size() - at, 1u << 30));
        zs.avail_in = avail;
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        const int ret = inflate(&zs, Z_NO_FLUSH);
        at += avail - zs.avail_in;
        text.append(buf, sizeof buf - zs.avail_out);
        if (ret == Z_STREAM_END) {
            // Concatenated gzip members make one stream, as every gzip reader has it.
            if (at == data.size()) return text;
            if (data.size() - at < 2 || static_cast<unsigned char>(data[at]) != 0x1f ||
                static_cast<unsigned char>(data[at + 1]) != 0x8b)
                throw Refusal(format("cannot read %s: %zu bytes of something else after the compressed data",
                                     name.c_str(), data.size() - at));
            inflateReset(&zs);
            continue;
        }
        if (ret == Z_OK) continue;
        if (ret == Z_BUF_ERROR && at == data.size())
            throw Refusal("cannot read " + name + ": the compressed data end early (the file is cut short)");
        throw Refusal(format("cannot read %s: damaged compressed data (%s)", name.c_str(),
                             zs.msg ? zs.msg : "inflate failed"));
    }
}

std::string read_maybe_gzip(const std::string& path, std::size_t max_bytes) {
    std::string why;
    std::optional<std::string> raw = read_regular_file(fmri::system_files(), path, max_bytes, why);
    if (!raw) throw Refusal(format("cannot open %s: %s", path.c_str(), why.c_str()));
    // The gzip magic decides, not the name: plain tables named .gz exist, and the reverse.
    if (raw->size() < 2 || static_cast<unsigned char>((*raw)[0]) != 0x1f ||
        static_cast<unsigned char>((*raw)[1]) != 0x8b)
        return std::move(*raw);
    std::string text = gunzip(*raw, path);
    if (text.size() > max_bytes)
        throw Refusal(format("cannot read %s: larger than %zu bytes", path.c_str(), max_bytes));
    return text;
}

std::vector<std::vector<double>> parse_tsv(std::string_view text, std::size_t ncolumns,
                                           const std::vector<std::size_t>& wanted, const std::string& name) {
    std::vector<std::vector<double>> out(wanted.size());
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::int64_t line_no = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fields.clear();
        for (std::size_t b = 0;;) {
            const std::size_t tab = line.find('\t', b);
            fields.push_back(line.substr(b, tab == std::string_view::npos ? std::string_view::npos : tab - b));
            if (tab == std::string_view::npos) break;
            b = tab + 1;
        }
        if (fields.size() != ncolumns)
            throw Refusal(format("%s, line %lld: %zu value(s), but the sidecar names %zu column(s)", name.c_str(),
                                 static_cast<long long>(line_no), fields.size(), ncolumns));
        for (std::size_t w = 0; w < wanted.size(); ++w) {
            const std::string_view f = fields[wanted[w]];
            double v;
            if (f == "n/a")
                v = std::numeric_limits<double>::quiet_NaN();
            else if (!parse_number(f, v))
                throw Refusal(format("%s, line %lld, column %zu: '%.*s' is not a number", name.c_str(),
                                     static_cast<long long>(line_no), wanted[w] + 1,
                                     static_cast<int>(std::min<std::size_t>(f.size(), 40)), f.data()));
            out[w].push_back(v);
        }
    }
    if (line_no == 0) throw Refusal(name + ": no samples");
    return out;
}

GapReport fill_gaps(std::vector<double>& x, double fs, const std::string& what) {
    GapReport rep;
    const std::size_t n = x.size();
    std::size_t i = 0;
    bool any = false;
    while (i < n) {
        if (!std::isnan(x[i])) {
            any = true;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && std::isnan(x[j])) ++j;
        const std::size_t len = j - i;
        if (static_cast<double>(len) / fs > 1.0)
            throw Refusal(format("%s: %zu n/a values in a row from sample %zu (%.3f s); at most 1 s can be filled",
                                 what.c_str(), len, i + 1, static_cast<double>(len) / fs));
        if (i == 0 && j == n) break;
        const double a = i > 0 ? x[i - 1] : x[j];
        const double b = j < n ? x[j] : x[i - 1];
        for (std::size_t k = i; k < j; ++k) {
            const double w = static_cast<double>(k - i + 1) / static_cast<double>(len + 1);
            x[k] = a + (b - a) * w;
        }
        rep.runs += 1;
        rep.samples += static_cast<std::int64_t>(len);
        i = j;
    }
    if (!any) throw Refusal(what + ": no value, only n/a");
    return rep;
}

// ---- Resampling ----

namespace {

// Kaiser design for 90 dB: attenuation in the stop band and the window's shape factor.
constexpr double stop_db = 90.0;
constexpr double pass_edge = 0.38;  // of the slower rate: flat below this
constexpr double stop_edge = 0.46;  // of the slower rate: suppressed above this
constexpr int table_size = 1 << 16;

// Kaiser's length for stop_db across the transition band, halved, in periods of the slower
// rate: the table is built and read with this one value, so the two cannot disagree.
double kernel_half_width_periods() { return (stop_db - 7.95) / (2 * 14.357 * (stop_edge - pass_edge)); }

// The windowed sinc over |tau| / half_width in [0, 1]. Since the cutoff and the half width
// both scale with the slower rate, the kernel in these units is one shape for every pair
// of rates; a fine table read with linear interpolation stays far below the stop band.
const std::vector<double>& kernel_table() {
    static const std::vector<double> table = [] {
        const double beta = 0.1102 * (stop_db - 8.7);
        const double half = kernel_half_width_periods();
        const double cut = (pass_edge + stop_edge) / 2;  // -6 dB point, of the slower rate
        const double norm = std::cyl_bessel_i(0.0, beta);
        std::vector<double> t(table_size + 2, 0.0);
        for (int i = 0; i <= table_size; ++i) {
            const double u = static_cast<double>(i) / table_size;
            const double arg = 2 * cut * half * u * std::numbers::pi;
            const double sinc = arg == 0 ? 1.0 : std::sin(arg) / arg;
            t[static_cast<std::size_t>(i)] = sinc * std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - u * u))) / norm;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::vector<double> resample(const std::vector<double>& x, double fs, double start, double t0, double dt,
                             std::size_t n) {
    std::vector<double> y(n);
    if (x.empty()) return y;
    const std::vector<double>& table = kernel_table();
    const double slower = std::min(fs, 1.0 / dt);
    const double half = kernel_half_width_periods() / slower * fs;  // in input samples
    const double last = static_cast<double>(x.size() - 1);
    const auto nx = static_cast<std::int64_t>(x.size());
    for (std::size_t j = 0; j < n; ++j) {
        const double t = t0 + static_cast<double>(j) * dt;
        const double pos = std::clamp((t - start) * fs, 0.0, last);
        const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(pos - half)));
        const std::int64_t hi = std::min<std::int64_t>(nx - 1, static_cast<std::int64_t>(std::floor(pos + half)));
        double sum = 0, wsum = 0;
        for (std::int64_t k = lo; k <= hi; ++k) {
            const double u = std::fabs(static_cast<double>(k) - pos) / half * table_size;
            const auto i = static_cast<std::size_t>(u);
            if (i >= static_cast<std::size_t>(table_size)) continue;
            const double f = u - static_cast<double>(i);
            const double w = table[i] + (table[i + 1] - table[i]) * f;
            sum += w * x[static_cast<std::size_t>(k)];
            wsum += w;
        }
        // Dividing by the weights actually used keeps a constant exact, also where the
        // kernel runs past either end of the samples.
        y[j] = sum / wsum;
    }
    return y;
}

// ---- Samples ----

double median(std::vector<double> x) {
    if (x.empty()) return 0;
    const std::size_t mid = x.size() / 2;
    std::nth_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(mid), x.end());
    const double upper = x[mid];
    if (x.size() % 2) return upper;
    const double lower = *std::max_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(mid));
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
    g.origin = E - static_cast<double>(g.nresp) * p.Tresp;
    g.ncard = g.nresp * std::llround(p.Tresp / p.Tcard);
    return g;
}

double check_coverage(const Channel& c, double E, double TR) {
    if (c.start > 0)
        throw Refusal(format("%s starts %.3f s after the first volume; the recording must begin before the scan",
                             c.name.c_str(), c.start));
    const double end = c.end();
    if (end >= E) return 0;
    if (E - end > TR)
        throw Refusal(format("%s ends at %.3f s, before the scan end at %.3f s: more than one TR (%g s) short",
                             c.name.c_str(), end, E, TR));
    return E - end;
}

// ---- Output ----

namespace {

void put_line(std::string& text, long long v) {
    char buf[32];
    const auto [p, ec] = std::to_chars(buf, buf + sizeof buf - 1, v);
    *p = '\n';
    text.append(buf, static_cast<std::size_t>(p + 1 - buf));
}

}  // namespace

std::string format_recording(const std::vector<std::int64_t>& beats, const std::vector<int>& resp,
                             const std::vector<int>* card) {
    std::string text;
    text.reserve((beats.size() + resp.size() + (card ? card->size() : 0) + 2) * 6);
    for (auto b : beats) put_line(text, b);
    put_line(text, -9999);
    for (int v : resp) put_line(text, v);
    if (card) {
        put_line(text, -8888);
        for (int v : *card) put_line(text, v);
    }
    return text;
}

std::string format_waveform(const std::vector<int>& card) {
    std::string text;
    text.reserve(card.size() * 6);
    for (int v : card) put_line(text, v);
    return text;
}

void write_atomically(const std::string& path, const std::string& text) {
    std::string tmp;
    int fd = -1;
    // O_EXCL with a fresh suffix instead of mkstemp: the file then gets the usual
    // permissions (0666 less the umask) rather than 0600.
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = format("%s.physconv-%ld-%d", path.c_str(), static_cast<long>(getpid()), attempt);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            throw Refusal(format("cannot write %s: %s", path.c_str(), std::strerror(errno)));
    }
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw Refusal(format("cannot write %s: %s", path.c_str(), std::strerror(err)));
    };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, std::min<std::size_t>(text.size() - done, 1 << 19));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace fmri::physconv
