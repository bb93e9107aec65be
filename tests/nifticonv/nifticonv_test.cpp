// The nifticonv program end to end, on small generated runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

#include "convert.h"
#include "fault_files.h"
#include "fixtures.h"
#include "in_process.h"
#include "support.h"

using nctest::EfileFields;
using nctest::f32_at;
using nctest::i16_at;
using nctest::replaced;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The samples start right after the 348-byte header and its four extension bytes, so every image
// offset below is counted from here.
constexpr std::size_t data_start = 352;

// A run of 3 slices by 5 frames of 4 x 4 images.
EfileFields small_run() {
    // Three slices of five frames make 15 images of 16 samples, 32 bytes each; the last slice's
    // point at z = 10 equals (3 - 1) slices times the default 4 + 1 mm.
    EfileFields s;
    s.nslc = 3;
    s.nframes = 5;
    s.npix = 4;
    s.last = {0, 0, 10};
    return s;
}

// Owns a fresh temporary directory that every run uses as its working directory, so relative names
// such as E and out resolve inside it.
struct Conversion {
    TempDir dir;

    // Writes the Efile as E and the stack under its default name.
    explicit Conversion(const EfileFields& s, const std::string& efile_text = "") {
        // An empty efile_text means s.text(), so an empty Efile can't be given this way; the stack
        // always follows s, even when efile_text describes other sizes.
        write_file(dir / "E", efile_text.empty() ? s.text() : efile_text);
        // One image per slice and frame, counted in 64 bits; the name is the one the program looks
        // for when no -I is given, as InputFailures shows.
        nctest::write_stack(dir / "P00042.7.mag", s.npix, std::int64_t(s.nslc) * s.nframes);
    }
    RunResult operator()(std::vector<std::string> words) const {
        // argv[0] is the built program; run starts it as a separate process in the directory.
        words.insert(words.begin(), PROGRAM_NIFTICONV);
        return testing_support::run(words, dir.path().string());
    }
    // The same run in this process, with its files behind `files`.
    RunResult here(std::vector<std::string> words, fmri::FileSystem& files) const {
        // Calls parse and run directly in this process, so a FileSystem such as FaultFiles can
        // stand in for the disk; the words get the same argv[0].
        words.insert(words.begin(), PROGRAM_NIFTICONV);
        return testing_support::run_words_in(dir.path().string(), words,
                                             [&](int argc, char** argv) { return fmri::nifticonv::run(fmri::nifticonv::parse(argc, argv), files); });
    }
    // The program appends .nii to the output word, so the word out gives out.nii.
    std::string out(const std::string& name = "out.nii") const { return read_file(dir / name); }
};

// Output image (frame f, slice s) of a run written from stack_sample images.
void expect_images(const std::string& nii, const EfileFields& s, int nfr2do, bool reversed) {
    const std::size_t npts = std::size_t(s.npix) * s.npix;
    // The exact size rules out extra or missing images: the header plus nfr2do frames of nslc
    // images, two bytes per sample.
    ASSERT_EQ(nii.size(), data_start + std::size_t(nfr2do) * s.nslc * npts * 2);
    // The output is frame-major (all slices of frame 0, then frame 1), while the stack is
    // slice-major (all frames of slice 0 first).
    for (int f = 0; f < nfr2do; ++f)
        for (int sl = 0; sl < s.nslc; ++sl) {
            // Stack index of the image: for small_run, frame 1 of slice 2 is stack image 2 * 5 + 1
            // = 11.
            auto want = nctest::stack_image(std::int64_t(sl) * s.nframes + f, s.npix);
            // Swaps row r with row npix - 1 - r across the top half; with an odd npix the middle
            // row stays where it is.
            if (reversed)
                for (int r = 0; r < s.npix / 2; ++r)
                    std::swap_ranges(want.begin() + r * s.npix, want.begin() + (r + 1) * s.npix,
                                     want.begin() + (s.npix - 1 - r) * s.npix);
            // For that same image the output offset is 352 + (1 * 3 + 2) * 16 * 2 = 512.
            const std::size_t at = data_start + (std::size_t(f) * s.nslc + sl) * npts * 2;
            ASSERT_EQ(nctest::samples_at(nii, at, npts), want) << "frame " << f << " slice " << sl;
        }
}

}  // namespace

TEST(Nifticonv, ConvertsTheFirstFramesOfARun) {
    const EfileFields efile;  // 24 slices, 150 frames of 64 x 64, TR 2000, 3.75 mm, 4 + 1 mm
    Conversion conv(efile);
    // -f 10 limits the output to the first 10 of the 150 frames.
    RunResult r = conv({"-f", "10", "E", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // slspace is slice thick + skip = 4 + 1; the offset's z follows the ob_plane 2 rule: |60| -
    // (24 - 1) * 5 / 2 = 2.5, times qfac 1, plus gw_point1's z of 0.
    EXPECT_EQ(r.out,
              "\nnslc = 24  nframes = 150  npix = 64  TR = 2000 msec\n"
              "pixsize = 3.750 mm  slspace = 5.000 mm\n"
              "\nRot matrix:  qfac = 1.0\n"
              "  1.0000   0.0000   0.0000\n"
              "  0.0000   1.0000   0.0000\n"
              "  0.0000   0.0000   1.0000\n"
              "Quaternion: 0.0000 0.0000 0.0000\n"
              "Offset vector: 0.0 0.0 2.5\n"
              "\nDone!\n\n");
    const std::string nii = conv.out();
    // 352 + 10 frames * 24 slices * 64 * 64 samples * 2 bytes = 1966432.
    EXPECT_EQ(nii.size(), 1966432u);
    const int dim[5] = {4, 64, 64, 24, 10};
    // dim[0..4] from byte 40: the count of dimensions, then columns, rows, slices and frames.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(i16_at(nii, 40 + 2 * i), dim[i]);
    // pixdim[4] is the frame time in seconds: 2000 ms gives 2.0.
    EXPECT_EQ(f32_at(nii, 76 + 16), 2.0f);
    // qoffset_z, the 2.5 printed in the summary.
    EXPECT_EQ(f32_at(nii, 276), 2.5f);
    const std::string descrip = "created by " PROGRAM_NIFTICONV " from P00042.7.mag\n";
    // descrip at byte 148 holds at most 79 characters and a NUL, so a long program path is cut
    // there.
    EXPECT_EQ(std::string(nii.data() + 148), descrip.substr(0, 79));  // a long build path is cut
    // The four extension bytes after the 348-byte header are zero.
    EXPECT_EQ(nii.substr(348, 4), std::string(4, '\0'));
    expect_images(nii, efile, 10, false);
}

TEST(Nifticonv, OrientationPrintout) {
    // Sagittal, slices towards -x: qfac -1, column 2 turned, the quaternion of a real rotation.
    EfileFields s = small_run();
    // Columns run p1 to p3, (0, -1, 0); rows p1 to p2, (0, 0, -1); slices p1 to last, (-1, 0, 0):
    // the determinant is -1, hence qfac -1 and the slice column negated to (1, 0, 0).
    s.p1 = {40, 100, 90};
    s.p3 = {40, 90, 90};
    s.p2 = {40, 100, 80};
    s.last = {30, 100, 90};
    s.ob_plane = 8;
    // ob_plane 8 takes z = gw_point1's z + |start| * qfac = 90 + 12.5 * -1 = 77.5; the slice
    // column has no z part, so start is not scaled.
    s.start_loc = {0, 0, -12.5f};
    Conversion conv(s);
    RunResult r = conv({"E", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each printed line is one column of R: p1 to p3, p1 to p2, then the negated slice direction,
    // whose zeros print as -0.
    EXPECT_NE(r.out.find("\nRot matrix:  qfac = -1.0\n"
                         "  0.0000  -1.0000   0.0000\n"
                         "  0.0000   0.0000  -1.0000\n"
                         "  1.0000  -0.0000  -0.0000\n"  // zeros of the turned column
                         "Quaternion: -0.5000 0.5000 -0.5000\n"
                         "Offset vector: 40.0 100.0 77.5\n"),
              std::string::npos)
        << r.out;
}

TEST(Nifticonv, FrameTimeInTheSummaryAndHeader) {
    EfileFields s = small_run();
    s.tr = "1999.9";
    Conversion conv(s);
    RunResult r = conv({"E", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary prints the frame time as a truncated whole number.
    EXPECT_NE(r.out.find("TR = 1999 msec\n"), std::string::npos) << r.out;
    const float pixdim4 = f32_at(conv.out(), 76 + 16);
    // The header holds the float frame time divided by 1000 in double precision and then rounded
    // to float, and must match that value exactly.
    EXPECT_EQ(pixdim4, static_cast<float>(1999.9f / 1000.0));
    EXPECT_NEAR(pixdim4, 1.9999, 5e-5);
}

TEST(Nifticonv, CalMaxComesFromTheFirstTwoFramesAndIsNeverNegative) {
    // cal_max (byte 124) is the largest sample of the first two frames, or of frame 0 alone when
    // nfr2do is 1, raised to 0 if negative; the 30000 of frame 2 never counts.
    struct Case {
        std::array<std::int16_t, 5> frame_values;
        const char* nfr2do;
        float cal_max;
    } cases[] = {
        {{-7, -3, -1, -9, -2}, "5", 0},
        {{50, 100, 30000, 5, 6}, "5", 100},
        {{50, 100, 30000, 5, 6}, "1", 50},
        {{-7, 100, 30000, 5, 6}, "1", 0},
        {{-7, 100, 30000, 5, 6}, "3", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cal_max);
        const EfileFields s = small_run();
        Conversion conv(s);
        std::vector<std::int16_t> stack;
        for (int sl = 0; sl < s.nslc; ++sl)
            for (int f = 0; f < s.nframes; ++f) stack.insert(stack.end(), 16, c.frame_values[f]);
        // Replaces the stack the constructor wrote.
        testing_support::write_samples(conv.dir / "P00042.7.mag", stack);
        RunResult r = conv({"-f", c.nfr2do, "E", "out"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(f32_at(conv.out(), 124), c.cal_max);
        // cal_min (byte 128) stays 0 in every case.
        EXPECT_EQ(f32_at(conv.out(), 128), 0.0f);
    }
}

TEST(Nifticonv, RowsAreReversedForPlanes8And24) {
    // Only ob_plane 8 and 24 turn the rows upside down; 18 and 0 keep stack order like 2.
    for (auto [ob_plane, reversed] : {std::pair{8, true}, {24, true}, {2, false}, {18, false}, {0, false}}) {
        SCOPED_TRACE(ob_plane);
        EfileFields s = small_run();
        s.ob_plane = ob_plane;
        Conversion conv(s);
        // Two frames are enough to see the row order of every slice.
        RunResult r = conv({"-f", "2", "E", "out"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_images(conv.out(), s, 2, reversed);
    }
}

TEST(Nifticonv, NamesOfTheFiles) {
    const EfileFields s = small_run();
    Conversion conv(s);
    // "%s.nii" is always appended.
    RunResult r = conv({"E", "run1.nii"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The name already ends in .nii, yet a second .nii is added.
    EXPECT_TRUE(file_exists(conv.dir / "run1.nii.nii"));
    EXPECT_FALSE(file_exists(conv.dir / "run1.nii"));

    // -I replaces the name from the run number, however long; so may the output's.
    const std::string name = "images-" + std::string(150, 'n');
    std::filesystem::rename(conv.dir / "P00042.7.mag", conv.dir / name);
    // A 200-character output name, which the program still accepts.
    const std::string out = std::string(200, 'o');
    r = conv({"-I", name, "E", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string nii = conv.out(out + ".nii");
    // Without -f every frame of the run is converted.
    expect_images(nii, s, s.nframes, false);
    const std::string descrip = "created by " PROGRAM_NIFTICONV " from " + name + "\n";
    EXPECT_EQ(std::string(nii.data() + 148), descrip.substr(0, 79));
    // The NUL sits at byte 148 + 79 = 227 and closes the cut text.
    EXPECT_EQ(nii[148 + 79], '\0');

    // The Efile's run number is still required.
    write_file(conv.dir / "E", replaced(s.text(), "runnum =", "run ="));
    r = conv({"-I", name, "E", "again"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "read Efile failed  err = -1\n");
    EXPECT_FALSE(file_exists(conv.dir / "again.nii"));
}

TEST(Nifticonv, CommandLineAndEfileFailures) {
    const EfileFields s = small_run();
    Conversion conv(s);
    // The usage text goes to standard error, with status 1, when fewer than the two names are
    // given.
    const std::string usage = std::string("Program to convert onefile to 4D NIFTI file\nUsage: ") +
                              PROGRAM_NIFTICONV +
                              " [-f nfr2do] [-I imgfile] Efile outfile\n"
                              "  imgfile onefile name [Pfile.mag from Efile]\n"
                              "  outfile pathname.nii\n"
                              "  nfr2do: num frames to do [all]\n"
                              "This is source rev 3: 2/25/10\n\n";
    // Without ob_plane the Efile reader fails with -9.
    write_file(conv.dir / "E-no-plane", replaced(s.text(), "ob_plane =", "plane ="));
    // Every case ends with status 1 and no out.nii; with -x the summary is already printed before
    // the switch is refused, so the Efile is read first.
    struct Case {
        std::vector<std::string> words;
        std::string out, err;
    } cases[] = {
        {{}, "", usage},
        {{"E"}, "", usage},
        {{"missing", "out"}, "", "Can't open Efile missing!\nNo such file or directory\n"},
        {{"E-no-plane", "out"}, "read Efile failed  err = -9\n", ""},
        {{"-x", "E", "out"},
         "\nnslc = 3  nframes = 5  npix = 4  TR = 2000 msec\npixsize = 3.750 mm  slspace = 5.000 mm\n"
         "U turkey!  Poopoo switches or args.  Try again.\n",
         ""},
    };
    for (const auto& c : cases) {
        // The first word labels the case; the case with no words gets its own label.
        SCOPED_TRACE(c.words.size() ? c.words[0] : "no words");
        RunResult r = conv(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(conv.dir / "out.nii"));
    }
}

TEST(Nifticonv, RefusesValuesItCannotConvert) {
    const EfileFields s = small_run();
    const std::string text = s.text();
    // Applies each change in turn, each to its first occurrence in the run's text.
    auto edit = [&](std::initializer_list<std::pair<std::string, std::string>> changes) {
        std::string t = text;
        for (const auto& [from, to] : changes) t = replaced(t, from, to);
        return t;
    };
    EfileFields far = s;
    // 2e19 squared is 4e38, beyond float's largest value of about 3.4e38.
    far.p3 = {2e19f, 0, 0};
    EfileFields same = s;
    // Coinciding points leave no row direction.
    same.p2 = same.p1;
    EfileFields tilted = s;  // slice direction (0, 0.6, 0.8): start_loc / 0.8 overflows
    tilted.last = {0, 6, 8};
    tilted.start_loc = {0, 0, 3e38f};
    EfileFields many = s;
    // 40000 frames exceed 32767, the most dim[4] can hold.
    many.nframes = 40000;
    // -f all reads as 0 rather than failing; 4294967299 is 2^32 + 3, whose low 32 bits are 3; the
    // last case passes -f 1 so its 2147483647 frames don't hit the nfr2do limit first and only the
    // stack's size, about 1.5e23 bytes against 2^63, is left to refuse.
    struct Case {
        const char* what;
        std::string efile;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {"-f 0", text, {"-f", "0"}, "nfr2do = 0 is outside 1..5\n"},
        {"-f past the frames", text, {"-f", "6"}, "nfr2do = 6 is outside 1..5\n"},
        {"-f negative", text, {"-f", "-3"}, "nfr2do = -3 is outside 1..5\n"},
        {"-f not a number", text, {"-f", "all"}, "nfr2do = 0 is outside 1..5\n"},
        {"-f past int", text, {"-f", "99999999999"}, "nfr2do '99999999999' is not a number in range\n"},
        {"more frames than dim[4] holds", many.text(), {}, "nfr2do = 40000 is outside 1..32767\n"},
        {"imgsize 0", edit({{"imgsize = 4", "imgsize = 0"}}), {},
         "Efile E: imgsize = 0 is outside 1..32767\n"},
        {"imgsize 32768", edit({{"imgsize = 4", "imgsize = 32768"}}), {},
         "Efile E: imgsize = 32768 is outside 1..32767\n"},
        {"no slices", edit({{"slquant = 3", "slquant = 0"}, {"slice =3\n", "slice =0\n"}}), {},
         "Efile E: slquant = 0 is outside 1..32767\n"},
        {"no frames", edit({{"num time frames = 5", "num time frames = 0"}}), {},
         "Efile E: num time frames = 0 is outside 1..2147483647\n"},
        {"slquant wrapping to 3", edit({{"slquant = 3", "slquant = 4294967299"}}), {},
         "Efile E: the number '4294967299' after \"slquant =\" is outside the int range or not finite\n"},
        {"frame time 0", edit({{"time/frame = 2000", "time/frame = 0"}}), {},
         "Efile E: time/frame = 0 must be greater than 0\n"},
        {"frame time negative", edit({{"time/frame = 2000", "time/frame = -2"}}), {},
         "Efile E: time/frame = -2 must be greater than 0\n"},
        {"frame time 2^31", edit({{"time/frame = 2000", "time/frame = 2147483648"}}), {},
         "Efile E: time/frame = 2.14748e+09 ms is too large (it must be below 2147483648)\n"},
        {"pixel size 0", edit({{"pixel size = 3.75", "pixel size = 0"}}), {},
         "Efile E: pixel size = 0 must be greater than 0\n"},
        {"pixel size nan", edit({{"pixel size = 3.75", "pixel size = nan"}}), {},
         "Efile E: the number 'nan' after \"pixel size =\" is outside the int range or not finite\n"},
        {"slice spacing overflows",
         edit({{"slice thick = 4", "slice thick = 3e38"}, {"skip = 1", "skip = 3e38"}}), {},
         "Efile E: slice thick + skip does not fit single precision\n"},
        {"coincident corner points", same.text(), {},
         "Efile E: corner points gw_point1 and gw_point2 coincide or lie too close together: no direction\n"},
        {"direction overflows", far.text(), {},
         "Efile E: corner points gw_point1 and gw_point3 lie too far apart for single precision\n"},
        {"offset overflows", tilted.text(), {},
         "Efile E: the corner points and start_loc give an offset vector that is not finite\n"},
        {"stack beyond 64-bit offsets",
         edit({{"slquant = 3", "slquant = 32767"},
               {"slice =3\n", "slice =32767\n"},
               {"imgsize = 4", "imgsize = 32767"},
               {"num time frames = 5", "num time frames = 2147483647"}}),
         {"-f", "1"},
         "Efile E: a stack of 32767 x 2147483647 images of 32767 x 32767 samples is too large for a file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stack still follows s (15 images of 4 x 4), whatever the edited Efile says.
        Conversion conv(s, c.efile);
        std::vector<std::string> words = c.options;
        // The two names come after any options.
        words.insert(words.end(), {"E", "out"});
        RunResult r = conv(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(file_exists(conv.dir / "out.nii"));
    }
}

TEST(Nifticonv, InputFailures) {
    const EfileFields s = small_run();
    Conversion conv(s);
    // Moving the stack away leaves the default name missing.
    std::filesystem::rename(conv.dir / "P00042.7.mag", conv.dir / "stack");
    RunResult r = conv({"E", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open input file P00042.7.mag!\nNo such file or directory\n");
    EXPECT_FALSE(file_exists(conv.dir / "out.nii"));

    // Stack cut inside image 12 (slice 2, frame 2): the ninth image of the output. The images
    // before it are in place and the header is still all zero.
    const std::string stack = read_file(conv.dir / "stack");
    // Twelve whole 32-byte images, 0 to 11, and five bytes of image 12 = slice 2 * 5 + frame 2;
    // output order reads images 0, 5, 10, 1, 6, 11, 2, 7, and then 12 as the ninth.
    write_file(conv.dir / "short", stack.substr(0, 12 * 32 + 5));
    r = conv({"-I", "short", "E", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't read image_file isl, ifr= 2  2\nshort: unexpected end of file\n");
    const std::string nii = conv.out();
    // Eight whole images were written before the failure.
    ASSERT_EQ(nii.size(), data_start + 8 * 32);
    EXPECT_EQ(nii.substr(0, data_start), std::string(data_start, '\0'));
    // Output image 7 is frame 2, slice 1, which is stack image 1 * 5 + 2 = 7, so both offsets are
    // 7 * 32.
    EXPECT_EQ(nii.substr(data_start + 7 * 32), stack.substr(7 * 32, 32));  // frame 2, slice 1

    // The output never replaces the input it reads.
    std::filesystem::rename(conv.dir / "stack", conv.dir / "stack.nii");
    // The output word stack gets .nii and so names the input; after the refusal the input's bytes
    // are unchanged.
    r = conv({"-I", "stack.nii", "E", "stack"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Output file stack.nii is the input image file stack.nii; refusing to overwrite it\n");
    EXPECT_EQ(read_file(conv.dir / "stack.nii"), stack);
    std::filesystem::rename(conv.dir / "E", conv.dir / "E.nii");
    // The same check against the Efile's name.
    r = conv({"-I", "stack.nii", "E.nii", "E"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Output file E.nii is the Efile E.nii; refusing to overwrite it\n");
    EXPECT_EQ(read_file(conv.dir / "E.nii"), s.text());
}

TEST(Nifticonv, OutputFailures) {
    EfileFields s = small_run();
    Conversion conv(s);
    // The .nii is appended before the open, as the message shows.
    RunResult r = conv({"E", "no/such/folder/out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open output file no/such/folder/out.nii!\nNo such file or directory\n");

    // A full disk, for an image far smaller than a batch and for a run of several batches.
    for (int npix : {4, 512}) {
        SCOPED_TRACE(npix);
        s.npix = npix;
        // 512 x 512 images over 20 frames for the run of several batches.
        s.nframes = npix > 64 ? 20 : 5;
        Conversion full(s);
        testing_support::FaultFiles files;
        // FaultFiles makes writes to out.nii fail for lack of space; here() hands it to the
        // converter in place of the real disk.
        files.full_disk(full.dir / "out.nii", 0);
        r = full.here({"E", "out"}, files);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't write image_file\nout.nii: No space left on device\n");
        // The run stops before its closing message.
        EXPECT_EQ(r.out.find("Done!"), std::string::npos);
    }
}
