#include "driver.h"

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "files.h"
#include "inplace.h"
#include "run.h"
#include "stackio.h"

namespace fmri::phasecorr {

namespace {

// Every corrected image leaves through here: a per-image stack corrected in place goes
// through temporary files, every other output straight to its file.
void put_image(std::optional<StackWriter>& out, std::optional<InPlaceWriter>& in_place, std::int64_t img,
               const sample_t* buf) {
    if (in_place)
        in_place->write(img, buf);
    else
        out->write(img, buf);
}

void report_slice(const FitReport& rep, int isl) {
    std::string zeroed;
    for (int k = 0; k < ncoef; ++k) {
        if (!rep.zero_sumsq[static_cast<std::size_t>(k)]) continue;
        if (!zeroed.empty()) zeroed += ' ';
        zeroed += coef_names[static_cast<std::size_t>(k)];
    }
    // After the slice's progress lines, also where both streams share one terminal or file.
    std::fflush(stdout);
    if (!zeroed.empty())
        std::fprintf(stderr, "slice %d: sum of squares is 0 for %s; coefficients set to 0\n", isl + 1,
                     zeroed.c_str());
    if (rep.uncorrected > 0)
        std::fprintf(stderr, "slice %d: %" PRId64 " voxel(s) left uncorrected: their fit is not finite\n", isl + 1,
                     rep.uncorrected);
}

}  // namespace

CoefFile::CoefFile(std::string name, std::int64_t npts, TransferLog& log)
    : name_(std::move(name)), npts_(npts), log_(log) {
    f_ = FileHandle::create(name_);
    if (!f_.is_open()) fatal("Can't open coeff file %s!\n", name_.c_str());
}

void CoefFile::failed(const char* what, int err) {
    // One message is enough to name the file; the run's last line says it again.
    if (!reported_)
        std::fprintf(stderr, "Can't %s coeff file %s: %s\n", what, name_.c_str(), std::strerror(err ? err : EIO));
    reported_ = true;
    log_.file_failed(name_);
}

void CoefFile::write_slice(const SliceStore& st, int isl) {
    const auto nbytes = static_cast<std::size_t>(npts_) * sizeof(float);
    for (int k = 0; k < ncoef; ++k) {
        const std::int64_t offset = (8 * static_cast<std::int64_t>(isl) + k) * npts_ * 4;
        errno = 0;
        if (f_.write_at(st.coef[static_cast<std::size_t>(k)].data(), nbytes, offset) < nbytes) failed("write", errno);
    }
}

void CoefFile::finish() {
    errno = 0;
    if (!f_.close()) failed("close", errno);
}

int run(const Settings& s, const Profile& profile) {
    const Geometry g = make_geometry(s.npix);
    const Layout layout = s.onefile ? Layout::onefile : Layout::per_image;

    // Before anything is opened for writing: a onefile output is truncated before the first
    // input image is read, and the coefficient file is created before the recording is read
    // (probe_recording below guards the recording itself).
    const std::int64_t nimg = static_cast<std::int64_t>(s.nslc) * s.nframes;
    const bool in_place = check_run_files(s, nimg);

    // Stores first, so that a run too large for memory fails before it creates any file.
    SliceStore st = make_slice_store(s.nframes, g.npts);
    std::vector<sample_t> buf1 = make_store<sample_t>(static_cast<std::size_t>(g.npts), "the image buffer");

    TransferLog log;
    // A onefile stack goes a run of images at a time straight between file and slice store;
    // per-image stacks an image at a time.
    std::optional<InputStack> in_runs;
    std::optional<StackReader> in;
    if (s.onefile)
        in_runs.emplace(s.infile, g, must_swap(SwapRule::little_host_and_bigin, s.bigin), log);
    else
        in.emplace(s.infile, g,
                   ReadStyle{layout, SwapRule::little_host_and_bigin, s.bigin, OnShortTransfer::carry_on, true}, log);
    probe_recording(s.physfile);
    std::optional<OutputStack> out_runs;
    std::optional<StackWriter> out;
    std::optional<InPlaceWriter> rewrite;
    if (in_place)
        rewrite.emplace(s.outfile, g, log);
    else if (s.makecor && s.onefile)
        out_runs.emplace(s.outfile, g, log);
    else if (s.makecor)
        out.emplace(s.outfile, g, WriteStyle{layout, OnShortTransfer::carry_on}, log);
    std::optional<CoefFile> coef;
    if (s.savecoef) coef.emplace(s.infile + ".retcof", g.npts, log);

    RunTiming timing{s.nframes, s.nslc, s.TR, s.Tscan, make_slorder(s.slicetime, s.nslc)};
    const PhaseTables phases = getphase(s.physfile, timing, profile);
    const TimeSums ts = time_sums(s.nframes);
    const int read_frames = images_per_transfer(g, s.nframes);

    for (int isl = 0; isl < s.nslc; ++isl) {
        std::printf("slice %d\n", isl + 1);
        std::printf("begin detrend\n");
        slice_start(st);
        const std::int64_t first = static_cast<std::int64_t>(isl) * s.nframes;
        if (in_runs) {
            // buf1 stands for the image buffer of an image-by-image reader: what a short read
            // of the slice's first image leaves unread keeps its samples, and afterwards it
            // holds the last image read.
            for (int f = 0; f < s.nframes; f += read_frames) {
                const int n = std::min(read_frames, s.nframes - f);
                sample_t* rows = frames_to_store(st, f);
                in_runs->read(first + f, n, rows, f == 0 ? buf1.data() : rows - g.npts);
                frames_stored(st, f, n);
            }
            std::copy_n(st.frame(s.nframes - 1), g.npts, buf1.data());
        } else {
            for (int ifr = 0; ifr < s.nframes; ++ifr) {
                in->read(first + ifr, buf1.data());
                frame_intake(st, ifr, buf1.data());
            }
        }
        trend_solve(st, ts);
        std::printf("begin fit\n");
        const FitReport rep = fourier_fit(st, phases, isl);
        if (coef) coef->write_slice(st, isl);
        if (s.makecor) {
            std::printf("apply correction\n");
            if (out_runs) {
                for (int ifr = 0; ifr < s.nframes;) {
                    const sample_t* frames = nullptr;
                    const int n = corrected_frames(st, ifr, s.mode, &frames);
                    out_runs->write(first + ifr, n, frames);
                    ifr += n;
                    // As if every corrected image had been built in buf1.
                    if (ifr == s.nframes) std::copy_n(frames + static_cast<std::int64_t>(n - 1) * g.npts, g.npts, buf1.data());
                }
            } else {
                for (int ifr = 0; ifr < s.nframes; ++ifr) {
                    correct_frame(st, ifr, s.mode, buf1.data());
                    put_image(out, rewrite, first + ifr, buf1.data());
                }
            }
        }
        report_slice(rep, isl);
    }

    if (out_runs) out_runs->finish();
    if (out) out->finish();
    if (coef) coef->finish();
    std::printf("Done!\n\n");
    return finish_status(log);
}

}  // namespace fmri::phasecorr
