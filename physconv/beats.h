// Heart beats found in a cardiac channel at its own sampling rate, before any resampling:
// R peaks of an ECG lead, or the systolic peaks of a pulse (PPG) waveform, and the stretches
// of the recording where no beat can be trusted.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fmri::physconv {

enum class CardiacKind { ppg, ecg };

// A stretch of the channel where no beat is trusted (flat, clipped, motion, an electrode
// pop): no beat is reported inside it, and none is guessed to fill it.
struct Stretch {
    double start = 0;   // s from the channel's first sample
    double length = 0;  // s
    std::string why;    // "flat", "clipped", "motion", ...
};

struct Beats {
    // s from the channel's first sample, strictly ascending, not rounded to any grid: for
    // an ECG each lies on its R peak, for a pulse waveform on its systolic peak.
    std::vector<double> times;
    std::vector<Stretch> untrustworthy;  // ascending, not overlapping
    bool inverted = false;               // ECG only: the lead's R peaks pointed down
};

// One streaming pass over a channel: push its samples in order, in pieces of any size,
// then finish. Memory stays bounded by a few seconds of samples, whatever the length.
// Samples must be finite (gaps are filled before detection).
class BeatDetector {
public:
    BeatDetector(CardiacKind kind, double fs);
    ~BeatDetector();
    BeatDetector(const BeatDetector&) = delete;
    BeatDetector& operator=(const BeatDetector&) = delete;

    void push(const double* x, std::size_t n);
    Beats finish();

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The whole channel at once.
Beats detect_beats(const std::vector<double>& x, double fs, CardiacKind kind);

}  // namespace fmri::physconv
