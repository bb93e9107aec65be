#include "regress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "files.h"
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

// The fit of one slice, begun while its frames are still being read: the helper adds each
// run of a few frames to every voxel's sums as soon as they are stored, and what is left
// once the last frame is in is shared by both threads, a block of voxels each. Every
// voxel's frames are still added one after the other in ascending order.
class FitPass {
public:
    FitPass(const Design& d, const sample_t* ydata, int nframes, std::int64_t npts, VoxelSums& sums,
            SliceHelper* helper)
        : d_(d), ydata_(ydata), nframes_(nframes), npts_(npts), sums_(sums), helper_(helper) {
        for (auto* v : {&sums_.Sy, &sums_.Syt, &sums_.Syr, &sums_.Syh, &sums_.Syrd, &sums_.Syhd})
            std::fill(v->begin(), v->end(), 0.0);
        if (helper_)
            ahead_.emplace(*helper_, first_fitted_frame, run_frames, [this](int f0, int f1) {
                for (std::int64_t p0 = 0; p0 < npts_; p0 += block)
                    add_frames(d_, ydata_, npts_, p0, std::min(block, npts_ - p0), f0, f1, sums_);
            });
    }
    FitPass(const FitPass&) = delete;
    FitPass& operator=(const FitPass&) = delete;

    // Frames 0 .. f are stored.
    void stored(int f) {
        if (ahead_) ahead_->stored(f + 1);
    }

    // Every frame is stored: the rest of the sums, then every voxel's solution.
    void finish(float flagr, float flagh, SliceFit& fit) {
        const int summed = ahead_ ? ahead_->stop() : first_fitted_frame;
        const std::int64_t nblocks = (npts_ + block - 1) / block;
        std::atomic<std::int64_t> nunfit{0};
        const auto one_block = [&](std::int64_t i) {
            const std::int64_t p0 = i * block, n = std::min(block, npts_ - p0);
            add_frames(d_, ydata_, npts_, p0, n, summed, nframes_, sums_);
            nunfit.fetch_add(solve_voxels(d_, sums_, ydata_, nframes_, npts_, flagr, flagh, p0, p0 + n, fit),
                             std::memory_order_relaxed);
        };
        if (helper_)
            helper_->for_each(nblocks, one_block);
        else
            for (std::int64_t i = 0; i < nblocks; i++) one_block(i);
        fit.nunfit = nunfit.load(std::memory_order_relaxed);
        list_unfit(fit, npts_);
    }

private:
    // Frames the helper adds at a time: enough to keep each block's sums in cache for a few
    // frames, few enough that it soon stops when asked.
    static constexpr int run_frames = 8;

    const Design& d_;
    const sample_t* ydata_;
    const int nframes_;
    const std::int64_t npts_;
    VoxelSums& sums_;
    SliceHelper* helper_;
    std::optional<FramesAhead> ahead_;  // declared last: stopped before the rest goes
};

// Frames per batch of corrected images: enough that handing a batch over costs little, few
// enough that the batches in flight stay small beside the slice's series.
int frames_per_batch(std::int64_t nbpi, int nframes) {
    constexpr std::int64_t batch_bytes = 1 << 19;
    constexpr std::int64_t most = 32;
    const std::int64_t n = std::clamp<std::int64_t>(batch_bytes / nbpi, 1, most);
    return static_cast<int>(std::min<std::int64_t>(n, nframes));
}

// Batches of corrected images in flight: the helper corrects up to this many ahead of the
// one being written.
constexpr int ring_slots = 4;

// Corrects every frame of the slice and writes it, in frame order: the helper corrects
// batches of frames ahead while this thread writes. Returns the last corrected image.
const sample_t* correct_and_write(const Design& d, const SliceFit& fit, const sample_t* ydata, int nframes,
                       std::int64_t npts, float flagr, float flagh, int batch, sample_t* ring_store,
                       std::int64_t first_image, ImageSink& out, SliceHelper& helper) {
    const int nbatch = (nframes + batch - 1) / batch;
    const std::int64_t slot_samples = static_cast<std::int64_t>(batch) * npts;
    const auto images = [&](int b) { return ring_store + (b % ring_slots) * slot_samples; };
    BatchRing ring(helper, nbatch, ring_slots, [&](int b) {
        const int f0 = b * batch;
        correct_frames(d, fit, ydata, f0, std::min(batch, nframes - f0), flagr, flagh, npts, images(b));
    });
    const AheadScope ahead(helper, ring);
    for (int b = 0; b < nbatch; b++) {
        ring.take(b);
        const int f0 = b * batch;
        out.write(first_image + f0, std::min(batch, nframes - f0), images(b));
        ring.release(b);
    }
    return images(nbatch - 1) + static_cast<std::int64_t>((nframes - 1) % batch) * npts;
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
    FitPass pass(d, ydata, nframes, npts, sums, helper);
    pass.stored(nframes - 1);
    pass.finish(flagr, flagh, fit);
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
    if (!f) {
        print_system_error("U Turkey...", errno);
        std::printf(open_message, name.c_str());
        end_run(1);
    }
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

void write_series_file(const RunParams& rp, const Series& s, TransferLog& log) {
    write_pairs(rp.physfile + ".rvhr", "error opening rvhr outfile= %s\n", s.nframes,
                [&](int f) { return std::pair{s.rv_at(f, 0), s.hrate_at(f, 0)}; }, log);
}

void write_regressor_file(const RunParams& rp, const Regressors& x, TransferLog& log) {
    write_pairs(rp.physfile + ".rvhrx", "error opening rvhrx outfile= %s\n", static_cast<int>(x.xr.size()),
                [&](int f) { return std::pair{x.xr[f], x.xh[f]}; }, log);
}

int regression_pass(const RunParams& rp, const Series& s, const Kernels& k, TransferLog& log, FileSystem& fs) {
    if (rp.physonly) {
        const Design d = setup(s, k, 0);
        write_regressor_file(rp, d.x, log);
        std::printf("Done!\n");
        return finish_status(log);
    }

    const Geometry g = make_geometry(rp.npix);
    ImageSource in(fs, rp.infile, g, {Layout::onefile, must_swap(SwapRule::little_host_and_bigin, rp.bigin)}, log);

    // One slice's whole time series, so every input image is read exactly once. The samples
    // stay 16-bit: each converts exactly to the float the fit and the correction use, and
    // the store is half the size (and half the memory traffic) of a float one.
    const std::int64_t npts = g.npts;
    auto ydata = make_store<sample_t>(static_cast<std::size_t>(rp.nframes) * static_cast<std::size_t>(npts),
                                      "the time series of a slice");
    // After a short read the samples not read keep what the image buffer of an
    // image-by-image pass held last: the image read before, or at the first frame of a
    // slice the last corrected image written (zeros at the very first).
    auto buf1 = make_store<sample_t>(static_cast<std::size_t>(npts), "an image buffer");
    auto buf2 = make_store<sample_t>(static_cast<std::size_t>(npts), "an image buffer");
    auto buf3 = make_store<sample_t>(static_cast<std::size_t>(npts), "an image buffer");
    SliceFit fit = make_slice_fit(npts);
    VoxelSums sums = make_voxel_sums(npts);
    // Frames read in one transfer.
    const int read_frames = images_per_transfer(g, rp.nframes);
    // Corrected images, a few batches of frames at a time.
    const int batch = frames_per_batch(g.nbpi, rp.nframes);
    auto ring = make_store<sample_t>(static_cast<std::size_t>(ring_slots) * static_cast<std::size_t>(batch) *
                                         static_cast<std::size_t>(npts),
                                     "the corrected images");
    SliceHelper helper(more_than_one_cpu());

    ImageSink out(fs, rp.outfile, g, {Layout::onefile}, log);

    const float flagr = rp.flagr() ? 1.0f : 0.0f;
    const float flagh = rp.flagh() ? 1.0f : 0.0f;
    for (int isl = 0; isl < rp.nslc; isl++) {
        std::printf("slice %d   ", isl + 1);
        const Design d = setup(s, k, isl);
        if (isl == 0) write_regressor_file(rp, d.x, log);

        const std::int64_t first = static_cast<std::int64_t>(isl) * rp.nframes;
        FitPass pass(d, ydata.data(), rp.nframes, npts, sums, &helper);
        // Straight into the store, a run of frames at a time. buf1 stands for the image
        // buffer of an image-by-image reader: what a short read of the slice's first image
        // leaves unread keeps buf1's samples.
        for (int f = 0; f < rp.nframes; f += read_frames) {
            const int n = std::min(read_frames, rp.nframes - f);
            sample_t* rows = ydata.data() + static_cast<std::int64_t>(f) * npts;
            in.read(first + f, n, rows, f == 0 ? buf1.data() : rows - npts);
            pass.stored(f + n - 1);
        }
        pass.finish(flagr, flagh, fit);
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

        const sample_t* last = correct_and_write(d, fit, ydata.data(), rp.nframes, npts, flagr, flagh, batch,
                                                 ring.data(), first, out, helper);
        // As if every corrected image had been built in buf1: the last one stays there for a
        // short read of the next slice.
        std::copy_n(last, npts, buf1.data());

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
