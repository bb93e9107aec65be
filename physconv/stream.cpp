#include "stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include "fsys.h"
#include "physconv.h"
#include "run.h"

namespace fmri::physconv {

// ---- Bytes ----

struct ByteSource::State {
    std::string name;
    FileHandle file;
    std::int64_t offset = 0;  // of the next raw byte to read
    bool raw_end = false;
    std::vector<unsigned char> in = std::vector<unsigned char>(1 << 16);
    std::size_t in_at = 0, in_len = 0;  // unread raw bytes: in[in_at, in_len)
    bool gzip = false;
    bool member_open = false;  // inflating a member
    bool done = false;
    z_stream zs{};
    bool zs_ready = false;

    ~State() {
        if (zs_ready) inflateEnd(&zs);
    }

    // More raw bytes after the unread ones; false at the end of the file.
    bool fill() {
        if (raw_end) return false;
        if (in_at > 0) {
            std::memmove(in.data(), in.data() + in_at, in_len - in_at);
            in_len -= in_at;
            in_at = 0;
        }
        errno = 0;
        const std::size_t got = file.read_at(in.data() + in_len, in.size() - in_len, offset);
        if (got == 0 && errno != 0) refuse("cannot read %s: %s\n", name.c_str(), std::strerror(errno));
        offset += static_cast<std::int64_t>(got);
        in_len += got;
        if (got == 0) raw_end = true;
        return got > 0;
    }
};

ByteSource::ByteSource(FileSystem& fs, const std::string& path) : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.name = path;
    // Without O_NONBLOCK opening a FIFO waits for a writer that may never come.
    const int fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) refuse("cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    s.file = FileHandle(fs, fd);
    struct stat st;
    if (fs.fstat(fd, st) != 0) refuse("cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        refuse("cannot open %s: %s\n", path.c_str(),
                             S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    while (s.in_len < 2 && s.fill()) {
    }
    // The gzip magic decides, not the name: plain tables named .gz exist, and the reverse.
    s.gzip = s.in_len >= 2 && s.in[0] == 0x1f && s.in[1] == 0x8b;
    if (s.gzip) {
        // 16: a gzip wrapper, whose trailer (length and CRC) inflate checks.
        if (inflateInit2(&s.zs, 15 + 16) != Z_OK) refuse("cannot read %s: out of memory\n", path.c_str());
        s.zs_ready = true;
        s.member_open = true;
    }
}

ByteSource::~ByteSource() = default;

std::size_t ByteSource::read(char* buf, std::size_t n) {
    State& s = *s_;
    if (n == 0 || s.done) return 0;
    if (!s.gzip) {
        if (s.in_at == s.in_len && !s.fill()) {
            s.done = true;
            return 0;
        }
        const std::size_t k = std::min(n, s.in_len - s.in_at);
        std::memcpy(buf, s.in.data() + s.in_at, k);
        s.in_at += k;
        return k;
    }
    for (;;) {
        if (!s.member_open) {
            // Concatenated gzip members make one stream, as every gzip reader has it.
            while (s.in_len - s.in_at < 2 && s.fill()) {
            }
            if (s.in_len == s.in_at) {
                s.done = true;
                return 0;
            }
            if (s.in_len - s.in_at < 2 || s.in[s.in_at] != 0x1f || s.in[s.in_at + 1] != 0x8b)
                refuse("cannot read %s: something other than compressed data follows its end\n", s.name.c_str());
            inflateReset(&s.zs);
            s.member_open = true;
        }
        if (s.in_at == s.in_len) s.fill();
        s.zs.next_in = s.in.data() + s.in_at;
        s.zs.avail_in = static_cast<uInt>(s.in_len - s.in_at);
        s.zs.next_out = reinterpret_cast<Bytef*>(buf);
        s.zs.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        const uInt offered = s.zs.avail_in, room = s.zs.avail_out;
        const int ret = inflate(&s.zs, Z_NO_FLUSH);
        s.in_at += offered - s.zs.avail_in;
        const std::size_t got = room - s.zs.avail_out;
        if (ret == Z_STREAM_END) {
            s.member_open = false;
            if (got > 0) return got;
            continue;
        }
        if (ret == Z_OK || (ret == Z_BUF_ERROR && offered == 0 && !s.raw_end)) {
            if (got > 0) return got;
            continue;
        }
        if (ret == Z_BUF_ERROR && s.raw_end && s.in_at == s.in_len)
            refuse("cannot read %s: the compressed data end early (the file is cut short)\n", s.name.c_str());
        refuse("cannot read %s: damaged compressed data (%s)\n", s.name.c_str(),
                             s.zs.msg ? s.zs.msg : "inflate failed");
    }
}

// ---- Lines ----

namespace {

// A finite decimal number spelling the whole field.
bool parse_number(std::string_view field, double& v) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return false;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    return ec == std::errc{} && ptr == field.data() + field.size() && std::isfinite(v);
}

}  // namespace

TableReader::TableReader(std::size_t ncolumns, std::vector<std::size_t> wanted, std::string name, Row row)
    : ncolumns_(ncolumns), wanted_(std::move(wanted)), name_(std::move(name)), row_(std::move(row)),
      values_(wanted_.size()) {}

void TableReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t eol = bytes.find('\n');
        // Checked as the line grows: one line of a few hundred megabytes (a small file
        // compressed) must be refused before it is held.
        if ((eol == std::string_view::npos ? bytes.size() : eol) > max_line_bytes - partial_.size())
            refuse("%s, line %lld: longer than %zu bytes, which no line of the table is\n", name_.c_str(),
                   static_cast<long long>(line_no_ + 1), max_line_bytes);
        if (eol == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            line(bytes.substr(0, eol));
        } else {
            partial_.append(bytes.substr(0, eol));
            line(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(eol + 1);
    }
}

void TableReader::finish() {
    if (!partial_.empty()) {
        line(partial_);
        partial_.clear();
    }
    if (line_no_ == 0) refuse("%s: no samples\n", name_.c_str());
}

void TableReader::line(std::string_view text) {
    ++line_no_;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Counted before a field is kept, so the fields of a line never outnumber the columns.
    const auto nfields = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\t')) + 1;
    if (nfields != ncolumns_)
        refuse("%s, line %lld: %zu value(s), but the sidecar names %zu column(s)\n", name_.c_str(),
               static_cast<long long>(line_no_), nfields, ncolumns_);
    fields_.clear();
    for (std::size_t b = 0;;) {
        const std::size_t tab = text.find('\t', b);
        fields_.push_back(text.substr(b, tab == std::string_view::npos ? std::string_view::npos : tab - b));
        if (tab == std::string_view::npos) break;
        b = tab + 1;
    }
    for (std::size_t w = 0; w < wanted_.size(); ++w) {
        const std::string_view f = fields_[wanted_[w]];
        double v;
        if (f == "n/a")
            v = std::numeric_limits<double>::quiet_NaN();
        else if (!parse_number(f, v))
            refuse("%s, line %lld, column %zu: '%.*s' is not a number\n", name_.c_str(),
                                 static_cast<long long>(line_no_), wanted_[w] + 1,
                                 static_cast<int>(std::min<std::size_t>(f.size(), 40)), f.data());
        values_[w] = v;
    }
    row_(values_.data());
}

// ---- Gaps ----

void GapFiller::check_run() const {
    const double seconds = static_cast<double>(pending_) / fs_;
    if (seconds > 1.0)
        refuse("%s: %lld n/a values in a row from sample %lld (%.3f s); at most 1 s can be filled\n",
                             what_.c_str(), static_cast<long long>(pending_),
                             static_cast<long long>(seen_ - pending_ + 1), seconds);
}

void GapFiller::push(double v, std::vector<double>& out) {
    if (std::isnan(v)) {
        ++seen_;
        ++pending_;
        return;
    }
    if (pending_ > 0) {
        check_run();
        // Before the first value the run takes that value; between two, a straight line.
        const double a = have_ ? last_ : v;
        for (std::int64_t k = 0; k < pending_; ++k) {
            const double w = static_cast<double>(k + 1) / static_cast<double>(pending_ + 1);
            out.push_back(a + (v - a) * w);
        }
        ++runs_;
        filled_ += pending_;
        pending_ = 0;
    }
    ++seen_;
    out.push_back(v);
    have_ = true;
    last_ = v;
}

void GapFiller::finish(std::vector<double>& out) {
    if (pending_ > 0) {
        check_run();
        if (!have_) refuse("%s: no value, only n/a\n", what_.c_str());
        out.insert(out.end(), static_cast<std::size_t>(pending_), last_);
        ++runs_;
        filled_ += pending_;
        pending_ = 0;
    }
    if (!have_) refuse("%s: no value, only n/a\n", what_.c_str());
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

// A sample index from a position in samples, saturated far beyond any table's length:
// a respiration-only recording may give any positive rate, and its positions then any
// size, where a plain conversion would be undefined.
std::int64_t to_index(double pos) {
    constexpr double limit = 0x1p62;
    if (pos >= limit) return static_cast<std::int64_t>(limit);
    return pos > -limit ? static_cast<std::int64_t>(pos) : -static_cast<std::int64_t>(limit);  // NaN: -limit
}

}  // namespace

Resampler::Resampler(double fs, double start, double t0, double dt, std::size_t n)
    : fs_(fs), start_(start), t0_(t0), dt_(dt), n_(n),
      half_(kernel_half_width_periods() / std::min(fs, 1.0 / dt) * fs) {
    // Not reserved for n: the grid is as long as the command line's scan, which the table,
    // read first, must show it covers.
    y_.reserve(std::min<std::size_t>(n, 1 << 16));
}

double Resampler::position(std::size_t j) const {
    const double t = t0_ + static_cast<double>(j) * dt_;
    return std::max(0.0, (t - start_) * fs_);
}

// The value at input position `pos` (already within [0, nx - 1]) from the samples within
// the kernel's reach, all of which must be held.
double Resampler::value_at(double pos, std::int64_t nx) const {
    const std::vector<double>& table = kernel_table();
    const std::int64_t lo = std::max<std::int64_t>(0, to_index(std::ceil(pos - half_)));
    const std::int64_t hi = std::min<std::int64_t>(nx - 1, to_index(std::floor(pos + half_)));
    double sum = 0, wsum = 0;
    for (std::int64_t k = lo; k <= hi; ++k) {
        const double u = std::fabs(static_cast<double>(k) - pos) / half_ * table_size;
        const auto i = static_cast<std::size_t>(u);
        if (i >= static_cast<std::size_t>(table_size)) continue;
        const double f = u - static_cast<double>(i);
        const double w = table[i] + (table[i + 1] - table[i]) * f;
        sum += w * buf_[static_cast<std::size_t>(k - base_)];
        wsum += w;
    }
    // Dividing by the weights actually used keeps a constant exact, also where the kernel
    // runs past either end of the samples.
    return sum / wsum;
}

void Resampler::emit_ready() {
    while (y_.size() < n_) {
        const double pos = position(y_.size());
        // Its reach must lie within what has come; then pos is before the last sample, so
        // no clamping to an end that is not yet known can change it.
        if (to_index(std::floor(pos + half_)) > received_ - 1) break;
        y_.push_back(value_at(pos, received_));
    }
    // Samples before the next value's reach are no longer needed; dropped in halves so
    // that each sample is moved a bounded number of times.
    const double next = y_.size() < n_ ? std::min(position(y_.size()), static_cast<double>(received_ - 1))
                                       : static_cast<double>(received_);
    const std::int64_t keep_from = std::max<std::int64_t>(base_, to_index(std::ceil(next - half_)));
    const auto dead = static_cast<std::size_t>(keep_from - base_);
    if (dead > 0 && dead >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(std::min(dead, buf_.size())));
        base_ = keep_from;
    }
}

void Resampler::push(const double* x, std::size_t k) {
    received_ += static_cast<std::int64_t>(k);
    // Past the last value's reach (a recording that runs on after the scan) nothing is kept.
    if (y_.size() == n_) return;
    buf_.insert(buf_.end(), x, x + k);
    emit_ready();
}

std::vector<double> Resampler::finish() {
    if (received_ == 0) {
        y_.assign(n_, 0.0);
        return std::move(y_);
    }
    const double last = static_cast<double>(received_ - 1);
    while (y_.size() < n_) y_.push_back(value_at(std::min(position(y_.size()), last), received_));
    return std::move(y_);
}

// ---- A channel ----

ChannelStream::ChannelStream(std::string name, std::string what, const Sidecar& sc, double t0, double dt,
                             std::int64_t n, std::unique_ptr<BeatDetector> detector,
                             std::unique_ptr<GradientRemover> remover)
    : info{std::move(name), 0, sc.fs, sc.start}, gaps(sc.fs, std::move(what)),
      grid(sc.fs, sc.start, t0, dt, static_cast<std::size_t>(n)), beats(std::move(detector)),
      gradients(std::move(remover)) {}

void ChannelStream::pass_on(bool last) {
    const std::vector<double>* x = &ready;
    if (gradients) {
        gradients->push(ready.data(), ready.size(), cleaned);
        if (last) gradients->finish(cleaned);
        x = &cleaned;
    }
    grid.push(x->data(), x->size());
    if (beats) beats->push(x->data(), x->size());
    ready.clear();
    cleaned.clear();
}

std::vector<double> ChannelStream::finish() {
    gaps.finish(ready);
    pass_on(true);
    return grid.finish();
}

}  // namespace fmri::physconv
