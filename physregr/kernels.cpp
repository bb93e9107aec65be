/*
 * Samples two response kernels every TR over 40 s, one for respiration and one for heart rate, and
 * scales each so that its largest sample is 1. kernel_length gives the sample count that makehrfs
 * is handed. check_kernels ends the run through fatal when the kernels are not usable, naming the
 * kernel at fault.
 */
#include "kernels.h"

#include <climits>
#include <cmath>

#include "run.h"

namespace fmri::physregr {

int kernel_length(float TR) {
    // This is the number of samples covering 40 s, truncated: TR 2 gives 20, and TR 0.75 gives 53.
    const double n = 40.0 / static_cast<double>(TR);
    // The driver refuses TR below 0.001 s before this matters, so n is at most 40000.
    if (!(n >= 0.0) || !(n < static_cast<double>(INT_MAX))) return 0;
    return static_cast<int>(n);
}

Kernels makehrfs(int nhrf, float TR) {
    Kernels k;
    k.nhrf = nhrf > 0 ? nhrf : 0;
    k.hrfr = make_store<float>(static_cast<std::size_t>(k.nhrf), "the respiration kernel");
    k.hrfh = make_store<float>(static_cast<std::size_t>(k.nhrf), "the heart-rate kernel");
    float maxr = 0.0f, maxh = 0.0f;
    for (int i = 0; i < k.nhrf; i++) {
        const float t = static_cast<float>(i) * TR;
        // Single-precision powers, widened; exponentials and the sum in double.
        const double r = 0.6 * static_cast<double>(powf(t, 2.1f)) * std::exp(static_cast<double>(-t) / 1.6) -
                         0.0023 * static_cast<double>(powf(t, 3.54f)) * std::exp(static_cast<double>(-t) / 4.25);
        const float d = t - 12.0f;
        // The heart-rate kernel subtracts a Gaussian centred at 12 s, which is 2.1277 deep at its
        // centre.
        const float nd2 = -d * d;
        const double h = 0.6 * static_cast<double>(powf(t, 2.7f)) * std::exp(static_cast<double>(-t) / 1.6) +
                         -2.1277 * std::exp(static_cast<double>(nd2) / 18.0);
        k.hrfr[i] = static_cast<float>(r);
        k.hrfh[i] = static_cast<float>(h);
        // Signed maxima: negative lobes never raise them.
        if (k.hrfr[i] > maxr) maxr = k.hrfr[i];
        if (k.hrfh[i] > maxh) maxh = k.hrfh[i];
    }
    k.maxr = maxr;
    k.maxh = maxh;
    // A maximum left at 0 means no sample was positive. That kernel is then left unscaled,
    // avoiding a division by 0, and check_kernels judges it.
    if (maxr > 0.0f)
        for (int i = 0; i < k.nhrf; i++) k.hrfr[i] = k.hrfr[i] / maxr;
    if (maxh > 0.0f)
        for (int i = 0; i < k.nhrf; i++) k.hrfh[i] = k.hrfh[i] / maxh;
    return k;
}

void check_kernels(const Kernels& k, float TR) {
    if (k.usable()) return;
    fatal("Time per frame %g s is not supported: the %s response kernel has no positive sample "
          "at this sampling (the time per frame must be below about 7.06 s)\n",
          static_cast<double>(TR), k.maxr > 0 ? "heart-rate" : "respiration");
}

}  // namespace fmri::physregr
