// A deterministic simulator of functional runs with physiological noise: a recording
// (cardiac triggers, optionally the pulse waveform, respiration) and an image stack whose
// voxels carry a baseline, a linear drift, noise, fluctuations that follow respiration
// volume and heart rate through slow responses, and fluctuations locked to the cardiac and
// respiratory phases. Standard library only (and the correction tools' slice order); its
// own random generator, so a seed gives the same files with any compiler and library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fmri::sim {

// xoshiro256**, seeded through splitmix64.
class Rng {
public:
    explicit Rng(std::uint64_t seed);
    std::uint64_t next();
    double uniform();  // [0, 1)
    double gauss();    // standard normal (polar method)

private:
    std::uint64_t s_[4];
};

// 65536 quantiles of the standard normal distribution at (i + 0.5) / 65536: indexed by 16
// random bits, a fast normal draw for voxel noise.
const std::vector<float>& normal_table();

struct Options {
    std::string stack;     // output stack (one file, or the base of per-image files)
    std::string physfile;  // output recording
    int nframes = 0;
    int nslc = 0;
    double TR = 0;
    int npix = 64;
    char profile = 'a';  // 'a': cardiac 0.01 s, respiration 0.04 s; 'b': both 0.025 s
    std::uint64_t seed = 1;
    int slicetime = 1;   // 0 none, 1 sequential, 2 interleaved
    double lead = 10.0;  // s of recording before the scan
    bool pulse = false;      // also write the pulse waveform section
    bool per_image = false;  // one file per image instead of one file
    bool truth = false;      // also write the injected signals
    bool big_endian = false; // store the stack big-endian
};

double cardiac_interval(char profile);      // Tcard, s
double respiration_interval(char profile);  // Tresp, s

// The simulated subject over the whole recording (time 0 = start of the recording).
struct Physiology {
    double duration = 0;      // s
    double scan_start = 0;    // s: where the scan starts on the recording's axis
    double lead = 0;          // the same unrounded (scan_start is single precision, as the
                              // tools' time0): a recording starting this long before the
                              // first volume ends exactly at the scan end
    double Tcard = 0, Tresp = 0;
    std::vector<double> beats;        // true heart beats, s
    std::vector<double> resp_phase;   // breathing phase (rad) at every respiration sample
    std::vector<double> depth;        // breathing depth envelope at every respiration sample
    std::vector<double> heart_rate;   // heart rate (beats/min) at every respiration sample
    std::vector<int> stored;          // stored triggers, Tcard units (a few missed, a few extra)
    std::vector<int> resp;            // respiration samples
    std::vector<int> pulse;           // pulse waveform samples (Tcard), when requested

    // Values between samples, by linear interpolation (clamped at the ends).
    double at(const std::vector<double>& v, double t) const;
    double cardiac_phase(double t) const;  // rad, from the true beats
};

Physiology simulate_physiology(const Options& o);

// The recording file: triggers, -9999, respiration, and (-P) -8888 and the pulse waveform.
// Returns false (errno set) when the file cannot be written.
bool write_recording(const Physiology& ph, const Options& o);

// Seconds after the first volume at which the slice at `position` of frame `frame` is
// acquired: the time every simulated fluctuation is sampled at.
double acquisition_time(const Options& o, int position, int frame);

// What drives the voxel fluctuations, per slice and frame (entry s * nframes + f).
struct Drivers {
    std::vector<float> xr, xh;  // RV and HR convolved with slow responses, largest magnitude 1
    std::vector<float> cc, cs;  // cosine and sine of the cardiac phase
    std::vector<float> rc, rs;  // cosine and sine of the respiratory phase
};
Drivers make_drivers(const Physiology& ph, const Options& o);

// Writes the stack (and with truth the ".rvhrsig" and ".phasesig" float files). Returns an
// empty string on success, else a message.
std::string write_stack(const Drivers& d, const Options& o);

}  // namespace fmri::sim
