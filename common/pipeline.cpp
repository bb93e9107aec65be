#include "pipeline.h"

#include <algorithm>
#include <optional>

#include "run.h"

namespace fmri {

namespace {

// Batches of corrected frames in flight: the second thread corrects up to this many ahead
// of the one being written.
constexpr int ring_slots = 4;

// Frames per corrected batch: enough that handing a batch over costs little, few enough
// that the batches in flight stay small beside the slice's series.
int frames_per_batch(std::int64_t npts, int nframes) {
    constexpr std::int64_t batch_bytes = 1 << 19;
    constexpr std::int64_t most = 32;
    const std::int64_t n = std::clamp<std::int64_t>(batch_bytes / (2 * std::max<std::int64_t>(npts, 1)), 1, most);
    return static_cast<int>(std::min<std::int64_t>(n, std::max(nframes, 1)));
}

}  // namespace

SlicePipeline::SlicePipeline(sample_t* series, int nframes, std::int64_t npts, int read_frames, bool use_thread)
    : series_(series), nframes_(nframes), npts_(npts), read_frames_(std::max(read_frames, 1)),
      batch_(frames_per_batch(npts, nframes)),
      carry_(make_store<sample_t>(static_cast<std::size_t>(npts), "an image buffer")),
      ring_(make_store<sample_t>(static_cast<std::size_t>(ring_slots) * static_cast<std::size_t>(batch_) *
                                     static_cast<std::size_t>(npts),
                                 "the corrected frames")),
      helper_(use_thread) {}

int SlicePipeline::read(FrameSource& in, std::int64_t first, const RunningSums& sums) {
    // Without a second thread nothing is added ahead: the caller adds every frame.
    std::optional<FramesAhead> ahead;
    if (helper_.has_thread() && sums.add) ahead.emplace(helper_, sums.first, sums.run, sums.add);
    for (int f = 0; f < nframes_; f += read_frames_) {
        const int n = std::min(read_frames_, nframes_ - f);
        sample_t* rows = series_ + static_cast<std::int64_t>(f) * npts_;
        in.read(first + f, n, rows, f == 0 ? carry_.data() : rows - npts_);
        if (ahead) ahead->stored(f + n);
    }
    if (nframes_ > 0)
        std::copy_n(series_ + static_cast<std::int64_t>(nframes_ - 1) * npts_, npts_, carry_.data());
    return ahead ? ahead->stop() : sums.first;
}

void SlicePipeline::correct_and_write(FrameSink& out, std::int64_t first, const CorrectFrames& correct) {
    if (nframes_ <= 0) return;
    const int nbatch = (nframes_ + batch_ - 1) / batch_;
    const std::int64_t slot_samples = static_cast<std::int64_t>(batch_) * npts_;
    const auto images = [&](int b) { return ring_.data() + (b % ring_slots) * slot_samples; };
    BatchRing ring(helper_, nbatch, ring_slots, [&](int b) {
        const int f0 = b * batch_;
        correct(f0, std::min(batch_, nframes_ - f0), images(b));
    });
    {
        const AheadScope ahead(helper_, ring);
        for (int b = 0; b < nbatch; b++) {
            ring.take(b);
            const int f0 = b * batch_;
            out.write(first + f0, std::min(batch_, nframes_ - f0), images(b));
            ring.release(b);
        }
    }
    // As if every corrected image had been built in the image buffer.
    std::copy_n(images(nbatch - 1) + static_cast<std::int64_t>((nframes_ - 1) % batch_) * npts_, npts_, carry_.data());
}

}  // namespace fmri
