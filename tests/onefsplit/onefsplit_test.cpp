// End-to-end tests of onefsplit: the real program on small generated stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_files.h"
#include "in_process.h"
#include "onefsplit.h"
#include "support.h"

namespace ts = testing_support;
using Samples = std::vector<std::int16_t>;
using Words = std::vector<std::string>;

namespace {

// The program path comes from the PROGRAM_ONEFSPLIT macro. It is also argv[0], which the usage
// text repeats.
const std::string program = PROGRAM_ONEFSPLIT;

// A stack whose every sample tells where it came from: slice*1000 + frame*100 + row*10 +
// column (all from 0), so a misplaced sample is recognisable. Needs npix <= 10.
struct Stack {
    // Sizes in slices, frames and pixels per side. samples holds all images one after another,
    // slice by slice, each slice's frames in order, and each image row by row.
    int nslc, nframes, npix;
    Samples samples;

    // Example: slice 1, frame 2, row 3, column 4 gives 1000 + 200 + 30 + 4 = 1234.
    Stack(int s, int f, int n) : nslc(s), nframes(f), npix(n) {
        for (int is = 0; is < nslc; ++is)
            for (int ifr = 0; ifr < nframes; ++ifr)
                for (int r = 0; r < npix; ++r)
                    for (int c = 0; c < npix; ++c)
                        samples.push_back(static_cast<std::int16_t>(is * 1000 + ifr * 100 + r * 10 + c));
    }
    std::int16_t at(int s, int f, int r, int c) const {
        // Index into the file layout. For Stack(6,2,4), at(1,1,2,3) reads ((1*2+1)*4+2)*4+3 = 59.
        return samples[((static_cast<std::size_t>(s) * nframes + f) * npix + r) * npix + c];
    }
    // Image k is the k-th npix by npix block in file order, with k = slice*nframes + frame. This
    // is the same numbering the per-image outputs use as out.(k+1).
    Samples image(int k) const {
        const std::size_t npts = static_cast<std::size_t>(npix) * npix;
        return Samples(samples.begin() + k * npts, samples.begin() + (k + 1) * npts);
    }
    // The three trailing positional arguments, in the program's order: nslc, nframes, npix.
    Words sizes() const { return {std::to_string(nslc), std::to_string(nframes), std::to_string(npix)}; }
};

// Runs onefsplit in `dir` on infile "in" and outfile "out" with the given options.
ts::RunResult split(const ts::TempDir& dir, const Words& options, const Words& sizes) {
    Words args{program};
    args.insert(args.end(), options.begin(), options.end());
    // Input and output names are relative, so run's working directory, the temporary folder, is
    // where both live.
    args.insert(args.end(), {"in", "out"});
    args.insert(args.end(), sizes.begin(), sizes.end());
    return ts::run(args, dir.path().string());
}

// The files of a folder other than the input, sorted by name.
Words outputs(const ts::TempDir& dir) {
    Words names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename() != "in") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The volume of one frame (from 0) as the placement table describes it, written directly
// from that table: position s of the volume shows input slice s, or nslc - 1 - s with -r.
Samples expected_volume(const Stack& st, int orient, bool reverse, int isl1, int isl2, int f) {
    const int n = st.npix, ns = st.nslc;
    // Axial starts empty and grows only by the slices in the range. Sagittal and coronal start as
    // a zero-filled volume of every slice, so slices outside isl1..isl2 stay zero.
    Samples vol(orient == 0 ? 0 : static_cast<std::size_t>(n) * n * ns, 0);
    for (int isl = isl1; isl <= isl2; ++isl) {
        const int s = isl - 1;
        // isl counts from 1. With -r, isl 1 takes input slice ns-1, and with ns 6, isl 3 takes
        // input slice 3.
        const int src = reverse ? ns - isl : s;
        if (orient == 0) {
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) vol.push_back(st.at(src, f, n - 1 - r, c));
            continue;
        }
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                // Sagittal: the slice position varies fastest, then the reversed column, then the
                // reversed row. Coronal: the column varies fastest, then the slice, then the
                // reversed row. Example with n 4, ns 3, s 0, r 0, c 2 on sagittal: 0 + 3*1 + 12*3
                // = 39.
                const std::size_t idx = orient == 1
                                            ? s + ns * (n - 1 - c) + static_cast<std::size_t>(n) * ns * (n - 1 - r)
                                            : c + n * s + static_cast<std::size_t>(n) * ns * (n - 1 - r);
                vol[idx] = st.at(src, f, r, c);
            }
    }
    return vol;
}

std::string system_error_line(const std::string& file, int err) {
    // The expected stderr line for a system error: the file name, strerror's text, then a newline.
    return file + ": " + std::strerror(err) + "\n";
}

}  // namespace

TEST(OnefsplitImages, FramesToDoKeepTheInputNumbering) {
    ts::TempDir dir;
    // With -f 3, only frames 0..2 of each of the 2 slices are written. The second slice's frame 0
    // is image 10, so it is written to out.011.
    Stack st(2, 10, 64);
    ts::write_samples(dir / "in", st.samples);
    auto r = split(dir, {"-f", "3"}, st.sizes());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "slice 1\nslice 2\nDone!\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(outputs(dir), (Words{"out.001", "out.002", "out.003", "out.011", "out.012", "out.013"}));
    for (int k : {0, 1, 2, 10, 11, 12}) {
        char name[16];
        std::snprintf(name, sizeof name, "out.%03d", k + 1);
        // Each file holds exactly one 64 x 64 image of 2-byte samples: 8192 bytes.
        EXPECT_EQ(ts::read_file(dir / name).size(), 8192u) << name;
        EXPECT_EQ(ts::read_samples(dir / name), st.image(k)) << name;
    }
}

TEST(OnefsplitImages, SliceRangeSelectsFilesAndIgnoresVolumeOptions) {
    ts::TempDir dir;
    Stack st(4, 2, 3);
    ts::write_samples(dir / "in", st.samples);
    // -r and -o change nothing without -V; an orientation out of range is not looked at.
    auto r = split(dir, {"-s", "2", "-e", "3", "-r", "-o", "7"}, st.sizes());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "slice 2\nslice 3\nDone!\n\n");
    // Slices 2 and 3 with 2 frames each are images 2..5, written to out.003 through out.006.
    EXPECT_EQ(outputs(dir), (Words{"out.003", "out.004", "out.005", "out.006"}));
    for (int k = 2; k <= 5; ++k) EXPECT_EQ(ts::read_samples(dir / ("out.00" + std::to_string(k + 1))), st.image(k));
}

TEST(OnefsplitVolumes, EveryOrientationPlacesEverySampleAsTheTableSays) {
    struct Case { Words options; int orient; bool reverse; int isl1, isl2; } cases[] = {
        {{"-V"}, 0, false, 1, 6},
        {{"-V", "-s", "3", "-e", "5"}, 0, false, 3, 5},
        {{"-V", "-r", "-s", "3", "-e", "5"}, 0, true, 3, 5},
        {{"-V", "-o", "1"}, 1, false, 1, 6},
        {{"-V", "-o", "1", "-r", "-s", "2", "-e", "4"}, 1, true, 2, 4},
        {{"-V", "-o", "2"}, 2, false, 1, 6},
        {{"-V", "-o", "2", "-r", "-s", "2", "-e", "4"}, 2, true, 2, 4},
        {{"-V", "-o", "2", "-s", "5"}, 2, false, 5, 6},
    };
    Stack st(6, 2, 4);
    // Each case gets a fresh folder, so outputs() sees only that run's files.
    for (const auto& c : cases) {
        ts::TempDir dir;
        ts::write_samples(dir / "in", st.samples);
        auto r = split(dir, c.options, st.sizes());
        const std::string label = ::testing::PrintToString(c.options);
        ASSERT_EQ(r.status, 0) << label << r.err;
        // Volume mode writes one file per frame whatever the slice range, and announces each file
        // on stdout.
        EXPECT_EQ(r.out, "write: out.V001.img\nwrite: out.V002.img\nDone!\n\n") << label;
        EXPECT_EQ(outputs(dir), (Words{"out.V001.img", "out.V002.img"})) << label;
        for (int f = 0; f < 2; ++f)
            EXPECT_EQ(ts::read_samples(dir / ("out.V00" + std::to_string(f + 1) + ".img")),
                      expected_volume(st, c.orient, c.reverse, c.isl1, c.isl2, f))
                << label << " frame " << f + 1;
    }
}

TEST(OnefsplitVolumes, SagittalVolumesOfManySlicesAndOddSizes) {
    // Eight slices by eight columns at a time where they fit, the rest one by one: 11
    // slices of 10 x 10 leave three slices and two columns over; 3 x 3 leaves everything.
    struct Case { Words options; int nslc, npix; bool reverse; int isl1, isl2; } cases[] = {
        {{"-V", "-o", "1"}, 11, 10, false, 1, 11},
        {{"-V", "-o", "1", "-r", "-s", "2", "-e", "10"}, 11, 10, true, 2, 10},
        {{"-V", "-o", "1"}, 16, 8, false, 1, 16},
        {{"-V", "-o", "1", "-r"}, 9, 3, true, 1, 9},
    };
    for (const auto& c : cases) {
        // The largest tag here is 15*1000 + 100 + 99 = 15199 for the 16-slice case, which still
        // fits a 16-bit sample.
        Stack st(c.nslc, 2, c.npix);
        ts::TempDir dir;
        ts::write_samples(dir / "in", st.samples);
        auto r = split(dir, c.options, st.sizes());
        const std::string label = ::testing::PrintToString(c.options) + " npix " + std::to_string(c.npix);
        ASSERT_EQ(r.status, 0) << label << r.err;
        for (int f = 0; f < 2; ++f)
            EXPECT_EQ(ts::read_samples(dir / ("out.V00" + std::to_string(f + 1) + ".img")),
                      expected_volume(st, 1, c.reverse, c.isl1, c.isl2, f))
                << label << " frame " << f + 1;
    }
}

TEST(OnefsplitVolumes, VolumesOverHalfAMebibyteAreWrittenWhole) {
    // Five 256 x 256 images make a 640 KiB volume, handed over in several writes.
    const int n = 256, nslc = 5;
    const std::size_t npts = static_cast<std::size_t>(n) * n;
    // nslc * npts samples, 5 * 65536. The volume therefore holds 655360 bytes.
    Samples in(nslc * npts);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i * 13 % 65521);
    ts::TempDir dir;
    ts::write_samples(dir / "in", in);
    auto r = split(dir, {"-V"}, {std::to_string(nslc), "1", std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r.err;
    Samples want;
    // Expected axial output: slices in order, each image's rows from last to first, columns
    // unchanged.
    for (int s = 0; s < nslc; ++s)
        for (int row = n - 1; row >= 0; --row) {
            const auto from = in.begin() + static_cast<std::ptrdiff_t>(s * npts + static_cast<std::size_t>(row) * n);
            want.insert(want.end(), from, from + n);
        }
    EXPECT_EQ(ts::read_samples(dir / "out.V001.img"), want);
}

TEST(OnefsplitVolumes, AxialSliceSelectionWithAndWithoutReverse) {
    // nslc 6, -s 3 -e 5: slices 3, 4, 5; with -r input slices 4, 3, 2 (nslc-2 .. nslc-4).
    // The first sample of each flipped image is the input's last row, column 0.
    struct Case { Words options; Samples first; } cases[] = {
        {{"-V", "-s", "3", "-e", "5"}, {2030, 3030, 4030}},
        {{"-V", "-r", "-s", "3", "-e", "5"}, {3030, 2030, 1030}},
    };
    Stack st(6, 2, 4);
    for (const auto& c : cases) {
        ts::TempDir dir;
        ts::write_samples(dir / "in", st.samples);
        ASSERT_EQ(split(dir, c.options, st.sizes()).status, 0);
        Samples v = ts::read_samples(dir / "out.V001.img");
        // Three 4 x 4 images, so v[0], v[16] and v[32] are the first samples of the three slices.
        ASSERT_EQ(v.size(), 3u * 16);
        EXPECT_EQ((Samples{v[0], v[16], v[32]}), c.first) << ::testing::PrintToString(c.options);
    }
}

TEST(OnefsplitVolumes, SingleSampleLandsAtItsIndex) {
    // npix 4, nslc 3: one sample 777 at input slice 0, row 0, column 2; everything else 0.
    struct Case { Words options; std::size_t index; } cases[] = {
        {{"-V"}, 14},                       // image 0, row 3, column 2
        {{"-V", "-r"}, 2 * 16 + 14},        // the third image processed
        {{"-V", "-o", "1"}, 0 + 3 * 1 + 12 * 3},   // s + nslc(n-1-c) + n nslc(n-1-r)
        {{"-V", "-o", "1", "-r"}, 2 + 3 * 1 + 12 * 3},
        {{"-V", "-o", "2"}, 2 + 4 * 0 + 12 * 3},   // c + n s + n nslc(n-1-r)
        {{"-V", "-o", "2", "-r"}, 2 + 4 * 2 + 12 * 3},
    };
    Samples in(3 * 16, 0);
    // Index 2 is the first image's row 0, column 2, which is input slice 0.
    in[2] = 777;
    for (const auto& c : cases) {
        ts::TempDir dir;
        ts::write_samples(dir / "in", in);
        ASSERT_EQ(split(dir, c.options, {"3", "1", "4"}).status, 0);
        Samples want(48, 0);
        want[c.index] = 777;
        EXPECT_EQ(ts::read_samples(dir / "out.V001.img"), want) << ::testing::PrintToString(c.options);
    }
}

TEST(OnefsplitVolumes, FirstSliceAfterLastGivesEmptyOrZeroVolumes) {
    struct Case { Words options; std::size_t samples; } cases[] = {
        {{"-V", "-s", "3", "-e", "2"}, 0},
        {{"-V", "-o", "1", "-s", "3", "-e", "2"}, 4 * 16},
        {{"-V", "-o", "2", "-s", "4", "-e", "1"}, 4 * 16},
    };
    Stack st(4, 2, 4);
    for (const auto& c : cases) {
        ts::TempDir dir;
        ts::write_samples(dir / "in", st.samples);
        auto r = split(dir, c.options, st.sizes());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(outputs(dir), (Words{"out.V001.img", "out.V002.img"}));
        // Two bytes per sample, all zero.
        EXPECT_EQ(ts::read_file(dir / "out.V002.img"), std::string(2 * c.samples, '\0'));
    }
    // Per-image mode does no slice at all.
    ts::TempDir dir;
    ts::write_samples(dir / "in", st.samples);
    auto r = split(dir, {"-s", "3", "-e", "2"}, st.sizes());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Done!\n\n");
    EXPECT_TRUE(outputs(dir).empty());
}

TEST(OnefsplitRuns, NoFramesToDoWritesNothingButSucceeds) {
    // With -f 0, per-image mode still announces each slice but opens no file. Volume mode prints
    // only the closing lines.
    struct Case { Words options; std::string out; } cases[] = {
        {{"-f", "0"}, "slice 1\nslice 2\nDone!\n\n"},
        {{"-V", "-o", "1", "-f", "0"}, "Done!\n\n"},
    };
    Stack st(2, 3, 4);
    for (const auto& c : cases) {
        ts::TempDir dir;
        ts::write_samples(dir / "in", st.samples);
        auto r = split(dir, c.options, st.sizes());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(outputs(dir).empty());
    }
}

TEST(OnefsplitRuns, ByteOrderOptions) {
    // The bytes 01 02 are 258 in big-endian order; the output is always in host order.
    struct Case { Words options; std::string bytes; } cases[] = {
        {{}, "\x01\x02"},
        {{"-B"}, "\x02\x01"},
        {{"-B", "-l"}, "\x01\x02"},
        {{"-l", "-B"}, "\x02\x01"},
        {{"-V", "-B"}, "\x02\x01"},
    };
    for (const auto& c : cases) {
        ts::TempDir dir;
        // Four bytes make two 1 x 1 images (nslc 2, npix 1). Only the first image's two bytes are
        // compared.
        ts::write_file(dir / "in", std::string("\x01\x02\x03\x04", 4));
        ASSERT_EQ(split(dir, c.options, {"2", "1", "1"}).status, 0);
        // Volume mode names its file by frame, per-image mode by image.
        const bool vol = !c.options.empty() && c.options[0] == "-V";
        EXPECT_EQ(ts::read_file(dir / (vol ? "out.V001.img" : "out.001")).substr(0, 2), c.bytes)
            << ::testing::PrintToString(c.options);
    }
}

// Images of 128 x 128 are read many frames to a transfer: every image of a transfer must
// be swapped, not only its first. (At this size the samples no longer tell their place,
// but nearly all of them differ from their swapped selves, and every image from the next.)
TEST(OnefsplitRuns, BigEndianInputIsSwappedInEveryImageOfATransfer) {
    Stack st(2, 3, 128);
    // Swaps the two bytes of every sample to make the big-endian form of the stack. With -B the
    // program must give back the original tags.
    Samples big = st.samples;
    for (auto& v : big) {
        const auto u = static_cast<std::uint16_t>(v);
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>((u << 8) | (u >> 8)));
    }
    // orient -1 marks per-image mode. The other entries are the volume orientations.
    struct Case { Words options; int orient; } cases[] = {
        {{}, -1}, {{"-V"}, 0}, {{"-V", "-o", "1"}, 1}, {{"-V", "-o", "2"}, 2},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.options);
        ts::TempDir dir;
        ts::write_samples(dir / "in", big);
        Words options = c.options;
        options.push_back("-B");
        const auto r = split(dir, options, st.sizes());
        ASSERT_EQ(r.status, 0) << label << r.err;
        if (c.orient < 0) {
            for (int k = 0; k < st.nslc * st.nframes; ++k) {
                char name[16];
                std::snprintf(name, sizeof name, "out.%03d", k + 1);
                // EXPECT_TRUE on == reports a mismatch without printing the 16384-sample vectors.
                EXPECT_TRUE(ts::read_samples(dir / name) == st.image(k)) << name;
            }
            continue;
        }
        for (int f = 0; f < st.nframes; ++f)
            EXPECT_TRUE(ts::read_samples(dir / ("out.V00" + std::to_string(f + 1) + ".img")) ==
                        expected_volume(st, c.orient, false, 1, st.nslc, f))
                << label << " frame " << f + 1;
    }
}

TEST(OnefsplitRuns, RefusesOutOfRangeParametersBeforeAnyOutput) {
    // Every case must end with status 1, a message naming the offending parameter, and no file.
    // Examples: -e 5 with 4 slices, -f 3 with 2 frames, npix 32768, a frame count too big for an
    // int, and sizes whose product is too large.
    struct Case { Words options; Words sizes; std::string message; } cases[] = {
        {{"-s", "0"}, {"4", "2", "4"}, "isl1"},
        {{"-s", "1", "-s", "0"}, {"4", "2", "4"}, "isl1"},  // the final value counts
        {{"-e", "5"}, {"4", "2", "4"}, "isl2"},
        {{"-f", "3"}, {"4", "2", "4"}, "nfr2do"},
        {{"-f", "-1"}, {"4", "2", "4"}, "nfr2do"},
        {{}, {"0", "2", "4"}, "nslc"},
        {{}, {"4", "-2", "4"}, "nframes"},
        {{}, {"4", "2", "0"}, "npix"},
        {{}, {"4", "2", "32768"}, "npix"},
        {{"-V", "-o", "3"}, {"4", "2", "4"}, "orient"},
        {{"-V", "-o", "-1"}, {"4", "2", "4"}, "orient"},
        {{}, {"4", "99999999999", "4"}, "nframes"},
        {{}, {"2147483647", "2147483647", "32767"}, "too large"},
    };
    for (const auto& c : cases) {
        ts::TempDir dir;
        // Enough samples for a 4-slice, 2-frame, 4 x 4 stack, so a run that is not refused could
        // complete.
        ts::write_samples(dir / "in", Samples(4 * 2 * 16, 1));
        auto r = split(dir, c.options, c.sizes);
        const std::string label = ::testing::PrintToString(c.options) + ::testing::PrintToString(c.sizes);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << label << ": " << r.err;
        EXPECT_TRUE(outputs(dir).empty()) << label;
    }
    // The last -s wins in the other direction too.
    ts::TempDir dir;
    ts::write_samples(dir / "in", Samples(4 * 2 * 16, 1));
    // -s 0 followed by -s 1 leaves isl1 at 1, so the run succeeds.
    EXPECT_EQ(split(dir, {"-s", "0", "-s", "1"}, {"4", "2", "4"}).status, 0);
}

TEST(OnefsplitRuns, UsageAndUnknownOption) {
    // Only two of the three sizes are given, so the usage text goes to stderr and nothing to
    // stdout.
    auto r = ts::run({program, "in", "out", "2", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Usage: " + program + " [-s isl1] [-e isl2] [-f nfr2do] [-B] [-V] [-r] [-o orient] "
              "infile outfile nslc nframes npix\n"
              "  infile in pallaton Onefile format\n"
              "  outfile pathname\n"
              "  nslc: num slices in infile\n"
              "  nframes: num frames in infile\n"
              "  npix: reconstructed matrix size\n"
              "  isl1,2: start, end slice to do [all]\n"
              "  nfr2do: num frames to do [all]\n"
              "  -B: input is in Big Endian format (else Little Endian)\n"
              "  -V: output is in Volumes, one file/frame (outfile.Vxxx.img)\n"
              "      default is one file per image\n"
              "  -r: reverse slice order in Volume\n"
              "  orient: input is 0 = axial, 1 = sag, 2 = cor [0]\n"
              "This is source rev 2: 5/22/12\n\n");

    ts::TempDir dir;
    // An unknown switch gets a one-line complaint on stdout and status 1, before any output file.
    r = split(dir, {"-x"}, {"2", "1", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "U turkey!  Poopoo switches or args.  Try again.\n");
    EXPECT_TRUE(outputs(dir).empty());
}

TEST(OnefsplitFailures, MissingOrIncompleteInputEndsTheRun) {
    // nslc 2, nframes 2 but only three images (image index 3 is missing).
    struct Case { Words options; std::string err; Words files; std::size_t last_samples; } cases[] = {
        {{}, "Can't read image_file isl, ifr= 2  2\n", {"out.001", "out.002", "out.003"}, 16},
        // Volume mode names the loop slice, not the source slice; the current volume keeps
        // the slices done before the failure.
        {{"-V"}, "Can't read image_file isl, ifr= 2  2\n", {"out.V001.img", "out.V002.img"}, 16},
        {{"-V", "-r"}, "Can't read image_file isl, ifr= 1  2\n", {"out.V001.img", "out.V002.img"}, 0},
        {{"-V", "-o", "2"}, "Can't read image_file isl, ifr= 2  2\n", {"out.V001.img", "out.V002.img"}, 0},
    };
    Stack st(2, 2, 4);
    for (const auto& c : cases) {
        ts::TempDir dir;
        // Only the first three images: slice 1 frames 1 and 2, and slice 2 frame 1. The read of
        // slice 2 frame 2 fails.
        ts::write_samples(dir / "in", Samples(st.samples.begin(), st.samples.begin() + 3 * 16));
        auto r = split(dir, c.options, st.sizes());
        const std::string label = ::testing::PrintToString(c.options);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out.find("Done!"), std::string::npos) << label;
        EXPECT_EQ(outputs(dir), c.files) << label;
        // The last file's size, at 2 bytes per sample, shows how much of it was written before the
        // failure.
        EXPECT_EQ(ts::read_file(dir / c.files.back()).size(), 2 * c.last_samples) << label;
    }

    ts::TempDir dir;
    // No "in" was written, so opening the input fails before any output.
    auto r = split(dir, {}, {"1", "1", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open input file in!\n");
    EXPECT_TRUE(outputs(dir).empty());
}

TEST(OnefsplitFailures, OutputThatCannotBeCreatedEndsTheRun) {
    ts::TempDir dir;
    ts::write_samples(dir / "in", Samples(16, 5));
    for (const Words& options : {Words{}, Words{"-V"}}) {
        Words args{program};
        args.insert(args.end(), options.begin(), options.end());
        // "nodir" does not exist, so the first output name the run tries cannot be opened.
        args.insert(args.end(), {"in", "nodir/out", "1", "1", "4"});
        auto r = ts::run(args, dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, options.empty() ? "Can't open output file nodir/out.001!\n"
                                         : "Can't open output file nodir/out.V001.img!\n");
    }
}

TEST(OnefsplitFailures, WriteToFullDeviceEndsTheRunNamingTheFile) {
    struct Case { Words options; std::string link; } cases[] = {
        {{}, "out.001"},
        {{"-V"}, "out.V001.img"},
        {{"-V", "-o", "1"}, "out.V001.img"},
    };
    for (const auto& c : cases)
        for (int npix : {8, 256}) {
            ts::TempDir dir;
            // One slice of two frames; npix 8 and 256 cover both small and large images.
            ts::write_samples(dir / "in", Samples(2 * static_cast<std::size_t>(npix) * npix, 9));
            ts::FaultFiles files;
            // The first output file is made to behave as if written to a full device.
            files.full_disk(dir / c.link, 0);
            Words words{program};
            words.insert(words.end(), c.options.begin(), c.options.end());
            words.insert(words.end(), {"in", "out", "1", "2", std::to_string(npix)});
            // Runs the program in-process through parse and run, so the fault-injecting files
            // object stands in for real file access.
            auto r = ts::run_words_in(dir.path().string(), words, [&](int argc, char** argv) {
                return fmri::onefsplit::run(fmri::onefsplit::parse(argc, argv), files);
            });
            const std::string label = ::testing::PrintToString(c.options) + " npix " + std::to_string(npix);
            EXPECT_EQ(r.status, 1) << label;
            // Two lines are expected: the program's own message, then the file name with the
            // system's text for ENOSPC.
            EXPECT_EQ(r.err, "Can't write image_file1\n" + system_error_line(c.link, ENOSPC)) << label;
            EXPECT_EQ(r.out.find("Done!"), std::string::npos) << label;
        }
}
