#include "driver.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "files.h"
#include "inplace.h"
#include "pipeline.h"
#include "run.h"
#include "transfer.h"

namespace fmri::phasecorr {

namespace {

// Samples a short read leaves unread keep those of the image before, or at a slice's first
// frame those of the last image corrected (the pipeline passes it as `before`).
std::unique_ptr<FrameSource> open_input(const Params& s, Geometry g, FileSystem& fs, TransferLog& log) {
    const Layout layout = s.onefile ? Layout::onefile : Layout::per_image;
    return std::make_unique<SourceOf<ImageSource>>(
        fs, s.infile, g, SourceStyle{layout, must_swap(SwapRule::little_host_and_bigin, s.bigin)}, log);
}

// A per-image stack corrected in place goes an image at a time through temporary files.
class InPlaceSink final : public FrameSink {
public:
    InPlaceSink(FileSystem& fs, const std::string& base, Geometry g, TransferLog& log)
        : npts_(g.npts), out_(fs, base, g, log) {}
    void write(std::int64_t k0, std::int64_t n, const sample_t* images) override {
        for (std::int64_t j = 0; j < n; ++j) out_.write(k0 + j, images + j * npts_);
    }
    void finish() override {}

private:
    std::int64_t npts_;
    InPlaceWriter out_;
};

// Null for a run that writes no images.
std::unique_ptr<FrameSink> create_output(const Params& s, Geometry g, bool in_place, FileSystem& fs,
                                         TransferLog& log) {
    if (in_place) return std::make_unique<InPlaceSink>(fs, s.outfile, g, log);
    if (!s.makecor) return nullptr;
    const Layout layout = s.onefile ? Layout::onefile : Layout::per_image;
    return std::make_unique<SinkOf<ImageSink>>(fs, s.outfile, g, SinkStyle{layout}, log);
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

CoefFile::CoefFile(FileSystem& fs, std::string name, std::int64_t npts, TransferLog& log)
    : name_(std::move(name)), npts_(npts), log_(log) {
    f_ = fs.create(name_);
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

int run(const Params& s, const Profile& profile, FileSystem& fs) {
    const Geometry g = make_geometry(s.npix);

    // Before anything is opened for writing: a onefile output is truncated before the first
    // input image is read, and the coefficient file is created before the recording is read.
    const std::int64_t nimg = static_cast<std::int64_t>(s.nslc) * s.nframes;
    const bool in_place = check_run_files(s, nimg);
    std::vector<float> slice_frac;
    if (s.timesfile) slice_frac = read_slice_times(*s.timesfile, s.TR_decimal, s.nslc, fs);

    // Stores first, so that a run too large for memory fails before it creates any file.
    SliceStore st = make_slice_store(s.nframes, g.npts);
    SlicePipeline pipe(st.ydata.data(), s.nframes, g.npts, images_per_transfer(g, s.nframes), more_than_one_cpu());

    TransferLog log;
    const std::unique_ptr<FrameSource> in = open_input(s, g, fs, log);
    // The outputs are created before the recording is reported on, so that a run refused for
    // what the recording holds leaves them behind, empty. A recording that cannot be read at
    // all (a folder, a missing file) or is no recording (say the outfile and physfile words
    // were swapped, and the output would replace the recording) is refused before that.
    RecordingSections recording = read_recording(s.physfile, fs);
    const std::unique_ptr<FrameSink> out = create_output(s, g, in_place, fs, log);
    std::optional<CoefFile> coef;
    if (s.savecoef) coef.emplace(fs, s.infile + ".retcof", g.npts, log);

    RunTiming timing{s.nframes, s.nslc, s.TR, s.Tscan, make_slorder(s.slicetime, s.nslc), std::move(slice_frac)};
    const PhaseTables phases = getphase(std::move(recording), s.physfile, timing, profile);
    const TimeSums ts = time_sums(s.nframes);
    const RunningSums trend{.first = first_fitted_frame,
                            .add = [&st](int f0, int f1) { trend_add_frames(st, f0, f1); }};

    for (int isl = 0; isl < s.nslc; ++isl) {
        std::printf("slice %d\n", isl + 1);
        std::printf("begin detrend\n");
        slice_start(st);
        const std::int64_t first = static_cast<std::int64_t>(isl) * s.nframes;
        const int summed = pipe.read(*in, first, trend);
        trend_solve(st, ts, summed, pipe.helper());
        std::printf("begin fit\n");
        const FitReport rep = fourier_fit(st, phases, isl, pipe.helper());
        if (coef) coef->write_slice(st, isl);
        if (out) {
            std::printf("apply correction\n");
            pipe.correct_and_write(*out, first, [&st, mode = s.mode](int f0, int nf, sample_t* images) {
                correct_frames(st, mode, f0, nf, images);
            });
        }
        report_slice(rep, isl);
    }

    if (out) out->finish();
    if (coef) coef->finish();
    std::printf("Done!\n\n");
    return finish_status(log);
}

}  // namespace fmri::phasecorr
