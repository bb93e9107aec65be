/*
 * Tests fmri::SlicePipeline against an in-memory stack that records each transfer it is given. A
 * pipeline is built over a series buffer of nframes images of npts samples. read fills that buffer
 * from a FrameSource starting at a given stack image and may hand finished frame runs to a
 * RunningSums callback. correct_and_write passes batches of frames through a correction callback
 * to a FrameSink. The cases check frame order, that runs and frames are handled once, the `before`
 * image reads are given, and that a fatal failure thrown as RunExit leaves the same pipeline
 * usable for the next slice, with and without the second thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "pipeline.h"
#include "run.h"

using fmri::sample_t;

namespace {

// A stack in memory: image k at images[k * npts]. Reads may be told to fail (throw, as a
// fatal failure does) at an image; writes at a call.
struct MemoryStack final : fmri::FrameSource, fmri::FrameSink {
    // Samples per image: reads and writes move whole images of this size, and read records exactly
    // this many samples of `before`.
    std::int64_t npts = 0;
    std::vector<sample_t> images;
    // Stack image index (not frame number) at which read throws through end_run(1); -1 turns it
    // off.
    std::int64_t fail_read_at = -1;
    // Zero-based count of earlier write calls at which write throws, so 1 fails the second call;
    // -1 turns it off.
    int fail_write_call = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> writes;  // (k0, n) of each call
    std::vector<std::vector<sample_t>> befores;                 // what `before` held, per read

    // `before` is recorded first, so a read that throws still leaves its entry; images are copied
    // one at a time, so a failure at image k0 + j leaves the first j images of out filled.
    void read(std::int64_t k0, std::int64_t n, sample_t* out, const sample_t* before) override {
        befores.emplace_back(before, before + npts);
        for (std::int64_t j = 0; j < n; ++j) {
            // end_run(1) throws RunExit, which is what the failure test expects to unwind the
            // pipeline mid-slice.
            if (k0 + j == fail_read_at) fmri::end_run(1);
            std::copy_n(images.data() + (k0 + j) * npts, npts, out + j * npts);
        }
    }
    // The failure check comes before the call is logged, so writes lists only calls that
    // completed.
    void write(std::int64_t k0, std::int64_t n, const sample_t* in) override {
        if (static_cast<int>(writes.size()) == fail_write_call) fmri::end_run(1);
        writes.emplace_back(k0, n);
        // Growing to fit zero-fills any gap, so a sink that starts empty holds zeros before its
        // first written index, which the write test's want vector relies on.
        if (images.size() < static_cast<std::size_t>((k0 + n) * npts))
            images.resize(static_cast<std::size_t>((k0 + n) * npts));
        std::copy_n(in, n * npts, images.data() + k0 * npts);
    }
    void finish() override {}
};

// Sample p of image k is k * 131 + p cast to sample_t, so the first sample of each image depends
// on k and lets a test tell which stack image a frame came from.
MemoryStack numbered_stack(std::int64_t nimages, std::int64_t npts) {
    MemoryStack s;
    s.npts = npts;
    for (std::int64_t k = 0; k < nimages; ++k)
        for (std::int64_t p = 0; p < npts; ++p) s.images.push_back(static_cast<sample_t>(k * 131 + p));
    return s;
}

// A stand-in correction that shows which frame and voxel each value came from.
sample_t corrected_value(sample_t y) { return static_cast<sample_t>(y ^ 0x5a5a); }

}  // namespace

TEST(SlicePipeline, ReadsEveryFrameInOrderWhileTheSumsTakeEachFrameOnce) {
    const int nframes = 23;
    const std::int64_t npts = 37;
    const MemoryStack stack = numbered_stack(2 * nframes, npts);
    // Each case sets threading, how many frames one read may take, and the RunningSums first frame
    // and run length; read sizes go from 1 frame to more than the slice holds.
    struct Case {
        bool threads;
        int read_frames, first, run;
    } cases[] = {{false, 4, 3, 8}, {true, 1, 3, 8}, {true, 3, 0, 4}, {true, 7, 3, 8}, {true, 50, 5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "threads " << c.threads << " read " << c.read_frames << " first " << c.first
                                        << " run " << c.run);
        std::vector<sample_t> series(static_cast<std::size_t>(nframes * npts));
        // One pipeline serves both slices below, so whatever the first read leaves behind must not
        // disturb the second.
        fmri::SlicePipeline pipe(series.data(), nframes, npts, c.read_frames, c.threads);
        // The slice starting at stack image nframes goes first, then the one at image 0, so the
        // second read has to overwrite every frame of series.
        for (std::int64_t first : {std::int64_t{nframes}, std::int64_t{0}}) {
            MemoryStack in = stack;
            std::vector<std::pair<int, int>> runs;
            std::atomic<int> unread_rows{0};
            // For frames f0..f1-1 the callback compares the first sample in series with stack
            // image first + f; a mismatch means a run was handed over before its frames were
            // stored. The counter is atomic so it stays exact if the callback runs on the
            // pipeline's other thread.
            const int summed = pipe.read(in, first, {c.first, c.run, [&](int f0, int f1) {
                                                         runs.emplace_back(f0, f1);
                                                         for (int f = f0; f < f1; ++f)
                                                             if (series[static_cast<std::size_t>(f * npts)] !=
                                                                 stack.images[static_cast<std::size_t>((first + f) * npts)])
                                                                 unread_rows.fetch_add(1);
                                                     }});
            EXPECT_TRUE(std::equal(series.begin(), series.end(), stack.images.begin() + first * npts));
            EXPECT_EQ(unread_rows.load(), 0) << "a run was added before its frames were stored";
            // Runs must follow each other from c.first, each exactly c.run frames, and summed is
            // where the last ends. Any number of full runs within nframes passes: with first 3 and
            // run 8 over 23 frames, only 3..11 and 11..19 fit, so summed is 3, 11 or 19.
            int next = c.first;
            for (const auto& [f0, f1] : runs) {
                EXPECT_EQ(f0, next);
                EXPECT_EQ(f1, f0 + c.run);
                next = f1;
            }
            EXPECT_EQ(summed, next);
            EXPECT_LE(summed, nframes);
            // Without threads no run is added during read, so summed equals c.first.
            if (!c.threads) {
                EXPECT_TRUE(runs.empty());
            }
        }
    }
}

TEST(SlicePipeline, WritesEveryFrameCorrectedOnceInFrameOrder) {
    const int nframes = 70;
    // Small images go in batches of 32 (the last one short), large ones a few at a time.
    for (std::int64_t npts : {std::int64_t{37}, std::int64_t{20000}}) {
        for (bool threads : {false, true}) {
            SCOPED_TRACE(testing::Message() << "npts " << npts << " threads " << threads);
            const MemoryStack stack = numbered_stack(nframes, npts);
            // series starts as a copy of the stack, so the correction reads each frame's input
            // straight from it.
            std::vector<sample_t> series(stack.images);
            fmri::SlicePipeline pipe(series.data(), nframes, npts, 8, threads);
            // One counter per frame: each frame must reach the correction exactly once, whatever
            // the batch sizes.
            std::vector<std::atomic<int>> corrections(nframes);
            MemoryStack out;
            out.npts = npts;
            // Writes start at stack image 350, so the sink's first 350 images stay zeros.
            const std::int64_t first = 5 * nframes;
            // The callback fills images with nf corrected frames of npts samples, frame f0 + k
            // taken from the same frame of series.
            pipe.correct_and_write(out, first, [&](int f0, int nf, sample_t* images) {
                for (int k = 0; k < nf; ++k) {
                    corrections[static_cast<std::size_t>(f0 + k)].fetch_add(1);
                    for (std::int64_t p = 0; p < npts; ++p)
                        images[k * npts + p] = corrected_value(series[static_cast<std::size_t>((f0 + k) * npts + p)]);
                }
            });
            for (const auto& n : corrections) EXPECT_EQ(n.load(), 1);
            // Write calls must cover first..first + nframes - 1 in order with no gap or overlap;
            // the batch sizes themselves are not pinned.
            std::int64_t next = first;
            for (const auto& [k0, n] : out.writes) {
                EXPECT_EQ(k0, next);
                EXPECT_GT(n, 0);
                next = k0 + n;
            }
            EXPECT_EQ(next, first + nframes);
            // Expected sink: first * npts zeros from the resize in MemoryStack::write, then every
            // stack sample corrected in order.
            std::vector<sample_t> want(static_cast<std::size_t>(first * npts));
            for (sample_t y : stack.images) want.push_back(corrected_value(y));
            EXPECT_TRUE(out.images == want);
        }
    }
}

TEST(SlicePipeline, AShortReadKeepsWhatTheImageBufferOfAnImageByImagePassHeld) {
    // `before` of a slice's first frame: zeros at the very first, then the last image built
    // in the buffer (the last corrected image, or the last image read when the slice was
    // not corrected); for every later run, the frame before it as stored.
    const int nframes = 9;
    const std::int64_t npts = 5;
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads);
        // 27 images: three slices of 9, read from stack images 0, 9 and 18.
        MemoryStack in = numbered_stack(3 * nframes, npts);
        std::vector<sample_t> series(static_cast<std::size_t>(nframes * npts));
        // Four frames per read, so slice 0 is read as frames 0..3, 4..7 and 8.
        fmri::SlicePipeline pipe(series.data(), nframes, npts, 4, threads);
        MemoryStack out;
        out.npts = npts;
        // Corrects frames f0.. into images from series, so the last corrected image differs from
        // the last image read.
        const auto correct = [&](int f0, int nf, sample_t* images) {
            for (std::int64_t i = 0; i < nf * npts; ++i) images[i] = corrected_value(series[static_cast<std::size_t>(f0 * npts + i)]);
        };
        const auto image = [&](const MemoryStack& s, std::int64_t k) {
            return std::vector<sample_t>(s.images.begin() + k * npts, s.images.begin() + (k + 1) * npts);
        };

        // An empty RunningSums: only the `before` values of reads are checked here.
        pipe.read(in, 0, {});
        EXPECT_EQ(in.befores.at(0), std::vector<sample_t>(npts, 0));
        EXPECT_EQ(in.befores.at(1), image(in, 3));  // runs of 4: frames 0..3, 4..7, 8
        EXPECT_EQ(in.befores.at(2), image(in, 7));
        // Correcting slice 0 leaves its last corrected image, sink image 8, in the image buffer.
        pipe.correct_and_write(out, 0, correct);
        in.befores.clear();
        // The next slice's first read must see that corrected image.
        pipe.read(in, nframes, {});
        EXPECT_EQ(in.befores.at(0), image(out, nframes - 1)) << "the last corrected image";
        in.befores.clear();
        // No correction ran since the slice at image 9 was read, so the buffer still holds stack
        // image 17, the last image read.
        pipe.read(in, 2 * nframes, {});
        EXPECT_EQ(in.befores.at(0), image(in, 2 * nframes - 1)) << "the last image read";
    }
}

TEST(SlicePipeline, ARunEndedByAFailedTransferLeavesTheSecondThreadIdle) {
    // A fatal read failure while the sums are added ahead, and a fatal write failure while
    // frames are corrected ahead: the pipeline unwinds, and a later slice still runs whole.
    const int nframes = 40;
    const std::int64_t npts = 64;
    const MemoryStack stack = numbered_stack(nframes, npts);
    std::vector<sample_t> series(static_cast<std::size_t>(nframes * npts));
    // Two frames per read with the second thread on, so sums and corrections run ahead of the
    // transfers that fail.
    fmri::SlicePipeline pipe(series.data(), nframes, npts, 2, true);
    std::atomic<int> added{0};
    // Sums from frame 0 in runs of 2; added counts the frames handed over.
    const fmri::RunningSums sums{0, 2, [&](int f0, int f1) { added.fetch_add(f1 - f0); }};
    const auto copy = [&](int f0, int nf, sample_t* images) {
        std::copy_n(series.data() + f0 * npts, nf * npts, images);
    };

    MemoryStack in = stack;
    // The slice starts at stack image 0, so the read throws at frame 21, partway through.
    in.fail_read_at = 21;
    EXPECT_THROW(pipe.read(in, 0, sums), fmri::RunExit);
    MemoryStack out;
    out.npts = npts;
    // The second write call throws, after the first batch has landed in out.
    out.fail_write_call = 1;
    EXPECT_THROW(pipe.correct_and_write(out, 0, copy), fmri::RunExit);

    // Same pipeline, faults cleared: added is reset, so it must match summed for this pass alone.
    in.fail_read_at = -1;
    added = 0;
    const int summed = pipe.read(in, 0, sums);
    EXPECT_EQ(added.load(), summed);
    out.fail_write_call = -1;
    // writes is cleared but out.images keeps the first batch of the failed pass; the full rewrite
    // covers all 40 frames, so the whole must equal the stack.
    out.writes.clear();
    pipe.correct_and_write(out, 0, copy);
    EXPECT_EQ(out.images, stack.images);
}
