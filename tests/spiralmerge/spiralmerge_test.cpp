// End-to-end tests of spiralmerge: the real program on small generated stacks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_files.h"
#include "in_process.h"
#include "spiralmerge.h"
#include "support.h"

namespace ts = testing_support;
using Samples = std::vector<std::int16_t>;
using Words = std::vector<std::string>;

namespace {

// The program's path comes from the build; every spawned run passes it as argv[0], which is why
// the usage text below is expected to contain it verbatim.
const std::string program = PROGRAM_SPIRALMERGE;

// Turns a zero-based index into the per-image suffix: a dot, then the one-based number padded to
// at least three digits. So k = 0 gives "in.001" and k = 11 gives "in.012".
std::string numbered(const std::string& base, std::size_t k) {
    char num[32];
    std::snprintf(num, sizeof num, ".%03zu", k + 1);
    return base + num;
}

// Writes images (in index order) as a stack in the per-image or the onefile layout.
void write_stack(const ts::TempDir& dir, const std::string& base, const std::vector<Samples>& images,
                 bool onefile) {
    // Per-image layout: each image goes to its own file, named by numbered in index order.
    if (!onefile) {
        for (std::size_t k = 0; k < images.size(); ++k) ts::write_samples(dir / numbered(base, k), images[k]);
        return;
    }
    // Onefile layout: the images are concatenated into one file named base with nothing between
    // them, so a reader must know npts to split it.
    Samples all;
    for (const auto& im : images) all.insert(all.end(), im.begin(), im.end());
    ts::write_samples(dir / base, all);
}

// Reads back count images. In the per-image layout each file is taken whole and npts is not
// consulted; in the onefile layout the single file is cut every npts samples.
std::vector<Samples> read_stack(const ts::TempDir& dir, const std::string& base, std::size_t count,
                                std::size_t npts, bool onefile) {
    std::vector<Samples> images;
    if (!onefile) {
        for (std::size_t k = 0; k < count; ++k) images.push_back(ts::read_samples(dir / numbered(base, k)));
        return images;
    }
    Samples all = ts::read_samples(dir / base);
    // A size mismatch is reported as a test failure, but the split below still runs on whatever
    // was read.
    EXPECT_EQ(all.size(), count * npts);
    // With count 10 and npts 4, samples 0..3 become image 0, samples 4..7 become image 1, and so
    // on.
    for (std::size_t k = 0; k * npts < all.size(); ++k)
        images.emplace_back(all.begin() + k * npts, all.begin() + (k + 1) * npts);
    return images;
}

// Options come before the fixed positional words: infile "in", outfile "out", nframes, nslc. The
// child runs inside dir, so these relative names land there.
ts::RunResult merge(const ts::TempDir& dir, const Words& options, int nframes, int nslc) {
    Words args{program};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"in", "out", std::to_string(nframes), std::to_string(nslc)});
    return ts::run(args, dir.path().string());
}

// Input of nslc slices: per slice, nframes spiral-in images then nframes spiral-out images.
// pixel(s, spiral, frame) gives the image of one slice, spiral (0 in, 1 out) and frame.
template <class F>
std::vector<Samples> spiral_stack(int nframes, int nslc, F pixel) {
    // Loop order is slice, then group (0 spiral-in, 1 spiral-out), then frame, so image index =
    // 2*nframes*s + g*nframes + f. For example, with nframes 3, slice 1 spiral-out frame 2 is 6 +
    // 3 + 2 = 11.
    std::vector<Samples> images;
    for (int s = 0; s < nslc; ++s)
        for (int g = 0; g < 2; ++g)
            for (int f = 0; f < nframes; ++f) images.push_back(pixel(s, g, f));
    return images;
}

// The same run in this process, with its files behind `files`.
ts::RunResult merge_here(const ts::TempDir& dir, const Words& options, int nframes, int nslc, fmri::FileSystem& files) {
    // Takes the same words as merge, but calls parse and run inside this process. That way every
    // file call goes through `files`, which is a FaultFiles in the failure tests.
    Words words{program};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"in", "out", std::to_string(nframes), std::to_string(nslc)});
    return ts::run_words_in(dir.path().string(), words, [&](int argc, char** argv) {
        return fmri::spiralmerge::run(fmri::spiralmerge::parse(argc, argv), files);
    });
}

// Returns true if any entry's name starts with "out" (rfind at position 0 is a prefix test) or
// equals "wts". It is used to prove that a refused run created no file.
bool has_output_or_weights(const ts::TempDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("out", 0) == 0 || name == "wts") return true;
    }
    return false;
}

// Builds the second line the program prints after a failed system call: the file name, a colon,
// strerror(err) and a newline.
std::string system_error_line(const std::string& file, int err) {
    return file + ": " + std::strerror(err) + "\n";
}

}  // namespace

TEST(SpiralmergeWeighted, PixelWeightsFollowTheSumsOfEachSlice) {
    // 2 x 2 images, five frames, two slices. Slice 1's pixels:
    //   0: all zeros                      -> weights 0 / 1000, output 0
    //   1: sums 300 / 100 (frames vary)   -> 0.7499982 / 0.2500018, stored 749 / 250
    //   2: sums 500 / -500                -> weights far outside 0..1, saturated
    //   3: sums 100 / 300                 -> stored 249 / 750
    // Slice 2 turns pixel 0 into the 60/20 pixel and zeroes the rest, so its weights are
    // recomputed, not carried over.
    const int in1[5] = {50, 70, 60, 60, 60}, out1[5] = {20, 20, 10, 30, 20};
    // s is zero-based here, so s == 1 is the test comment's "Slice 2" and s == 0 builds the four
    // test pixels.
    auto images = spiral_stack(5, 2, [&](int s, int g, int f) -> Samples {
        if (s == 1) return {static_cast<std::int16_t>(g == 0 ? 60 : 20), 0, 0, 0};
        return {0, static_cast<std::int16_t>(g == 0 ? in1[f] : out1[f]),
                static_cast<std::int16_t>(g == 0 ? 100 : -100), static_cast<std::int16_t>(g == 0 ? 20 : 60)};
    });
    // Each output is the weighted sum truncated. For pixel 1, frame 0: 0.7499982*50 + 0.2500018*20
    // ≈ 42.4999, stored 42. For slice 2, pixel 0: 0.7499982*60 + 0.2500018*20 ≈ 49.9999, stored
    // 49.
    const std::vector<Samples> want = {
        {0, 42, 32767, 50}, {0, 57, 32767, 50}, {0, 47, 32767, 50}, {0, 52, 32767, 50}, {0, 49, 32767, 50},
        {49, 0, 0, 0},      {49, 0, 0, 0},      {49, 0, 0, 0},      {49, 0, 0, 0},      {49, 0, 0, 0},
    };
    // Per slice, the npts wt1 values times 1000 come first, then the npts wt2 values. Slice 1's
    // pixel 2 saturates to 32767 and -32768. In slice 2 the zero pixels get 0/1000.
    const Samples want_wts = {0, 749, 32767, 249, 1000, 250, -32768, 750,
                              749, 0, 0, 0, 250, 1000, 1000, 1000};
    // Both layouts run in a fresh folder. The exact stdout is checked only in onefile mode, since
    // the per-image layout also logs every file name.
    for (bool onefile : {false, true}) {
        ts::TempDir dir;
        write_stack(dir, "in", images, onefile);
        Words options{"-N", "2", "-w", "wts"};
        if (onefile) options.push_back("-O");
        auto r = merge(dir, options, 5, 2);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_stack(dir, "out", 10, 4, onefile), want) << "onefile " << onefile;
        EXPECT_EQ(ts::read_samples(dir / "wts"), want_wts) << "onefile " << onefile;
        if (onefile) {
            EXPECT_EQ(r.out, "slice 1\napply average\nslice 2\napply average\nDone!\n\n");
        }
    }
}

TEST(SpiralmergeWeighted, PrecisionOfSumsWeightsAndResults) {
    // Pixels chosen where another precision gives another stored value:
    //   (142, 1): weights with 0.001 added in single precision store wt2 as 7, not 6;
    //   (665, 2): weight x 1000 in double precision stores 996, not 997;
    //   (2, 2):   the result in double precision is 1 (1.99999994), not 2;
    //   (32000, 768): 0.001 added as a single-precision constant gives 31267, not 31268.
    // And one pixel over 514 frames whose spiral-in sum passes 2^24: summed in single
    // precision it stays 16777216 and the weight is exactly 1 (stored 1000, result equal to
    // the spiral-in sample); summed in double it would give 999 and results one lower.
    struct Case { int npix, nframes; std::vector<Samples> in, out, want; Samples want_wts; };
    // Pixel k's expected wt1 is at index k and its wt2 at index npts + k. For example, the (142,
    // 1) pixel stores 993 and 6.
    Case short_run{2, 1, {{142, 665, 2, 32000}}, {{1, 2, 2, 768}}, {{141, 663, 2, 31268}},
                   {993, 997, 499, 976, 6, 3, 500, 23}};
    // One pixel over 514 frames; the in, out and want lists are filled by the loop below.
    Case long_run{1, 514, {}, {}, {}, {1000, 0}};
    for (int f = 0; f < 514; ++f) {
        // 512 frames of 32767 sum to 16776704. Adding 512 reaches exactly 16777216 = 2^24, and the
        // final 1 cannot change a single-precision sum at that size.
        const auto x = static_cast<std::int16_t>(f < 512 ? 32767 : f == 512 ? 512 : 1);
        long_run.in.push_back({x});
        // The spiral-out sum is exactly 1, coming from frame 0.
        long_run.out.push_back({static_cast<std::int16_t>(f == 0 ? 1 : 0)});
        // With wt1 exactly 1 and the wt2 term zero, every result equals its spiral-in sample.
        long_run.want.push_back({x});
    }
    // Both cases use the onefile layout with a single slice; only npix and nframes differ.
    for (const Case* c : {&short_run, &long_run}) {
        ts::TempDir dir;
        write_stack(dir, "in", spiral_stack(c->nframes, 1, [&](int, int g, int f) {
                        return g == 0 ? c->in[f] : c->out[f];
                    }), true);
        auto r = merge(dir, {"-O", "-N", std::to_string(c->npix), "-w", "wts"}, c->nframes, 1);
        ASSERT_EQ(r.status, 0) << r.err;
        // npts is npix squared, computed in size_t.
        const auto npts = static_cast<std::size_t>(c->npix) * c->npix;
        EXPECT_EQ(read_stack(dir, "out", c->want.size(), npts, true), c->want) << "nframes " << c->nframes;
        EXPECT_EQ(ts::read_samples(dir / "wts"), c->want_wts) << "nframes " << c->nframes;
    }
}

TEST(SpiralmergeWeighted, PerImageReadOrderReadsEveryImageTwice) {
    ts::TempDir dir;
    // Two frames, one slice, per-image layout: in.001/in.002 are spiral-in and in.003/in.004 are
    // spiral-out.
    write_stack(dir, "in", spiral_stack(2, 1, [](int, int, int) { return Samples{1, 2, 3, 4}; }), false);
    auto r = merge(dir, {"-N", "2"}, 2, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    // The weight pass reads each frame's in/out pair (in.001 with in.003, then in.002 with
    // in.004). The apply pass reads each pair again before writing that frame's output.
    EXPECT_EQ(r.out,
              "slice 1\n"
              "file: in.001   file: in.003   file: in.002   file: in.004   "
              "apply average\n"
              "file: in.001   file: in.003   write: out.001 \n"
              "file: in.002   file: in.004   write: out.002 \n"
              "Done!\n\n");
}

TEST(SpiralmergeAverage, SimpleAverageTruncatesTowardZero) {
    // Pairs (3, 4) -> 3 and (-3, -4) -> -3; a negative mode averages like mode 1.
    auto images = spiral_stack(2, 1, [](int, int g, int) {
        return g == 0 ? Samples{3, -3, 32767, -32768} : Samples{4, -4, 32767, -32768};
    });
    for (const char* mode : {"1", "-4"}) {
        ts::TempDir dir;
        write_stack(dir, "in", images, true);
        auto r = merge(dir, {"-O", "-N", "2", "-m", mode, "-w", "wts"}, 2, 1);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "slice 1\napply average\nDone!\n\n");
        const Samples want{3, -3, 32767, -32768};
        EXPECT_EQ(read_stack(dir, "out", 2, 4, true), (std::vector<Samples>{want, want})) << "mode " << mode;
        // Mode 1 and negative modes store 500 for every entry: 2 weights × 4 pixels × 1 slice = 8
        // values.
        EXPECT_EQ(ts::read_samples(dir / "wts"), Samples(8, 500)) << "mode " << mode;
    }
}

TEST(SpiralmergeExtract, ModesTwoAndThreeCopyImagesBitForBit) {
    // Every sample distinct, extremes included; -B must swap exactly the bytes of each sample.
    const int nframes = 3, nslc = 2;
    auto images = spiral_stack(nframes, nslc, [](int s, int g, int f) {
        // base differs for every slice, group and frame, so any image taken from the wrong place
        // is caught.
        const auto base = static_cast<std::int16_t>(s * 1000 + g * 100 + f * 10);
        return Samples{base, static_cast<std::int16_t>(-base - 1), 32767, -32768, 0x0102,
                       static_cast<std::int16_t>(0x80ff), 1, -1, base};
    });
    // Swaps the two bytes of each sample, e.g. 0x0102 becomes 0x0201. The mask on v >> 8 drops the
    // sign-extension bits of negative values.
    auto swapped = [](Samples im) {
        for (auto& v : im) v = static_cast<std::int16_t>(((v & 0xff) << 8) | ((v >> 8) & 0xff));
        return im;
    };
    // group 0 is spiral-in (mode 2); group 1 is spiral-out (mode 3 and any mode above 3).
    struct Case { const char* mode; int group; bool bigin; bool onefile; } cases[] = {
        {"2", 0, false, false}, {"3", 1, false, true}, {"9", 1, false, false},  // above 3 acts as 3
        {"2", 0, true, true},   {"3", 1, true, false},
    };
    for (const auto& c : cases) {
        ts::TempDir dir;
        write_stack(dir, "in", images, c.onefile);
        Words options{"-N", "3", "-m", c.mode, "-w", "wts"};
        if (c.bigin) options.push_back("-B");
        if (c.onefile) options.push_back("-O");
        auto r = merge(dir, options, nframes, nslc);
        const std::string label = ::testing::PrintToString(options);
        ASSERT_EQ(r.status, 0) << label << r.err;
        std::vector<Samples> want;
        for (int s = 0; s < nslc; ++s)
            for (int f = 0; f < nframes; ++f) {
                // Picks the source image with the spiral_stack index formula for this slice, group
                // and frame.
                const Samples& im = images[static_cast<std::size_t>(2 * nframes * s + c.group * nframes + f)];
                want.push_back(c.bigin ? swapped(im) : im);
            }
        EXPECT_EQ(read_stack(dir, "out", 6, 9, c.onefile), want) << label;
        // The weight file holds 2 slices × 2 weights × 9 pixels = 36 entries, all 500.
        EXPECT_EQ(ts::read_samples(dir / "wts"), Samples(2 * 2 * 9, 500)) << label;
        // Extract modes write no "apply average" line.
        EXPECT_EQ(r.out.find("apply average"), std::string::npos) << label;
    }
}

TEST(SpiralmergeRuns, RefusesBadSizesBeforeAnyFileIsCreated) {
    // The last case: npix 32767 with 2147483647 frames and slices makes sizes too large for the
    // program to accept.
    struct Case { Words options; int nframes, nslc; std::string message; } cases[] = {
        {{}, 0, 1, "nframes"},
        {{}, 2, 0, "nslc"},
        {{}, 2, -1, "nslc"},
        {{"-N", "0"}, 2, 1, "npix"},
        {{"-N", "32768"}, 2, 1, "npix"},
        {{"-N", "4", "-N", "-4"}, 2, 1, "npix"},  // the final value counts
        {{"-N", "32767"}, 2147483647, 2147483647, "too large"},
    };
    for (const auto& c : cases) {
        ts::TempDir dir;
        // The same small input is used for every case; each run must stop before it reads or
        // creates anything.
        write_stack(dir, "in", spiral_stack(2, 1, [](int, int, int) { return Samples(16, 1); }), true);
        Words options = c.options;
        // -w is added so that a weights file would show up if the run got as far as creating one.
        options.insert(options.end(), {"-O", "-w", "wts"});
        auto r = merge(dir, options, c.nframes, c.nslc);
        const std::string label = ::testing::PrintToString(c.options);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << label << ": " << r.err;
        EXPECT_FALSE(has_output_or_weights(dir)) << label;
    }
}

TEST(SpiralmergeRuns, UsageEndsWithStatus1AndUnknownOptionIsRefused) {
    // Three positional words instead of four trigger the usage text.
    auto r = ts::run({program, "in", "out", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage: " + program +
                         " [-B] [-N npix] [-O] [-m mode] [-w wtfile] infile outfile nframes nslc\n"
                         "  -B for Big Endian input format\n"
                         "  npix default is 64\n"
                         "  -O for single input file ('onefile') format\n"
                         "  mode = 0: wtd average [default]; 1: simple ave \n"
                         "         2: extract spiral-in;     3: extract spiral-out\n"
                         "  wtfile will store wts as interleaved wt1/wt2\n"
                         "This is source rev 6: 12/8/11\n\n");

    // An undefined letter, and -w as the last word with no value after it.
    for (const Words& args : {Words{program, "-x", "in", "out", "1", "1"}, Words{program, "-O", "-O", "-O", "-w"}}) {
        // These two refusals print to stdout, not stderr, as r.out is checked.
        r = ts::run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "U turkey!  Poopoo switches or args.  Try again.\n");
    }
}

// The per-image missing file is the third one read (in.001, in.003, then in.002). The onefile case
// with 3 images lacks the fourth image, and the case with 0 images writes no input at all.
TEST(SpiralmergeFailures, EveryImageReadFailureEndsTheRun) {
    // nframes 2, nslc 1: mode 0 reads images 0, 2, 1, 3 for the weights.
    struct Case { bool onefile; std::size_t images; std::string missing, short_file, err; } cases[] = {
        {false, 4, "in.002", "", "Can't open image_file in.002!\n"},
        {false, 4, "", "in.003", "Can't read image_file1\n"},  // one sample short
        {true, 3, "", "", "Can't read image 4!\n"},
        {true, 0, "", "", "Can't open input file in!\n"},
    };
    for (const auto& c : cases) {
        ts::TempDir dir;
        auto images = spiral_stack(2, 1, [](int, int, int) { return Samples(4, 7); });
        // Truncating to 0 images writes nothing, so "in" never exists.
        images.resize(c.images);
        if (c.images) write_stack(dir, "in", images, c.onefile);
        if (!c.missing.empty()) std::filesystem::remove(dir / c.missing);
        // Rewrites the file with 3 samples, one short of the 4 that npix 2 needs.
        if (!c.short_file.empty()) ts::write_samples(dir / c.short_file, Samples(3, 7));
        Words options{"-N", "2"};
        if (c.onefile) options.push_back("-O");
        auto r = merge(dir, options, 2, 1);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Done!"), std::string::npos) << c.err;
    }
}

TEST(SpiralmergeFailures, ImageWriteToFullDeviceEndsTheRunNamingTheFile) {
    for (bool onefile : {false, true})
        for (int npix : {8, 256}) {
            ts::TempDir dir;
            const std::size_t npts = static_cast<std::size_t>(npix) * npix;
            write_stack(dir, "in", spiral_stack(1, 1, [&](int, int, int) { return Samples(npts, 3); }), onefile);
            // The first file written is "out" in onefile mode and "out.001" in the per-image
            // layout.
            const std::string link = onefile ? "out" : "out.001";
            ts::FaultFiles files;
            // A limit of 0 bytes makes the first write fail.
            files.full_disk(dir / link, 0);
            Words options{"-N", std::to_string(npix), "-m", "1"};
            if (onefile) options.push_back("-O");
            // Runs in process so that FaultFiles sees the writes.
            auto r = merge_here(dir, options, 1, 1, files);
            const std::string label = link + " npix " + std::to_string(npix);
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.err, std::string(onefile ? "Can't write image 1\n" : "Can't write image_file\n") +
                                 system_error_line(link, ENOSPC))
                << label;
            EXPECT_EQ(r.out.find("Done!"), std::string::npos) << label;
        }
}

TEST(SpiralmergeFailures, WeightFileFailures) {
    ts::TempDir dir;
    auto images = spiral_stack(1, 2, [](int, int g, int) { return Samples(4, static_cast<std::int16_t>(g ? 20 : 60)); });
    write_stack(dir, "in", images, true);

    // The folder nodir does not exist, so the open fails before any slice is processed and nothing
    // is printed to stdout.
    auto r = merge(dir, {"-O", "-N", "2", "-w", "nodir/wts"}, 1, 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open wt file nodir/wts!\n");
    EXPECT_EQ(r.out, "");

    // A weight file that cannot be written is reported for every slice; the images are still
    // merged and written, "Done!" is printed, and the run ends with status 1 naming the file.
    ts::FaultFiles files;
    files.full_disk(dir / "wts", 0);
    r = merge_here(dir, {"-O", "-N", "2", "-w", "wts"}, 1, 2, files);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "slice 1\napply average\nslice 2\napply average\nDone!\n\n");
    const std::string failed = "Can't write wt file\n" + system_error_line("wts", ENOSPC);
    // One two-line report is expected per slice, in slice order.
    EXPECT_EQ(r.err.substr(0, 2 * failed.size()), failed + failed);
    // Five newlines: two two-line reports plus one summary line.
    EXPECT_EQ(ts::count_of(r.err, "\n"), 5u) << r.err;
    // Searches back from just before the final newline to isolate the last line.
    const std::string last_line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_NE(last_line.find("wts"), std::string::npos) << "the summary names the file: " << last_line;
    // The images are still written: 0.75*60 + 0.25*20 truncates to 49, as in the first test.
    EXPECT_EQ(read_stack(dir, "out", 2, 4, true), (std::vector<Samples>{Samples(4, 49), Samples(4, 49)}));
}
