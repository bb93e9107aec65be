#include "regress.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "files.h"
#include "run.h"

namespace fmri::physregr {

namespace {

// The corrected value of one voxel and frame, in single precision in exactly this order.
inline float corrected_value(float y, float b2, float b3, float b4, float b5, float xr, float xh,
                             float xrd, float xhd, float flagr, float flagh) {
    return y - flagr * (b2 * xr + b4 * xrd) - flagh * (b3 * xh + b5 * xhd);
}

// Pixels whose sums are accumulated together: 6 double sums each stay in the first-level
// cache while the frames stream past.
constexpr std::int64_t block = 512;

// Coefficients up to this magnitude cannot make a corrected value overflow (|xr|, |xh| <= 1
// and the differences <= 2), so only larger ones need the frames checked.
constexpr float safe_coefficient = 1.0e30f;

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

void fit_slice(const Design& d, const float* ydata, int nframes, std::int64_t npts, float flagr,
               float flagh, SliceFit& fit) {
    const Regressors& x = d.x;
    fit.nunfit = 0;
    double Sy[block], Syt[block], Syr[block], Syh[block], Syrd[block], Syhd[block];
    for (std::int64_t p0 = 0; p0 < npts; p0 += block) {
        const std::int64_t n = std::min(block, npts - p0);
        std::fill_n(Sy, n, 0.0);
        std::fill_n(Syt, n, 0.0);
        std::fill_n(Syr, n, 0.0);
        std::fill_n(Syh, n, 0.0);
        std::fill_n(Syrd, n, 0.0);
        std::fill_n(Syhd, n, 0.0);
        // Frames ascend for every voxel, so each voxel's sums keep their order; the inner
        // loop runs across voxels.
        for (int f = first_fitted_frame; f < nframes; f++) {
            const float* row = ydata + static_cast<std::int64_t>(f) * npts + p0;
            const float t = static_cast<float>(f);
            const float r = x.xr[f], h = x.xh[f], rd = x.xrd[f], hd = x.xhd[f];
            for (std::int64_t q = 0; q < n; q++) {
                const float y = row[q];
                Sy[q] += static_cast<double>(y);
                Syt[q] += static_cast<double>(t * y);
                Syr[q] += static_cast<double>(r * y);
                Syh[q] += static_cast<double>(h * y);
                Syrd[q] += static_cast<double>(rd * y);
                Syhd[q] += static_cast<double>(hd * y);
            }
        }
        for (std::int64_t q = 0; q < n; q++) {
            Vector B = {0.0f,
                        static_cast<float>(Sy[q]),
                        static_cast<float>(Syt[q]),
                        static_cast<float>(Syr[q]),
                        static_cast<float>(Syh[q]),
                        static_cast<float>(Syrd[q]),
                        static_cast<float>(Syhd[q])};
            lubksb(d.L, 6, d.indx, B);
            const std::int64_t p = p0 + q;
            fit.beta2[p] = B[3];
            fit.beta3[p] = B[4];
            fit.beta4[p] = B[5];
            fit.beta5[p] = B[6];
            bool unfit = !(std::isfinite(B[3]) && std::isfinite(B[4]) && std::isfinite(B[5]) &&
                           std::isfinite(B[6]));
            if (!unfit && !(std::fabs(B[3]) <= safe_coefficient && std::fabs(B[4]) <= safe_coefficient &&
                            std::fabs(B[5]) <= safe_coefficient && std::fabs(B[6]) <= safe_coefficient)) {
                for (int f = 0; f < nframes && !unfit; f++) {
                    const float v = corrected_value(ydata[static_cast<std::int64_t>(f) * npts + p], B[3], B[4],
                                                    B[5], B[6], x.xr[f], x.xh[f], x.xrd[f], x.xhd[f], flagr,
                                                    flagh);
                    unfit = !std::isfinite(v);
                }
            }
            fit.unfit[p] = unfit ? 1 : 0;
            fit.nunfit += unfit ? 1 : 0;
        }
    }
}

void correct_frame(const Design& d, const SliceFit& fit, const float* yrow, int f, float flagr,
                   float flagh, std::int64_t npts, sample_t* out) {
    const float xr = d.x.xr[f], xh = d.x.xh[f], xrd = d.x.xrd[f], xhd = d.x.xhd[f];
    for (std::int64_t p = 0; p < npts; p++) {
        const float y = yrow[p];
        const float v = corrected_value(y, fit.beta2[p], fit.beta3[p], fit.beta4[p], fit.beta5[p], xr, xh,
                                        xrd, xhd, flagr, flagh);
        // y is an exact 16-bit value, so an unfit voxel is written exactly as read.
        out[p] = saturate_sample(fit.unfit[p] ? y : v);
    }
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

void write_beta_file(const std::string& name, const std::vector<sample_t>& buf, TransferLog& log) {
    FileHandle f = FileHandle::create(name);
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

int regression_pass(const RunParams& rp, const Series& s, const Kernels& k, TransferLog& log) {
    if (rp.physonly) {
        const Design d = setup(s, k, 0);
        write_regressor_file(rp, d.x, log);
        std::printf("Done!\n");
        return finish_status(log);
    }

    const Geometry g = make_geometry(rp.npix);
    ReadStyle rstyle;
    rstyle.layout = Layout::onefile;
    rstyle.swap = SwapRule::little_host_and_bigin;
    rstyle.bigin = rp.bigin;
    rstyle.on_short = OnShortTransfer::carry_on;
    StackReader in(rp.infile, g, rstyle, log);

    // One slice's whole time series, so every input image is read exactly once.
    auto ydata = make_store<float>(static_cast<std::size_t>(rp.nframes) * static_cast<std::size_t>(g.npts),
                                   "the time series of a slice");
    // buf1 takes every input image and every corrected one: after a short read the samples
    // not read keep whatever it held last.
    auto buf1 = make_store<sample_t>(static_cast<std::size_t>(g.npts), "an image buffer");
    auto buf2 = make_store<sample_t>(static_cast<std::size_t>(g.npts), "an image buffer");
    auto buf3 = make_store<sample_t>(static_cast<std::size_t>(g.npts), "an image buffer");
    SliceFit fit = make_slice_fit(g.npts);

    WriteStyle wstyle;
    wstyle.layout = Layout::onefile;
    wstyle.on_short = OnShortTransfer::carry_on;
    StackWriter out(rp.outfile, g, wstyle, log);

    const float flagr = rp.flagr() ? 1.0f : 0.0f;
    const float flagh = rp.flagh() ? 1.0f : 0.0f;
    for (int isl = 0; isl < rp.nslc; isl++) {
        std::printf("slice %d   ", isl + 1);
        const Design d = setup(s, k, isl);
        if (isl == 0) write_regressor_file(rp, d.x, log);

        for (int f = 0; f < rp.nframes; f++) {
            const std::int64_t img = static_cast<std::int64_t>(isl) * rp.nframes + f;
            in.read(img, buf1.data());
            float* row = ydata.data() + static_cast<std::int64_t>(f) * g.npts;
            for (std::int64_t p = 0; p < g.npts; p++) row[p] = static_cast<float>(buf1[p]);
        }

        fit_slice(d, ydata.data(), rp.nframes, g.npts, flagr, flagh, fit);
        beta_map(fit.beta2, fit, buf2.data());
        beta_map(fit.beta3, fit, buf3.data());

        if (rp.writebetas) {
            const std::string betr = beta_name(rp.outfile, isl, ".betr");
            std::printf("write: %s  ", betr.c_str());
            write_beta_file(betr, buf2, log);
            const std::string beth = beta_name(rp.outfile, isl, ".beth");
            std::printf("%s\n", beth.c_str());
            write_beta_file(beth, buf3, log);
        } else {
            std::printf("\n");
        }

        for (int f = 0; f < rp.nframes; f++) {
            const std::int64_t img = static_cast<std::int64_t>(isl) * rp.nframes + f;
            correct_frame(d, fit, ydata.data() + static_cast<std::int64_t>(f) * g.npts, f, flagr, flagh,
                          g.npts, buf1.data());
            out.write(img, buf1.data());
        }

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
