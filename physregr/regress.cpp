#include "regress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "files.h"
#include "pipeline.h"
#include "transfer.h"
#include "run.h"
#include "voxel_loop.h"

namespace fmri::physregr {

namespace {

// The corrected value of one voxel and frame, in single precision in exactly this order.
inline float corrected_value(float y, float b2, float b3, float b4, float b5, float xr, float xh,
                             float xrd, float xhd, float flagr, float flagh) {
    return y - flagr * (b2 * xr + b4 * xrd) - flagh * (b3 * xh + b5 * xhd);
}

// Voxels whose sums are accumulated together: a block's 6 double sums stay in the
// first-level cache while the frames stream past.
constexpr std::int64_t block = 512;

// Coefficients up to this magnitude cannot make a corrected value overflow (|xr|, |xh| <= 1
// and the differences <= 2), so only larger ones need the frames checked.
constexpr float safe_coefficient = 1.0e30f;

// The six per-voxel sums of a slice, for every voxel, so that frames can be added to them
// while later frames are still being read.
struct VoxelSums {
    std::vector<double> Sy, Syt, Syr, Syh, Syrd, Syhd;
};

VoxelSums make_voxel_sums(std::int64_t npts) {
    const auto n = static_cast<std::size_t>(npts);
    return {make_store<double>(n, "the voxel sums"), make_store<double>(n, "the voxel sums"),
            make_store<double>(n, "the voxel sums"), make_store<double>(n, "the voxel sums"),
            make_store<double>(n, "the voxel sums"), make_store<double>(n, "the voxel sums")};
}

// Adds frames [f0, f1) of voxels [p0, p0 + n) to their sums. Frames ascend for every voxel,
// so each voxel's sums keep their order; the inner loop runs across voxels.
VOXEL_LOOP
void add_frames(const sample_t* __restrict ydata, std::int64_t npts, std::int64_t p0, std::int64_t n, int f0,
                int f1, const float* __restrict xr, const float* __restrict xh, const float* __restrict xrd,
                const float* __restrict xhd, double* __restrict Sy, double* __restrict Syt,
                double* __restrict Syr, double* __restrict Syh, double* __restrict Syrd,
                double* __restrict Syhd) {
    for (int f = f0; f < f1; f++) {
        const sample_t* row = ydata + static_cast<std::int64_t>(f) * npts + p0;
        const float t = static_cast<float>(f);
        const float r = xr[f], h = xh[f], rd = xrd[f], hd = xhd[f];
        for (std::int64_t q = 0; q < n; q++) {
            const float y = static_cast<float>(row[q]);
            Sy[q] += static_cast<double>(y);
            Syt[q] += static_cast<double>(t * y);
            Syr[q] += static_cast<double>(r * y);
            Syh[q] += static_cast<double>(h * y);
            Syrd[q] += static_cast<double>(rd * y);
            Syhd[q] += static_cast<double>(hd * y);
        }
    }
}

void add_frames(const Design& d, const sample_t* ydata, std::int64_t npts, std::int64_t p0, std::int64_t n, int f0,
                int f1, VoxelSums& s) {
    const Regressors& x = d.x;
    add_frames(ydata, npts, p0, n, f0, f1, x.xr.data(), x.xh.data(), x.xrd.data(), x.xhd.data(), s.Sy.data() + p0,
               s.Syt.data() + p0, s.Syr.data() + p0, s.Syh.data() + p0, s.Syrd.data() + p0, s.Syhd.data() + p0);
}

// Voxels corrected together: their coefficients stay in the first-level cache while every
// frame of a batch is corrected.
constexpr std::int64_t chunk = 512;

// Corrected samples of voxels [0, npts) for nf consecutive frames: ydata and the regressors
// start at the first of them, and frame k goes to out + k * npts. The flags are 0 or 1;
// with both 1 they are left out, which changes no bit (1 * x is x).
// Inlined into each build of correct_voxels, so that it is built for that processor too.
template <bool both_flags>
__attribute__((always_inline)) inline void correct_voxels_with(
    std::int64_t npts, int nf, const sample_t* __restrict ydata, const float* __restrict xr,
    const float* __restrict xh, const float* __restrict xrd, const float* __restrict xhd, const float* __restrict b2,
    const float* __restrict b3, const float* __restrict b4, const float* __restrict b5, float flagr, float flagh,
    sample_t* __restrict out) {
    const float fr = both_flags ? 1.0f : flagr, fh = both_flags ? 1.0f : flagh;
    float v[chunk];
    for (std::int64_t i0 = 0; i0 < npts; i0 += chunk) {
        const std::int64_t m = std::min(chunk, npts - i0);
        for (int k = 0; k < nf; k++) {
            const sample_t* y = ydata + k * npts + i0;
            const float r = xr[k], h = xh[k], rd = xrd[k], hd = xhd[k];
            for (std::int64_t i = 0; i < m; i++) {
                const std::int64_t p = i0 + i;
                v[i] = corrected_value(static_cast<float>(y[i]), b2[p], b3[p], b4[p], b5[p], r, h, rd, hd, fr, fh);
            }
            // The values of fitted voxels are finite; any other (of an unfit voxel, replaced
            // afterwards) still converts within range.
            saturate_finite_samples(v, out + k * npts + i0, m);
        }
    }
}

VOXEL_LOOP
void correct_voxels(std::int64_t npts, int nf, const sample_t* __restrict ydata, const float* __restrict xr,
                    const float* __restrict xh, const float* __restrict xrd, const float* __restrict xhd,
                    const float* __restrict b2, const float* __restrict b3, const float* __restrict b4,
                    const float* __restrict b5, float flagr, float flagh, sample_t* __restrict out) {
    if (flagr == 1.0f && flagh == 1.0f)
        correct_voxels_with<true>(npts, nf, ydata, xr, xh, xrd, xhd, b2, b3, b4, b5, flagr, flagh, out);
    else
        correct_voxels_with<false>(npts, nf, ydata, xr, xh, xrd, xhd, b2, b3, b4, b5, flagr, flagh, out);
}

// Solves voxels [begin, end) (at most one block) from their finished sums; returns how many
// are unfit. Touches only those voxels' entries of fit, so blocks can be solved at once.
std::int64_t solve_voxels(const Design& d, const VoxelSums& s, const sample_t* ydata, int nframes,
                          std::int64_t npts, float flagr, float flagh, std::int64_t begin, std::int64_t end,
                          SliceFit& fit) {
    const Regressors& x = d.x;
    const std::int64_t n = end - begin;
    // The right-hand sides, the sums rounded to single precision in the order of the terms,
    // and their solutions.
    float rhs[7][block], sol[7][block];
    for (std::int64_t q = 0; q < n; q++) {
        const std::int64_t p = begin + q;
        rhs[1][q] = static_cast<float>(s.Sy[p]);
        rhs[2][q] = static_cast<float>(s.Syt[p]);
        rhs[3][q] = static_cast<float>(s.Syr[p]);
        rhs[4][q] = static_cast<float>(s.Syh[p]);
        rhs[5][q] = static_cast<float>(s.Syrd[p]);
        rhs[6][q] = static_cast<float>(s.Syhd[p]);
    }
    const float* in[7] = {nullptr, rhs[1], rhs[2], rhs[3], rhs[4], rhs[5], rhs[6]};
    float* out[7] = {nullptr, sol[1], sol[2], sol[3], sol[4], sol[5], sol[6]};
    lubksb_columns(d.L, 6, d.indx, in, out, n);

    std::int64_t nunfit = 0;
    for (std::int64_t q = 0; q < n; q++) {
        const std::int64_t p = begin + q;
        const float b2 = sol[3][q], b3 = sol[4][q], b4 = sol[5][q], b5 = sol[6][q];
        fit.beta2[p] = b2;
        fit.beta3[p] = b3;
        fit.beta4[p] = b4;
        fit.beta5[p] = b5;
        bool unfit = !(std::isfinite(b2) && std::isfinite(b3) && std::isfinite(b4) && std::isfinite(b5));
        if (!unfit && !(std::fabs(b2) <= safe_coefficient && std::fabs(b3) <= safe_coefficient &&
                        std::fabs(b4) <= safe_coefficient && std::fabs(b5) <= safe_coefficient)) {
            for (int f = 0; f < nframes && !unfit; f++) {
                const float y = static_cast<float>(ydata[static_cast<std::int64_t>(f) * npts + p]);
                const float v = corrected_value(y, b2, b3, b4, b5, x.xr[f], x.xh[f], x.xrd[f], x.xhd[f], flagr, flagh);
                unfit = !std::isfinite(v);
            }
        }
        fit.unfit[p] = unfit ? 1 : 0;
        nunfit += unfit ? 1 : 0;
    }
    return nunfit;
}

void list_unfit(SliceFit& fit, std::int64_t npts) {
    fit.unfit_voxels.clear();
    if (fit.nunfit == 0) return;
    fit.unfit_voxels.reserve(static_cast<std::size_t>(fit.nunfit));
    for (std::int64_t p = 0; p < npts; p++)
        if (fit.unfit[p]) fit.unfit_voxels.push_back(p);
}

void zero_sums(VoxelSums& s) {
    for (auto* v : {&s.Sy, &s.Syt, &s.Syr, &s.Syh, &s.Syrd, &s.Syhd}) std::fill(v->begin(), v->end(), 0.0);
}

// The sums of every voxel, grown a run of frames at a time while later frames are read.
RunningSums running_sums(const Design& d, const sample_t* ydata, std::int64_t npts, VoxelSums& sums) {
    return {.first = first_fitted_frame, .add = [&d, ydata, npts, &sums](int f0, int f1) {
                for (std::int64_t p0 = 0; p0 < npts; p0 += block)
                    add_frames(d, ydata, npts, p0, std::min(block, npts - p0), f0, f1, sums);
            }};
}

// Every frame is stored and frames first_fitted_frame .. summed - 1 are in the sums: the
// rest of the sums, then every voxel's solution, a block of voxels at a time (shared with
// the helper when there is one). Every voxel's frames are still added in ascending order.
void finish_fit(const Design& d, const sample_t* ydata, int nframes, std::int64_t npts, int summed, VoxelSums& sums,
                float flagr, float flagh, SliceFit& fit, SliceHelper* helper) {
    const std::int64_t nblocks = (npts + block - 1) / block;
    std::atomic<std::int64_t> nunfit{0};
    const auto one_block = [&](std::int64_t i) {
        const std::int64_t p0 = i * block, n = std::min(block, npts - p0);
        add_frames(d, ydata, npts, p0, n, summed, nframes, sums);
        nunfit.fetch_add(solve_voxels(d, sums, ydata, nframes, npts, flagr, flagh, p0, p0 + n, fit),
                         std::memory_order_relaxed);
    };
    if (helper)
        helper->for_each(nblocks, one_block);
    else
        for (std::int64_t i = 0; i < nblocks; i++) one_block(i);
    fit.nunfit = nunfit.load(std::memory_order_relaxed);
    list_unfit(fit, npts);
}

}  // namespace

SliceFit make_slice_fit(std::int64_t npts) {
    const auto n = static_cast<std::size_t>(npts);
    SliceFit fit;
    fit.beta2 = make_store<float>(n, "the coefficient maps");
    fit.beta3 = make_store<float>(n, "the coefficient maps");
    fit.beta4 = make_store<float>(n, "the coefficient maps");
    fit.beta5 = make_store<float>(n, "the coefficient maps");
    fit.unfit = make_store<unsigned char>(n, "the coefficient maps");
    return fit;
}

void fit_slice(const Design& d, const sample_t* ydata, int nframes, std::int64_t npts, float flagr,
               float flagh, SliceFit& fit, SliceHelper* helper) {
    VoxelSums sums = make_voxel_sums(npts);
    finish_fit(d, ydata, nframes, npts, first_fitted_frame, sums, flagr, flagh, fit, helper);
}

void correct_frames(const Design& d, const SliceFit& fit, const sample_t* ydata, int f0, int nf, float flagr,
                    float flagh, std::int64_t npts, sample_t* out) {
    const sample_t* y = ydata + static_cast<std::int64_t>(f0) * npts;
    correct_voxels(npts, nf, y, d.x.xr.data() + f0, d.x.xh.data() + f0, d.x.xrd.data() + f0, d.x.xhd.data() + f0,
                   fit.beta2.data(), fit.beta3.data(), fit.beta4.data(), fit.beta5.data(), flagr, flagh, out);
    // Unfit voxels (the only ones whose corrected values may not be finite) as read.
    for (int k = 0; k < nf; k++)
        for (const std::int64_t p : fit.unfit_voxels) out[k * npts + p] = y[k * npts + p];
}

void beta_map(const std::vector<float>& beta, const SliceFit& fit, sample_t* out) {
    for (std::size_t p = 0; p < beta.size(); p++)
        out[p] = fit.unfit[p] ? sample_t{0} : saturate_sample(beta[p] * 100.0f);
}

namespace {

// Writes one text file of nframes lines "%f  %f\n".
template <class Line>
void write_pairs(const std::string& name, const char* open_message, int nframes, Line line,
                 TransferLog& log) {
    TextFile f = create_text(name);
    if (!f)
        fail({{Stream::err, system_error_line("U Turkey...", errno)}, {Stream::out, format(open_message, name.c_str())}});
    for (int i = 0; i < nframes; i++) {
        const auto [a, b] = line(i);
        std::fprintf(f.get(), "%f  %f\n", static_cast<double>(a), static_cast<double>(b));
    }
    if (!close_text(f)) {
        std::fflush(stdout);
        std::fprintf(stderr, "Can't write %s: %s\n", name.c_str(), std::strerror(errno));
        log.file_failed(name);
    }
}

void write_beta_file(FileSystem& fs, const std::string& name, const std::vector<sample_t>& buf, TransferLog& log) {
    FileHandle f = fs.create(name);
    if (!f.is_open()) fatal("Can't open image_file %s!\n", name.c_str());
    const std::size_t nbytes = buf.size() * sizeof(sample_t);
    bool ok = f.write_at(buf.data(), nbytes, 0) == nbytes;
    if (!f.close()) ok = false;
    if (!ok) {
        std::fputs("Can't write image_file\n", stderr);
        ++log.failed_writes;
    }
}

}  // namespace

std::string beta_name(const std::string& outfile, int isl, const char* suffix) {
    char num[16];
    std::snprintf(num, sizeof num, "%02d", isl + 1);
    return outfile + num + suffix;
}

void write_series_file(const Params& rp, const Series& s, TransferLog& log) {
    write_pairs(rp.physfile + ".rvhr", "error opening rvhr outfile= %s\n", s.nframes,
                [&](int f) { return std::pair{s.rv_at(f, 0), s.hrate_at(f, 0)}; }, log);
}

void write_regressor_file(const Params& rp, const Regressors& x, TransferLog& log) {
    write_pairs(rp.physfile + ".rvhrx", "error opening rvhrx outfile= %s\n", static_cast<int>(x.xr.size()),
                [&](int f) { return std::pair{x.xr[f], x.xh[f]}; }, log);
}

int regression_pass(const Params& rp, const Series& s, const Kernels& k, TransferLog& log, FileSystem& fs) {
    if (rp.physonly) {
        const Design d = setup(s, k, 0);
        write_regressor_file(rp, d.x, log);
        std::printf("Done!\n");
        return finish_status(log);
    }

    const Geometry g = make_geometry(rp.npix);
    SourceOf<ImageSource> in(fs, rp.infile, g, SourceStyle{Layout::onefile, must_swap(SwapRule::little_host_and_bigin, rp.bigin)}, log);

    // One slice's whole time series, so every input image is read exactly once. The samples
    // stay 16-bit: each converts exactly to the float the fit and the correction use, and
    // the store is half the size (and half the memory traffic) of a float one.
    const std::int64_t npts = g.npts;
    auto ydata = make_store<sample_t>(static_cast<std::size_t>(rp.nframes) * static_cast<std::size_t>(npts),
                                      "the time series of a slice");
    SlicePipeline pipe(ydata.data(), rp.nframes, npts, images_per_transfer(g, rp.nframes), more_than_one_cpu());
    auto buf2 = make_store<sample_t>(static_cast<std::size_t>(npts), "an image buffer");
    auto buf3 = make_store<sample_t>(static_cast<std::size_t>(npts), "an image buffer");
    SliceFit fit = make_slice_fit(npts);
    VoxelSums sums = make_voxel_sums(npts);

    SinkOf<ImageSink> out(fs, rp.outfile, g, SinkStyle{Layout::onefile}, log);

    const float flagr = rp.flagr() ? 1.0f : 0.0f;
    const float flagh = rp.flagh() ? 1.0f : 0.0f;
    for (int isl = 0; isl < rp.nslc; isl++) {
        std::printf("slice %d   ", isl + 1);
        const Design d = setup(s, k, isl);
        if (isl == 0) write_regressor_file(rp, d.x, log);

        const std::int64_t first = static_cast<std::int64_t>(isl) * rp.nframes;
        zero_sums(sums);
        const int summed = pipe.read(in, first, running_sums(d, ydata.data(), npts, sums));
        finish_fit(d, ydata.data(), rp.nframes, npts, summed, sums, flagr, flagh, fit, pipe.helper());
        beta_map(fit.beta2, fit, buf2.data());
        beta_map(fit.beta3, fit, buf3.data());
        if (rp.writebetas) {
            const std::string betr = beta_name(rp.outfile, isl, ".betr");
            std::printf("write: %s  ", betr.c_str());
            write_beta_file(fs, betr, buf2, log);
            const std::string beth = beta_name(rp.outfile, isl, ".beth");
            std::printf("%s\n", beth.c_str());
            write_beta_file(fs, beth, buf3, log);
        } else {
            std::printf("\n");
        }

        pipe.correct_and_write(out, first, [&](int f0, int nf, sample_t* images) {
            correct_frames(d, fit, ydata.data(), f0, nf, flagr, flagh, npts, images);
        });

        if (fit.nunfit > 0) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "slice %d: %lld of %lld voxels left uncorrected (their fit is not a finite "
                         "number; beta maps 0 there)\n",
                         isl + 1, static_cast<long long>(fit.nunfit), static_cast<long long>(g.npts));
        }
    }
    out.finish();
    std::printf("Done!\n\n");
    return finish_status(log);
}

}  // namespace fmri::physregr
