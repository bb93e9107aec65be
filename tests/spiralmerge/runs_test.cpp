// In-process tests of spiralmerge's onefile reads and writes in runs of several images, and
// of the merge loop: whatever the run lengths, the files, the messages and the end of a
// failed run must be those of reading and writing one image at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sample.h"
#include "spiralmerge.h"
#include "in_process.h"
#include "support.h"

namespace ts = testing_support;
using Samples = std::vector<std::int16_t>;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err, stack, weights;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.out == b.out && a.err == b.err && a.stack == b.stack &&
           a.weights == b.weights;
}

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << ", out " << ::testing::PrintToString(o.out) << ", err "
        << ::testing::PrintToString(o.err) << ", " << o.stack.size() << " output bytes, "
        << o.weights.size() << " weight bytes";
}

// One run in a fresh folder holding `input` as the onefile "in".
Outcome merge(const Samples& input, fmri::spiralmerge::Params p) {
    ts::TempDir dir;
    ts::write_samples(dir / "in", input);
    p.infile = dir / "in";
    p.outfile = dir / "out";
    if (!p.wtfile.empty()) p.wtfile = dir / "wts";
    Outcome o;
    const auto r = ts::run_in_process([&] { return fmri::spiralmerge::run(p); }, dir.path().string());
    o.status = r.status;
    o.out = r.out;
    o.err = r.err;
    if (ts::file_exists(dir / "out")) o.stack = ts::read_file(dir / "out");
    if (ts::file_exists(dir / "wts")) o.weights = ts::read_file(dir / "wts");
    return o;
}

}  // namespace

TEST(SpiralmergeRuns, EveryRunLengthGivesTheResultOfSingleImages) {
    // 4 x 4 images (32 bytes), 7 frames of each spiral, 3 slices; samples of both signs so
    // that weights leave 0..1 and results saturate.
    const int npix = 4, nframes = 7, nslc = 3, npts = npix * npix;
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-300, 2000);
    Samples input;
    for (int k = 0; k < 2 * nframes * nslc; ++k)
        for (int i = 0; i < npts; ++i)
            input.push_back(static_cast<std::int16_t>(i % 5 == 0 ? any(gen) : small(gen)));
    // Cut in the middle of slice 1's fifth spiral-out image (index 14 + 7 + 4).
    const Samples cut(input.begin(), input.begin() + 25 * npts + npts / 2);

    struct Case { int mode; bool bigin, weights; } cases[] = {
        {0, false, true}, {0, true, false}, {1, false, true}, {2, false, false}, {3, true, true}};
    // Bytes for both spirals' runs and for an output batch: runs of 1 (what the reference
    // does), 2, 3 and all 7 images, output batches of 1, 2, 5 and all images.
    struct Sizes { std::size_t read, write; } sizes[] = {{128, 64}, {192, 160}, {448, 32}, {1 << 20, 1 << 20}};
    for (const auto& c : cases)
        for (const Samples* in : {static_cast<const Samples*>(&input), &cut}) {
            fmri::spiralmerge::Params p;
            p.nframes = nframes;
            p.nslc = nslc;
            p.npix = npix;
            p.mode = c.mode;
            p.bigin = c.bigin;
            p.onefile = true;
            if (c.weights) p.wtfile = "wts";
            p.read_bytes = p.write_bytes = 1;
            const Outcome want = merge(*in, p);
            const std::string label = "mode " + std::to_string(c.mode) + (c.bigin ? " -B" : "") +
                                      (in == &cut ? " on the cut stack" : "");
            // The reference itself: every mode reaches past the cut (slice 2's images).
            EXPECT_EQ(want.status, in == &cut ? 1 : 0) << label << want.err;
            for (const auto& s : sizes) {
                p.read_bytes = s.read;
                p.write_bytes = s.write;
                EXPECT_EQ(merge(*in, p), want) << label << ", runs of " << s.read << " / " << s.write << " bytes";
            }
        }
}

TEST(SpiralmergeRuns, FailedReadLeavesTheImagesMergedBeforeIt) {
    // Mode 1, 2 x 2 images, 4 frames, one slice; the stack ends within spiral-out frame 2,
    // so frames 0 and 1 are merged and written, however many the runs would have held.
    const int npts = 4;
    Samples input;
    for (int k = 0; k < 8; ++k) input.insert(input.end(), npts, static_cast<std::int16_t>(10 * (k + 1)));
    input.resize(6 * npts + 1);
    fmri::spiralmerge::Params p;
    p.nframes = 4;
    p.nslc = 1;
    p.npix = 2;
    p.mode = 1;
    p.onefile = true;
    const Outcome o = merge(input, p);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Can't read image 7!\n");
    EXPECT_EQ(o.out, "slice 1\napply average\n");
    // (10 + 50) / 2 and (20 + 60) / 2.
    Samples want(npts, 30);
    want.insert(want.end(), npts, 40);
    EXPECT_EQ(o.stack, std::string(reinterpret_cast<const char*>(want.data()), want.size() * 2));
}

TEST(SpiralmergeMergeLoop, CombineStoresWhatSaturateSampleStores) {
    // Sums of opposite signs give weights far outside 0..1, and a pair summing to about
    // -0.001 gives infinite weights: results saturate, and a result that is not finite is
    // stored as 0. Every length up to 40 passes through the eight-at-a-time part and the rest.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float weights[] = {0.5f, 0.0f, 1.0f, -0.0f, 0.7499982f, 2.5e4f, -3.1e4f, 1e30f, -1e30f, inf, -inf, nan, 1e-30f};
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(weights) - 1);
    for (int n = 1; n <= 40; ++n) {
        Samples a(n), b(n), got(n);
        std::vector<float> w1(n), w2(n);
        for (int i = 0; i < n; ++i) {
            a[i] = static_cast<std::int16_t>(sample(gen));
            b[i] = static_cast<std::int16_t>(i % 7 == 0 ? 0 : sample(gen));
            w1[i] = weights[pick(gen)];
            w2[i] = i % 3 == 0 ? 1.0f - w1[i] : weights[pick(gen)];
        }
        fmri::spiralmerge::combine(a.data(), b.data(), w1.data(), w2.data(), got.data(), n);
        for (int i = 0; i < n; ++i) {
            const float v = static_cast<float>(a[i]) * w1[i] + static_cast<float>(b[i]) * w2[i];
            EXPECT_EQ(got[i], fmri::saturate_sample(v))
                << "n " << n << " pixel " << i << ": " << a[i] << " * " << w1[i] << " + " << b[i] << " * " << w2[i];
        }
    }
}

TEST(SpiralmergeRuns, ImagesAndWeightRecordsOverHalfAMebibyteAreWrittenWhole) {
    // 600 x 600 images (703 KiB) and a weight record of twice that go out in several writes.
    const int npix = 600, npts = npix * npix;
    Samples input(2 * static_cast<std::size_t>(npts));
    for (int i = 0; i < npts; ++i) {
        input[i] = static_cast<std::int16_t>(i % 1000);
        input[npts + i] = static_cast<std::int16_t>(i * 7 % 1000 - 500);
    }
    fmri::spiralmerge::Params p;
    p.nframes = 1;
    p.nslc = 1;
    p.npix = npix;
    p.mode = 1;
    p.onefile = true;
    p.wtfile = "wts";
    const Outcome o = merge(input, p);
    ASSERT_EQ(o.status, 0) << o.err;
    Samples want(npts);
    for (int i = 0; i < npts; ++i)
        want[i] = static_cast<std::int16_t>(static_cast<int>(static_cast<float>(input[i]) * 0.5f +
                                                             static_cast<float>(input[npts + i]) * 0.5f));
    EXPECT_EQ(o.stack, std::string(reinterpret_cast<const char*>(want.data()), want.size() * 2));
    const Samples weights(2 * static_cast<std::size_t>(npts), 500);
    EXPECT_EQ(o.weights, std::string(reinterpret_cast<const char*>(weights.data()), weights.size() * 2));
}
