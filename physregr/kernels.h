// Response kernels: how the signal follows a change of respiration volume and of heart
// rate, sampled once per frame over the first 40 s and scaled to a peak of 1.
#pragma once

#include <vector>

namespace fmri::physregr {

struct Kernels {
    int nhrf = 0;
    std::vector<float> hrfr;  // respiration kernel, sample i at i * TR seconds
    std::vector<float> hrfh;  // heart-rate kernel
    // Largest signed sample of each before scaling; 0 when a kernel has no positive sample
    // (it is then left unscaled and the run cannot use it).
    float maxr = 0;
    float maxh = 0;
    bool usable() const { return maxr > 0 && maxh > 0; }
};

// nhrf: 40 / TR in double precision, truncated; 0 for a TR outside the tool's domain.
int kernel_length(float TR);

// Builds both kernels with nhrf samples (none when nhrf <= 0).
Kernels makehrfs(int nhrf, float TR);

// Refuses (message, status 1) a time per frame for which a kernel has no positive sample.
void check_kernels(const Kernels& k, float TR);

}  // namespace fmri::physregr
