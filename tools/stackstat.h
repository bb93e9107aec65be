// Before/after figures of a correction on a simulated run: how much of the injected
// physiological fluctuation was removed, and whether every voxel kept its mean and drift.
#pragma once

#include <cstdint>
#include <string>

namespace fmri::sim {

struct StackFigures {
    int npix = 0, nslc = 0, nframes = 0;
    std::int64_t voxels_with_signal = 0;  // voxels whose injected signal is not flat
    double injected_rms = 0;   // injected signal, each voxel's mean and linear trend removed
    double residual_rms = 0;   // what is left of it in the corrected stack, likewise
    double share_removed = 0;  // 1 - residual variance / injected variance
    // Largest difference of a voxel's mean, and of its linear drift over the run, between the
    // corrected stack and the input without the injected fluctuation.
    double max_mean_change = 0;
    double max_drift_change = 0;
    double max_input_drift = 0;   // largest |linear drift over the run| of an input voxel
    double min_input_mean = 0, max_input_mean = 0;
};

// input and corrected: onefile stacks in host byte order; truth: the simulator's ".rvhrsig"
// floats. Returns an empty string, or what went wrong.
std::string compare_stacks(const std::string& input, const std::string& corrected, const std::string& truth,
                           int npix, int nslc, int nframes, StackFigures& out);

std::string format_figures(const StackFigures& f);

}  // namespace fmri::sim
