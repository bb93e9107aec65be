// A recording's table read once, front to back, at its own rate: the bytes of the file
// (decompressed when it is gzip), its lines, the wanted columns' values, gaps filled, and
// the band-limited values on a profile's grid. Each stage holds a few seconds of samples
// at most, so an hour at 5 kHz takes no more memory than a minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "beats.h"
#include "fsys.h"
#include "gradients.h"
#include "physconv.h"

namespace fmri::physconv {

// The bytes of a regular file, decompressed when they begin with the gzip magic (any
// number of members, each checked to its end: its length and CRC). Refuses a file that
// cannot be opened or is not a regular file (without waiting on a FIFO), and data that
// are damaged or cut short.
class ByteSource {
public:
    ByteSource(FileSystem& fs, const std::string& path);
    ~ByteSource();
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Up to n bytes; 0 only at the end.
    std::size_t read(char* buf, std::size_t n);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Lines of a header-less TSV handed in pieces of any size; each line's wanted columns go to
// `row` as numbers, "n/a" as NaN. Every line must have `ncolumns` fields and at most
// max_line_bytes bytes (refused as soon as it grows past them), every wanted field a finite
// decimal number or "n/a".
class TableReader {
public:
    using Row = std::function<void(const double* values)>;
    TableReader(std::size_t ncolumns, std::vector<std::size_t> wanted, std::string name, Row row);

    void feed(std::string_view bytes);
    // The last line, when the table does not end with a line break; refuses a table
    // without lines.
    void finish();
    std::int64_t lines() const { return line_no_; }

private:
    void line(std::string_view text);

    std::size_t ncolumns_;
    std::vector<std::size_t> wanted_;
    std::string name_;
    Row row_;
    std::string partial_;  // the line begun by the last piece
    std::vector<std::string_view> fields_;
    std::vector<double> values_;
    std::int64_t line_no_ = 0;
};

// Fills runs of n/a (NaN) by linear interpolation between their neighbours (the nearest
// value at either end), refusing a run longer than one second and a channel without a
// value. Values come out in order, each run of n/a once the value after it is known.
class GapFiller {
public:
    GapFiller(double fs, std::string what) : fs_(fs), what_(std::move(what)) {}

    void push(double v, std::vector<double>& out);
    void finish(std::vector<double>& out);

    std::int64_t runs() const { return runs_; }
    std::int64_t filled() const { return filled_; }

private:
    void check_run() const;

    double fs_;
    std::string what_;
    std::int64_t seen_ = 0;     // values pushed
    std::int64_t pending_ = 0;  // n/a waiting for the next value
    bool have_ = false;
    double last_ = 0;
    std::int64_t runs_ = 0, filled_ = 0;
};

// Band-limited values of a channel sampled at `fs` from time `start`, at times t0 + j*dt for
// j < n: a Kaiser-windowed sinc whose pass band ends below the Nyquist frequency of the
// slower of the two rates (at least 80 dB down beyond it). Times past either end of the
// samples take the value at the nearest end. Each value is formed as soon as its samples
// have come, from the samples of the kernel's reach alone.
class Resampler {
public:
    Resampler(double fs, double start, double t0, double dt, std::size_t n);

    void push(const double* x, std::size_t k);
    std::vector<double> finish();

    std::size_t held() const { return buf_.size(); }  // samples kept for values still to come

private:
    double position(std::size_t j) const;  // of output j, in input samples
    double value_at(double pos, std::int64_t nx) const;
    void emit_ready();

    double fs_, start_, t0_, dt_;
    std::size_t n_;
    double half_;  // the kernel's reach, in input samples
    std::vector<double> y_;
    std::vector<double> buf_;  // input samples from index base_ on
    std::int64_t base_ = 0, received_ = 0;
};

// One channel as its table is read: gaps filled, the scanner's gradient artefacts taken
// out (the cardiac one, when given a remover), resampled to the grid, and (the cardiac
// one) searched for beats at its own rate, a piece at a time.
struct ChannelStream {
    Channel info;
    GapFiller gaps;
    Resampler grid;
    std::unique_ptr<BeatDetector> beats;
    std::unique_ptr<GradientRemover> gradients;
    std::vector<double> ready;    // filled samples not yet passed on
    std::vector<double> cleaned;  // the same, artefacts removed

    ChannelStream(std::string name, std::string what, const Sidecar& sc, double t0, double dt, std::int64_t n,
                  std::unique_ptr<BeatDetector> detector, std::unique_ptr<GradientRemover> remover);

    void push(double v) {
        ++info.samples;
        gaps.push(v, ready);
        if (ready.size() >= 4096) pass_on(false);
    }
    void pass_on(bool last);
    std::vector<double> finish();
};

}  // namespace fmri::physconv
