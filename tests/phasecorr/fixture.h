// Small simulated runs for the phase correction tests: a recording with regular heartbeats
// and a sinusoidal breath, and an image stack whose voxels carry fluctuations locked to
// both, on top of a level, a slow drift and a little noise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "physio.h"

namespace phasecorr_test {

struct SimParams {
    fmri::Profile profile = fmri::profile_a;
    int npix = 16;
    int nslc = 3;
    int nframes = 60;
    float TR = 1.0f;
    double time0 = 1.0;          // s of recording before the scan
    double heart_period = 0.9;   // s
    double breath_period = 4.1;  // s
    double card_amp = 40;        // largest cardiac amplitude of a voxel
    double resp_amp = 60;        // largest respiratory amplitude of a voxel
    double noise = 2;            // uniform noise half-width
};

struct Sim {
    SimParams params;
    std::string recording;            // the recording file's text
    std::vector<std::int16_t> stack;  // every image, slice-major
    // Per slice and frame (index slice * nframes + frame): the waveforms the voxels follow.
    std::vector<double> card_wave;  // cos of the true cardiac phase
    std::vector<double> resp_wave;  // the breath, -1..1

    std::int64_t npts() const { return static_cast<std::int64_t>(params.npix) * params.npix; }
    // Frames ifr of slice isl as one image.
    std::vector<std::int16_t> image(const std::vector<std::int16_t>& stack, int isl, int ifr) const;
};

Sim simulate(const SimParams& params);

// A recording's text from its three sections (trigger times in Tcard units, respiration
// samples, and an optional pulse section).
std::string recording_text(const std::vector<int>& triggers, const std::vector<int>& resp,
                           const std::vector<int>* pulse = nullptr);

// Writes a stack as one onefile or as per-image files "<base>.NNN", optionally big-endian.
void write_stack(const std::string& base, bool onefile, const std::vector<std::int16_t>& stack,
                 std::int64_t npts, bool big_endian = false);
// Reads a whole stack back in the given layout (nimg images).
std::vector<std::int16_t> read_stack(const std::string& base, bool onefile, std::int64_t nimg, std::int64_t npts);

// Amplitude of a waveform in the fitted frames (3 onward) of every voxel, by regression on
// the waveform after removing means; summed over voxels as absolute values.
double fluctuation(const Sim& sim, const std::vector<std::int16_t>& stack, const std::vector<double>& wave);

}  // namespace phasecorr_test
