/*
 * Measures how well a correction removed a known injected fluctuation from a simulated run,
 * reading the input stack, the corrected stack and the injected floats in lockstep, one image at a
 * time, slice by slice and frame by frame within each slice. For each slice, per-voxel running
 * sums against the frame index are built for the injected signal, for what remains of it after
 * correction, and for the input. These sums give each voxel's sum of squares about its
 * least-squares line, its mean and its drift over the run. The results are pooled into
 * StackFigures, which format_figures then turns into text.
 */
#include "stackstat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

namespace fmri::sim {

namespace {

// Running sums of one series per voxel against the frame index.
struct Sums {
    // s is Σy, sf is Σf·y and ss is Σy²; Σf and Σf² are the same for every voxel, so
    // compare_stacks works them out once in closed form.
    std::vector<double> s, sf, ss;
    explicit Sums(std::size_t n) : s(n, 0.0), sf(n, 0.0), ss(n, 0.0) {}
    void add(std::size_t p, double f, double y) {
        s[p] += y;
        sf[p] += f * y;
        ss[p] += y * y;
    }
    // One Sums serves every slice in turn, so memory stays at one slice's voxels.
    void clear() {
        std::fill(s.begin(), s.end(), 0.0);
        std::fill(sf.begin(), sf.end(), 0.0);
        std::fill(ss.begin(), ss.end(), 0.0);
    }
};

// gcount gives the bytes actually read, so a file that ends early returns false rather than
// leaving stale data counted as read.
bool read_exact(std::ifstream& in, void* buf, std::size_t n) {
    in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

}  // namespace

std::string compare_stacks(const std::string& input, const std::string& corrected, const std::string& truth,
                           int npix, int nslc, int nframes, StackFigures& out) {
    // With one frame Dff would be 0 and the drift would divide by it, and with two frames a line
    // passes through both points, leaving nothing to measure.
    if (npix < 1 || nslc < 1 || nframes < 3) return "the run needs npix >= 1, nslc >= 1 and nframes >= 3";
    std::ifstream fin(input, std::ios::binary), fcor(corrected, std::ios::binary), ftru(truth, std::ios::binary);
    if (!fin) return "cannot open " + input;
    if (!fcor) return "cannot open " + corrected;
    if (!ftru) return "cannot open " + truth;
    const auto npts = static_cast<std::size_t>(npix) * static_cast<std::size_t>(npix);
    const double n = nframes;
    // Sf = Σf and Sff = Σf² over f = 0…n−1; for n = 3, Sf = 3, Sff = 5 and Dff = 5 − 9/3 = 2.
    const double Sf = n * (n - 1) / 2, Sff = (n - 1) * n * (2 * n - 1) / 6;
    const double Dff = Sff - Sf * Sf / n;

    // Each frame reads npix² 16-bit samples per stack (npts*2 bytes) and npix² floats (npts*4
    // bytes) from the injected file.
    std::vector<std::int16_t> a(npts), b(npts);
    std::vector<float> t(npts);
    Sums inj(npts), left(npts), in(npts);
    double inj_ss = 0, left_ss = 0;
    out = StackFigures{};
    out.npix = npix;
    out.nslc = nslc;
    out.nframes = nframes;
    // The extremes start at ±infinity so that the first voxel sets them.
    out.min_input_mean = std::numeric_limits<double>::infinity();
    out.max_input_mean = -std::numeric_limits<double>::infinity();
    for (int s = 0; s < nslc; s++) {
        inj.clear();
        left.clear();
        in.clear();
        for (int f = 0; f < nframes; f++) {
            if (!read_exact(fin, a.data(), npts * 2)) return input + " is shorter than the run";
            if (!read_exact(fcor, b.data(), npts * 2)) return corrected + " is shorter than the run";
            if (!read_exact(ftru, t.data(), npts * 4)) return truth + " is shorter than the run";
            for (std::size_t p = 0; p < npts; p++) {
                // r is what the correction took out of the voxel; t − r is the injected part it
                // did not remove, which equals the corrected value minus (input − injected).
                const double r = static_cast<double>(a[p]) - b[p];
                inj.add(p, f, t[p]);
                left.add(p, f, t[p] - r);
                in.add(p, f, a[p]);
            }
        }
        for (std::size_t p = 0; p < npts; p++) {
            // Sum of squares about the least-squares line through the frames.
            auto detrended = [&](const Sums& x) {
                // For y = 0, 1, 2 with n = 3: s = 3, sf = 5, ss = 5, so dfy = 2 and 5 − 3 − 4/2 =
                // 0, a pure line. The max with 0 clamps small negative values caused by rounding.
                const double dfy = x.sf[p] - Sf * x.s[p] / n;
                return std::max(0.0, x.ss[p] - x.s[p] * x.s[p] / n - dfy * dfy / Dff);
            };
            // The slope dfy/Dff times n − 1 is the change from the first frame to the last; for
            // the series 0, 1, 2 that is 1 × 2 = 2.
            auto drift = [&](const Sums& x) { return (x.sf[p] - Sf * x.s[p] / n) / Dff * (n - 1); };
            const double ss = detrended(inj);
            // Only voxels whose injected signal varies about its line enter the rms figures, and
            // their residual is counted alongside them.
            if (ss > 0) {
                out.voxels_with_signal++;
                inj_ss += ss;
                left_ss += detrended(left);
            }
            // The correction should leave each voxel as it would be without the injected
            // fluctuation: compare with input - injected, whose mean and drift are `left`'s
            // offset from the corrected voxel's.
            out.max_mean_change = std::max(out.max_mean_change, std::fabs(left.s[p] / n));
            // These maxima and extremes cover every voxel, whether or not it carries signal.
            out.max_drift_change = std::max(out.max_drift_change, std::fabs(drift(left)));
            out.max_input_drift = std::max(out.max_input_drift, std::fabs(drift(in)));
            out.min_input_mean = std::min(out.min_input_mean, in.s[p] / n);
            out.max_input_mean = std::max(out.max_input_mean, in.s[p] / n);
        }
    }
    // When no voxel has signal, both rms values and the share stay 0.
    if (out.voxels_with_signal > 0) {
        // Both sums are divided by voxels × frames, giving an rms per voxel and frame; for
        // example, 100 voxels over 3 frames gives a divisor of 300.
        const double count = static_cast<double>(out.voxels_with_signal) * n;
        out.injected_rms = std::sqrt(inj_ss / count);
        out.residual_rms = std::sqrt(left_ss / count);
        // The share turns negative when the correction leaves more variance than was injected.
        out.share_removed = 1.0 - left_ss / inj_ss;
    }
    return "";
}

std::string format_figures(const StackFigures& f) {
    // snprintf cuts the text at the buffer's size, so the returned string always ends within it.
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Before/after, %d slices of %d x %d voxels, %d frames:\n"
                  "  fluctuation driven by respiration volume and heart rate, injected: rms %.2f\n"
                  "  left of it after the correction:                                   rms %.2f\n"
                  "  share of its variance removed:                                     %.1f %%\n"
                  "  voxel means kept:  largest change %.2f (voxel means %.0f to %.0f)\n"
                  "  voxel drifts kept: largest change over the run %.2f (input drifts up to %.1f)\n",
                  f.nslc, f.npix, f.npix, f.nframes, f.injected_rms, f.residual_rms, 100.0 * f.share_removed,
                  f.max_mean_change, f.min_input_mean, f.max_input_mean, f.max_drift_change, f.max_input_drift);
    return text;
}

}  // namespace fmri::sim
