// The scanner's slice-locked gradient artefacts taken out of a channel at its own rate,
// before beats are searched for: every occurrence (one per slice acquisition) gets a
// template averaged from its neighbouring occurrences, aligned between samples, and the
// template scaled by least squares is subtracted. A channel is read a piece at a time and
// only a window of neighbouring occurrences is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fsys.h"

namespace fmri::physconv {

// When every slice was acquired, on the channel's time axis: frame n, slice time t at
// n * TR + t seconds after the first volume; the channel's sample 0 is at `start`.
struct SliceSchedule {
    double TR = 0;
    std::int64_t nframes = 0;
    std::vector<double> times;  // s within the frame, ascending, slices acquired together once
};

// Reads a slice times file (as niistack split writes it): every time at least 0 and below
// TR. Refuses (status 1) a file that cannot be read, or holds no time or a bad one.
SliceSchedule read_schedule(FileSystem& fs, const std::string& path, double TR, std::int64_t nframes);

class GradientRemover {
public:
    // Occurrences at the schedule's slice times.
    GradientRemover(double fs, double start, SliceSchedule schedule);
    // Occurrences found from the artefacts' own repetition; none when there is no clear one.
    explicit GradientRemover(double fs);

    // Cleaned samples come out in order, as soon as the neighbours of their occurrence
    // have come; every sample pushed comes out once by finish.
    void push(const double* x, std::size_t n, std::vector<double>& out);
    void finish(std::vector<double>& out);

    std::size_t held() const { return buf_.size(); }        // samples kept
    std::int64_t removed() const { return removed_; }       // occurrences subtracted
    double period() const { return found_ ? period_ : 0; }  // found repetition, samples; 0 none

    // Neighbours on each side of an occurrence that its template is averaged from.
    static constexpr int neighbours = 8;

private:
    bool known(std::int64_t j) const;  // position of occurrence j is known
    double position(std::int64_t j) const;
    std::int64_t anchor(std::int64_t j) const;
    std::int64_t count() const;  // occurrences, once complete_
    void pump(bool final);
    void emit_raw(std::int64_t upto, std::vector<double>& out);
    bool process(std::int64_t j, bool final, std::vector<double>& out);
    void trim();
    double at(std::int64_t i) const { return buf_[static_cast<std::size_t>(i - base_)]; }
    double diff_at(std::int64_t i) const { return at(i) - at(i - 1); }

    // Finding occurrences without a schedule.
    void track(bool final);
    bool detect();
    bool refine(double predicted, double& found) const;

    double fs_;
    double start_ = 0;
    bool scheduled_ = false;
    SliceSchedule sched_;
    std::int64_t stride_ = 1;  // occurrences per frame: neighbours are this far apart
    int k_ = neighbours;
    std::int64_t base_len_ = 1;  // samples each occurrence's level is taken over

    std::deque<double> buf_;  // samples from index base_ on
    std::int64_t base_ = 0, received_ = 0, emitted_ = 0;
    std::vector<double>* out_ = nullptr;

    std::int64_t next_ = 0;  // next occurrence to subtract
    bool complete_ = false;  // every occurrence is known
    std::int64_t removed_ = 0;

    // Without a schedule: positions found so far, from index pos_base_ on.
    std::deque<double> pos_;
    std::int64_t pos_base_ = 0;
    bool found_ = false;
    double period_ = 0, first_ = 0;
    std::int64_t window_ = 0;      // detection window start, samples
    std::vector<double> ref_;      // first differences of one period of the artefact
    int radius_ = 3;               // search around a predicted position, samples
    int misses_ = 0;
    double end_ = 0;               // end of the last occurrence, once complete_
};

}  // namespace fmri::physconv
