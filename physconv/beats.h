// Heart beats found in a cardiac channel at its own sampling rate, before any resampling:
// R peaks of an ECG lead (kind ecg), or the systolic peaks of a pulse waveform (kind ppg),
// and the stretches of the recording where no beat can be trusted.
//
// ECG: R peaks found by band-passing (5-15 Hz), differentiating, squaring and integrating
// over 150 ms, with adaptive signal and noise thresholds, search-back and T-wave
// rejection; gradient spikes are removed first (above 200 Hz), and each beat is placed on
// the R peak of the cleaned raw signal (averaged over one mains period when strong hum is
// present), with the lead's polarity judged from its first QRS complexes.
// PPG: blocks where a 111 ms average of the squared, clipped, band-passed
// (0.5-8 Hz) signal exceeds a 667 ms average plus an offset, for at least 111 ms or 0.3 of
// the usual interval (broad waves at fast rates), and at least 56 ms; the fiducial point of
// each beat is the systolic peak: the raw signal's maximum from 100 ms before its block to
// 150 ms after, measured from the chord across that window so that baseline wander cannot
// pull it to an edge, and standing out from that chord by a tenth of the usual peak (the
// high-pass's rebound in a long diastole does not). Beats closer than 0.45 of the usual
// interval (at least 200 ms) are one beat and its dicrotic wave: the stronger is kept.
// Pulses from 30 to 220 beats/min.
// Untrustworthy stretches, judged on quarter-second blocks against the median range of the
// last 20 s of 2 s windows: flat (a second or more under 1 % of it), clipped (20 ms or more
// at the extreme value seen so far; on a PPG 250 ms, or a plateau of 20 ms on the extreme
// entered and left by steps larger than the converter's level, flagged from one such
// plateau to the next), motion and, for an ECG, pops (the baseline moving by 3/4 of the
// range within half a second, flagged until it is back within half of it, for up to 5 s
// or while it keeps returning as an exponential of at most 8 s time constant does, up to
// 30 s). ECG motion: a block's range over 3 times it, or a jump over 5 times the usual
// steepest slope (a pop). PPG motion: the same, or a 2 s range over 1.2 times it, in a
// 2 s window that correlates with itself a beat interval earlier or later by less than
// 0.9, around a block whose own 0.75 s correlate by less than 0.95 and span over 0.8 of
// that range (judged some 3 s late;
// a pulse that grows stronger is not motion). Stretches under a second apart are merged.
// The kind suspected: the width at half height of the peaks at the beats found; a channel
// read as a PPG whose lower quartile is under 60 ms is an ECG's, one read as an ECG whose
// median is over 90 ms a pulse's (at least 10 beats).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fmri::physconv {

enum class CardiacKind { ppg, ecg };

// A stretch of the channel where no beat is trusted (flat, clipped, motion, an electrode
// pop): no beat is reported inside it, and none is guessed to fill it.
struct Stretch {
    double start = 0;   // s from the channel's first sample
    double length = 0;  // s
    std::string why;    // "flat", "clipped", "motion" or "pop" (ECG)
};

struct Beats {
    // s from the channel's first sample, strictly ascending, not rounded to any grid: for
    // an ECG each lies on its R peak, for a PPG on its systolic peak.
    std::vector<double> times;
    std::vector<Stretch> untrustworthy;  // ascending, not overlapping
    bool inverted = false;               // ECG only: the lead's R peaks pointed down
    // The kind the channel looks like when it does not look like the kind it was read as
    // (narrow QRS complexes read as a pulse, broad pulse waves read as an ECG); empty when
    // it looks like what it was read as, or when too little of it could be judged.
    std::optional<CardiacKind> kind_suspected;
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

    // Samples (and sample-sized values) held in its rings and queues: bounded by a few
    // seconds of the channel, whatever its length.
    std::size_t retained_samples() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// A second-order section (bilinear transform, coefficients normalised by a0), run in
// transposed direct form II. Designed for the channel's own rate.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;

    static Biquad lowpass(double f, double fs, double q);
    static Biquad highpass(double f, double fs, double q);
    static Biquad notch(double f, double fs, double q);
    static Biquad bandpass(double f, double fs, double q);  // 0 dB at f
    static Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2);
    double step(double x);
    double settle(double x);  // state of a constant input x since forever; gives the output
};

// Offset, in samples within [-0.5, 0.5], of the vertex of the parabola through three
// samples around a maximum y0; 0 when y0 is not a strict maximum.
double parabolic_offset(double ym, double y0, double yp);

// The whole channel at once.
Beats detect_beats(const std::vector<double>& x, double fs, CardiacKind kind);

}  // namespace fmri::physconv
