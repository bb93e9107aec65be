// The slice pass of the correction tools: a slice's frames are read into its series store,
// fitted, corrected and written, one slice after the other. The calling thread makes every
// transfer, and each image's messages come in image order with the slice's own lines; a second
// thread, where the process has another processor, does arithmetic meanwhile: it adds each
// run of frames to the running sums as soon as they are in, shares the fit's voxel blocks,
// and corrects batches of frames ahead of the one being written. Each tool brings only its
// arithmetic.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sample.h"
#include "workers.h"

namespace fmri {

// Runs of consecutive images of a stack, read or written. Samples an image could not read
// keep those of the image before it (for the first of a run, those in `before`).
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual void read(std::int64_t k0, std::int64_t n, sample_t* images, const sample_t* before) = 0;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void write(std::int64_t k0, std::int64_t n, const sample_t* images) = 0;
    virtual void finish() = 0;
};

// Any stack class with these run methods, owned and seen through the interfaces above.
template <class Stack>
class SourceOf final : public FrameSource {
public:
    template <class... Args>
    explicit SourceOf(Args&&... args) : s_(std::forward<Args>(args)...) {}
    void read(std::int64_t k0, std::int64_t n, sample_t* images, const sample_t* before) override {
        s_.read(k0, n, images, before);
    }

private:
    Stack s_;
};

template <class Stack>
class SinkOf final : public FrameSink {
public:
    template <class... Args>
    explicit SinkOf(Args&&... args) : s_(std::forward<Args>(args)...) {}
    void write(std::int64_t k0, std::int64_t n, const sample_t* images) override { s_.write(k0, n, images); }
    void finish() override { s_.finish(); }

private:
    Stack s_;
};

// Sums over a slice's frames that may grow while later frames are still being read:
// add(f0, f1) adds frames [f0, f1) of every voxel, called for runs of `run` frames from
// `first` on, in ascending order. It runs on the second thread and must not throw.
struct RunningSums {
    int first = 0;
    // Enough frames to keep each voxel block's sums in cache for a few of them, few enough
    // that the second thread soon stops when asked.
    int run = 8;
    std::function<void(int, int)> add;
};

// Corrected frames f0 .. f0 + nf - 1 of the slice just fitted, frame k at out + k * npts.
// Called on either thread, for disjoint frames at once; must not throw.
using CorrectFrames = std::function<void(int f0, int nf, sample_t* out)>;

class SlicePipeline {
public:
    // `series` holds nframes x npts samples, frame-major; it is the store the tool's
    // arithmetic reads. Frames are read `read_frames` at a time. use_thread false keeps all
    // the work on the calling thread, with the same results.
    SlicePipeline(sample_t* series, int nframes, std::int64_t npts, int read_frames, bool use_thread);
    SlicePipeline(const SlicePipeline&) = delete;
    SlicePipeline& operator=(const SlicePipeline&) = delete;

    // Images first .. first + nframes - 1 into the series store, in frame order. Returns the
    // first frame not yet in the running sums: the caller adds the rest.
    int read(FrameSource& in, std::int64_t first, const RunningSums& sums);

    // Every frame of the slice, corrected and written as images first, first + 1, ... in
    // frame order.
    void correct_and_write(FrameSink& out, std::int64_t first, const CorrectFrames& correct);

    // The second thread, for arithmetic the tool shares by itself; null when there is none.
    SliceHelper* helper() { return helper_.has_thread() ? &helper_ : nullptr; }

private:
    sample_t* const series_;
    const int nframes_;
    const std::int64_t npts_;
    const int read_frames_;
    const int batch_;  // frames per corrected batch
    // The short-read rule: samples an image could not read keep those of the last image
    // read, or at a slice's first frame those of the last image corrected (of the last image
    // read when the run writes none; zeros before the first image). This holds that image
    // between slices.
    std::vector<sample_t> carry_;
    std::vector<sample_t> ring_;  // batches of corrected frames in flight
    SliceHelper helper_;          // last: its thread ends before the stores go
};

}  // namespace fmri
