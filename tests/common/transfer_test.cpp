/*
 * Tests ImageSource and ImageSink, which move runs of images through a FileSystem, one file
 * holding the stack or one file per image, with reads also given a `before` image. Real files go
 * through system_files(), while FaultFiles injects short reads, denied opens, full disks and
 * failed closes at chosen files or byte positions. Each test compares buffer contents, the exact
 * stdout and stderr text and the TransferLog counts. OnShortTransfer chooses between counting a
 * failure and ending the run through RunExit, and TransferMessages replaces the progress and error
 * text or adds system reasons.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fault_files.h"
#include "run.h"
#include "support.h"
#include "transfer.h"

using namespace fmri;
using testing_support::FaultFiles;
using testing_support::TempDir;

namespace {

struct Captured {
    std::string out, err;
};

template <class F>
Captured capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

bool ends_run(const std::function<void()>& f) {
    try {
        f();
    } catch (const RunExit& e) {
        return report_exit(e) == 1;
    }
    return false;
}

// The real file system, for tests that need no injected faults.
FileSystem& sys = system_files();

// Single-file source style; swap says whether samples are byte-swapped after reading, and
// must_swap can supply it.
SourceStyle onefile_in(bool swap = false, OnShortTransfer on_short = OnShortTransfer::carry_on) {
    return {Layout::onefile, swap, on_short};
}

}  // namespace

TEST(ByteOrder, BigEndianInputIsReadSwappedAndWrittenInHostOrder) {
    TempDir dir;
    const Geometry g = make_geometry(1);
    testing_support::write_file(dir / "in", std::string("\x01\x02", 2));
    for (bool bigin : {true, false}) {
        TransferLog log;
        sample_t s = 0;
        ImageSource(sys, dir / "in", g, onefile_in(must_swap(SwapRule::little_host_and_bigin, bigin)), log)
            .read(0, 1, &s, &s);
        // The same two bytes give 258 read as big-endian and 513 in host order.
        EXPECT_EQ(s, bigin ? 258 : 513);
        ImageSink w(sys, dir / "out", g, SinkStyle{Layout::onefile}, log);
        w.write(0, 1, &s);
        w.finish();
        std::string bytes = testing_support::read_file(dir / "out");
        EXPECT_EQ(bytes, bigin ? std::string("\x02\x01", 2) : std::string("\x01\x02", 2));
        EXPECT_TRUE(log.clean());
    }
}

// A seek message carries the zero-based index, a read or write message index + 1: 41 prints as 41
// for a seek and 42 for a transfer.
TEST(ImageMessages, SeeksCountFromZeroTransfersFromOne) {
    EXPECT_EQ(message_number(ImageMessage::seek, 0), 0);
    EXPECT_EQ(message_number(ImageMessage::transfer, 0), 1);
    EXPECT_EQ(message_number(ImageMessage::seek, 41), 41);
    EXPECT_EQ(message_number(ImageMessage::transfer, 41), 42);
}

TEST(ImageSource, OnefileShortReadReportsAndKeepsThePreviousSamples) {
    TempDir dir;
    const Geometry g = make_geometry(2);  // 4 samples, 8 bytes
    // One full image and half of a second one.
    testing_support::write_samples(dir / "in", {1, 2, 3, 4, 5, 6});
    TransferLog log;
    ImageSource r(sys, dir / "in", g, onefile_in(), log);
    std::vector<sample_t> buf(4, 0);
    auto c = capture([&] {
        // `before` is the output buffer itself, so a short read keeps the samples already in it.
        r.read(0, 1, buf.data(), buf.data());
        r.read(1, 1, buf.data(), buf.data());
        r.read(5, 1, buf.data(), buf.data());
    });
    // Image 1 supplies 5, 6 and keeps 3, 4 from image 0; image 5 reads nothing and leaves the
    // buffer.
    EXPECT_EQ(buf, (std::vector<sample_t>{5, 6, 3, 4}));
    EXPECT_EQ(c.err, "Can't read image 2!\nCan't read image 6!\n");
    EXPECT_EQ(log.failed_reads, 2);

    ImageSource strict(sys, dir / "in", g, onefile_in(false, OnShortTransfer::end_run), log);
    capture([&] { EXPECT_TRUE(ends_run([&] { strict.read(1, 1, buf.data(), buf.data()); })); });
}

// A run that falls short goes on image by image from the first incomplete one: each
// failure is reported for its own image, and an image keeps, where it could not be read,
// the image before it (the first one: `before`).
TEST(ImageSource, OnefileRunFallingShortAtAnyByte) {
    TempDir dir;
    const Geometry g = make_geometry(2);
    std::vector<sample_t> stack;
    for (int v = 1; v <= 16; ++v) stack.push_back(static_cast<sample_t>(v));  // four images
    testing_support::write_samples(dir / "in", stack);
    // Negative samples show which positions came from `before` rather than from the file.
    const std::vector<sample_t> before{-1, -2, -3, -4};
    struct Case {
        std::int64_t at;  // the file ends here for the run
        std::vector<sample_t> want;
        std::string err;
    } cases[] = {
        {32, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, ""},
        {26, {5, 6, 7, 8, 9, 10, 11, 12, 13, 10, 11, 12}, "Can't read image 4!\n"},
        {20, {5, 6, 7, 8, 9, 10, 7, 8, 9, 10, 7, 8}, "Can't read image 3!\nCan't read image 4!\n"},
        {12, {5, 6, -3, -4, 5, 6, -3, -4, 5, 6, -3, -4}, "Can't read image 2!\nCan't read image 3!\nCan't read image 4!\n"},
        {8, {-1, -2, -3, -4, -1, -2, -3, -4, -1, -2, -3, -4},
         "Can't read image 2!\nCan't read image 3!\nCan't read image 4!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        FaultFiles fs;
        // The file ends at byte `at`; images 1..3 occupy bytes 8..32, 8 bytes each. At 26 image 3
        // gets one sample (13) and keeps 10, 11, 12 of image 2; at 20 image 2 gets 9, 10 and keeps
        // 7, 8 of image 1, and image 3 copies it; at 8 nothing is read and all three are `before`.
        fs.short_read(dir / "in", c.at);
        TransferLog log;
        ImageSource r(fs, dir / "in", g, onefile_in(), log);
        std::vector<sample_t> images(12, 0);
        auto out = capture([&] { r.read(1, 3, images.data(), before.data()); });
        EXPECT_EQ(images, c.want);
        EXPECT_EQ(out.err, c.err);
        // One failed read is counted per reported line.
        EXPECT_EQ(log.failed_reads, static_cast<std::int64_t>(testing_support::count_of(c.err, "\n")));
    }
}

TEST(ImageSource, PerImageFilesProgressLinesAndFailures) {
    TempDir dir;
    const Geometry g = make_geometry(2);
    testing_support::write_samples(dir / "im.001", {1, 2, 3, 4, 99});  // longer: extra ignored
    testing_support::write_samples(dir / "im.002", {7, 8});          // shorter: short read
    std::filesystem::create_directory(dir / "im.003");               // a folder is no image
    TransferLog log;
    std::vector<sample_t> buf(4, 0);

    TransferMessages spaced_lines;
    // "%s" takes the file name.
    spaced_lines.reading = "file: %s   ";
    // The last field points at the messages to use in place of the standard ones.
    ImageSource spaced(sys, dir / "im", g, SourceStyle{Layout::per_image, false, OnShortTransfer::carry_on, &spaced_lines},
                       log);
    auto c = capture([&] { spaced.read(0, 1, buf.data(), buf.data()); });
    EXPECT_EQ(c.out, "file: " + (dir / "im.001") + "   ");
    EXPECT_EQ(buf, (std::vector<sample_t>{1, 2, 3, 4}));

    ImageSource lined(sys, dir / "im", g, SourceStyle{Layout::per_image}, log);
    c = capture([&] { lined.read(1, 1, buf.data(), buf.data()); });
    EXPECT_EQ(c.out, "file: " + (dir / "im.002") + " \n");
    EXPECT_EQ(c.err, "Can't read image_file1\n");
    EXPECT_EQ(buf, (std::vector<sample_t>{7, 8, 3, 4}));
    EXPECT_EQ(log.failed_reads, 1);

    for (int k : {2, 3}) {  // a folder, then a missing file
        c = capture([&] { EXPECT_TRUE(ends_run([&] { lined.read(k, 1, buf.data(), buf.data()); })); });
        EXPECT_EQ(c.err, "Can't open image_file " + image_name(dir / "im", k) + "!\n");
    }

    // A run of image files: one progress line each, in order.
    std::vector<sample_t> two(8, 0);
    // A run of two image files prints one progress line per file; image 1 falls short and keeps 3,
    // 4 of image 0, the image before it in the run.
    c = capture([&] { lined.read(0, 2, two.data(), two.data()); });
    EXPECT_EQ(c.out, "file: " + (dir / "im.001") + " \nfile: " + (dir / "im.002") + " \n");
    EXPECT_EQ(two, (std::vector<sample_t>{1, 2, 3, 4, 7, 8, 3, 4}));
}

TEST(ImageSource, UnopenableOnefileEndsTheRun) {
    TempDir dir;
    testing_support::write_file(dir / "locked", std::string(32, '\0'));
    FaultFiles fs;
    // Opening this existing file for reading is made to fail with permission denied.
    fs.deny_reads(dir / "locked");
    TransferMessages with_reason;
    // open_reason adds the system reason after the open message.
    with_reason.open_reason = true;
    struct Case {
        std::string name;
        const TransferMessages* messages;
        std::string err;
    } cases[] = {
        {dir / "nope", &standard_messages, "Can't open input file " + (dir / "nope") + "!\n"},
        {dir / "locked", &standard_messages, "Can't open input file " + (dir / "locked") + "!\n"},
        {dir / "locked", &with_reason, "Can't open input file " + (dir / "locked") + "!\nPermission denied\n"},
    };
    for (const auto& c : cases) {
        TransferLog log;
        auto out = capture([&] {
            EXPECT_TRUE(ends_run([&] {
                // The constructor opens the file, so a failed open ends the run before any read.
                ImageSource(fs, c.name, make_geometry(4), {Layout::onefile, false, OnShortTransfer::carry_on, c.messages},
                            log);
            }));
        });
        EXPECT_EQ(out.err, c.err);
    }
}

TEST(ImageSource, ReadWholeStopsAtTheFirstIncompleteImage) {
    TempDir dir;
    const Geometry g = make_geometry(1);
    // Five bytes: two whole one-sample images and one stray byte.
    testing_support::write_file(dir / "in", std::string("\x01\x02\x03\x04\x05", 5));
    TransferLog log;
    ImageSource r(sys, dir / "in", g, onefile_in(true), log);
    std::vector<sample_t> buf(4, 0);
    // read_whole counts only complete images and stops at the first incomplete one; errno 0 marks
    // the end of the file rather than an error.
    EXPECT_EQ(r.read_whole(0, 4, buf.data()), 2);
    EXPECT_EQ(errno, 0) << "the file ended";
    // swap is on, so the bytes are read as big-endian.
    EXPECT_EQ(buf[0], 0x0102);
    EXPECT_EQ(buf[1], 0x0304);
    // The stray byte is not a complete image, so the count is 0.
    EXPECT_EQ(r.read_whole(2, 1, buf.data()), 0);
    // read_whole leaves reporting to its caller, so nothing is logged.
    EXPECT_TRUE(log.clean()) << "the caller reports";
}

TEST(ImageSink, OnefileImagesLandAtTheirIndexInAnyOrder) {
    TempDir dir;
    const Geometry g = make_geometry(1);
    TransferLog log;
    ImageSink w(sys, dir / "out", g, SinkStyle{}, log);
    const sample_t a = 11, b = 22;
    w.write(2, 1, &a);
    w.write(0, 1, &b);
    w.finish();
    EXPECT_EQ(testing_support::read_samples(dir / "out"), (std::vector<sample_t>{22, 0, 11}));
}

TEST(ImageSink, OffsetsBeyondTwoGibibytes) {
    TempDir dir;
    const Geometry g = make_geometry(256);  // 128 KiB per image
    const std::int64_t k = 20000;           // starts at about 2.6 GB: a sparse file
    std::vector<sample_t> img(static_cast<std::size_t>(g.npts));
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<sample_t>(i * 7);
    TransferLog log;
    ImageSink w(sys, dir / "big", g, SinkStyle{}, log);
    w.write(k, 1, img.data());
    w.finish();
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), static_cast<std::uintmax_t>((k + 1) * g.nbpi));
    std::vector<sample_t> back(img.size());
    ImageSource(sys, dir / "big", g, onefile_in(), log).read(k, 1, back.data(), back.data());
    EXPECT_EQ(back, img);
    EXPECT_TRUE(log.clean());
}

TEST(ImageSink, PerImageProgressAndFailedWrites) {
    TempDir dir;
    const Geometry g = make_geometry(2);
    const std::vector<sample_t> img{1, 2, 3, 4};
    FaultFiles fs;
    // full.001 fails writes from byte 0, so no part of the image fits.
    fs.full_disk(dir / "full.001", 0);
    // shut.001 takes the write but fails when closed.
    fs.failed_close(dir / "shut.001");
    TransferLog log;
    ImageSink ok(fs, dir / "out", g, SinkStyle{Layout::per_image}, log);
    auto c = capture([&] { ok.write(0, 1, img.data()); });
    EXPECT_EQ(c.out, "write: " + (dir / "out.001") + " \n");
    EXPECT_EQ(testing_support::read_samples(dir / "out.001"), img);

    ImageSink full(fs, dir / "full", g, SinkStyle{Layout::per_image}, log);
    c = capture([&] { full.write(0, 1, img.data()); });
    EXPECT_EQ(c.err, "Can't write image_file\n");
    EXPECT_EQ(log.failed_writes, 1);

    // A failed close is counted like a failed write, so the log now holds two.
    ImageSink shut(fs, dir / "shut", g, SinkStyle{Layout::per_image}, log);
    c = capture([&] { shut.write(0, 1, img.data()); });
    EXPECT_EQ(c.err, "Can't write image_file\n") << "a failed close is a failed write";
    EXPECT_EQ(log.failed_writes, 2);

    ImageSink nodir(fs, dir / "missing/out", g, SinkStyle{Layout::per_image}, log);
    c = capture([&] { EXPECT_TRUE(ends_run([&] { nodir.write(4, 1, img.data()); })); });
    EXPECT_EQ(c.err, "Can't open image_file " + (dir / "missing/out.005") + "!\n");

    ImageSink strict(fs, dir / "full", g, SinkStyle{Layout::per_image, OnShortTransfer::end_run}, log);
    c = capture([&] { EXPECT_TRUE(ends_run([&] { strict.write(0, 1, img.data()); })); });
    EXPECT_EQ(c.err.rfind("Can't write image_file\n", 0), 0u) << c.err;
    EXPECT_NE(c.err.find("No space left on device"), std::string::npos) << c.err;

    // The messages a program gives in place of these, and no progress line.
    TransferMessages quiet;
    // nullptr removes the progress line, and write_image_file replaces the error text.
    quiet.writing = nullptr;
    quiet.write_image_file = "Can't write image_file1\n";
    ImageSink own(fs, dir / "shut", g, SinkStyle{Layout::per_image, OnShortTransfer::end_run, &quiet}, log);
    c = capture([&] { EXPECT_TRUE(ends_run([&] { own.write(0, 1, img.data()); })); });
    EXPECT_EQ(c.out, "");
    // The fatal report follows the replaced text with the file name and the system reason for the
    // failed close.
    EXPECT_EQ(c.err, "Can't write image_file1\n" + (dir / "shut.001") + ": Input/output error\n");
}

TEST(ImageSink, OnefileFullDiskCountsEveryFailedImage) {
    TempDir dir;
    const Geometry g = make_geometry(64);
    const std::vector<sample_t> img(static_cast<std::size_t>(3 * g.npts), 5);
    // The disk fills in the middle of the second image of a run of three.
    FaultFiles fs;
    // The disk fills at byte 1.5 * nbpi: image 0 fits, image 1 fails halfway, and images 2 and 3
    // of the same run fail as well.
    fs.full_disk(dir / "out", g.nbpi + g.nbpi / 2);
    TransferLog log;
    ImageSink w(fs, dir / "out", g, SinkStyle{}, log);
    auto c = capture([&] {
        w.write(0, 1, img.data());
        w.write(1, 3, img.data());
        w.finish();
    });
    // Each failing image of the run is reported on its own, numbered from one.
    EXPECT_EQ(c.err, "Can't write image 2\nCan't write image 3\nCan't write image 4\n");
    EXPECT_EQ(log.failed_writes, 3);
}

TEST(ImageSink, FailedCloseOfTheOnefile) {
    TempDir dir;
    const Geometry g = make_geometry(1);
    const sample_t s = 3;
    for (auto on_short : {OnShortTransfer::carry_on, OnShortTransfer::end_run}) {
        FaultFiles fs;
        fs.failed_close(dir / "out");
        TransferLog log;
        ImageSink w(fs, dir / "out", g, SinkStyle{Layout::onefile, on_short}, log);
        w.write(0, 1, &s);
        bool ended = false;
        auto c = capture([&] { ended = ends_run([&] { w.finish(); }); });
        // Both policies print the close failure with the file name and reason; only end_run ends
        // the run, while carry_on counts one failed write.
        EXPECT_EQ(c.err, "Can't close output file " + (dir / "out") + ": Input/output error\n");
        EXPECT_EQ(ended, on_short == OnShortTransfer::end_run);
        if (!ended) {
            EXPECT_EQ(log.failed_writes, 1);
        }
    }
}

TEST(StackTransfers, OffsetsThatDoNotFitAreSeekFailures) {
    TempDir dir;
    const Geometry g = make_geometry(64);
    const std::int64_t k = std::int64_t{1} << 52;  // k * nbpi overflows 64 bits
    // nbpi is 8192 = 2^13, so 2^52 * 2^13 = 2^65 overflows and image_offset gives -1.
    EXPECT_EQ(image_offset(g, k), -1);
    EXPECT_EQ(image_offset(g, 3), 3 * g.nbpi);
    testing_support::write_file(dir / "in", "");
    TransferLog log;
    ImageSource r(sys, dir / "in", g, onefile_in(), log);
    std::vector<sample_t> buf(static_cast<std::size_t>(g.npts));
    auto c = capture([&] { EXPECT_TRUE(ends_run([&] { r.read(k, 1, buf.data(), buf.data()); })); });
    // Seek messages print the index itself.
    EXPECT_EQ(c.err, "Can't seek image " + std::to_string(k) + "!\n");
    TransferMessages with_reason;
    // seek_reason adds the system reason after the seek message.
    with_reason.seek_reason = true;
    ImageSink w(sys, dir / "out", g, SinkStyle{Layout::onefile, OnShortTransfer::end_run, &with_reason}, log);
    c = capture([&] { EXPECT_TRUE(ends_run([&] { w.write(k, 1, buf.data()); })); });
    EXPECT_EQ(c.err, "Can't seek output image " + std::to_string(k) + "!\ndarn it: Value too large for defined data type\n");
}

TEST(ImageSource, ShortReadWithBigEndianInputSwapsTheWholeBuffer) {
    TempDir dir;
    const Geometry g = make_geometry(2);
    testing_support::write_file(dir / "in", std::string("\x01\x02", 2));  // one sample of four
    TransferLog log;
    // One sample of a four-sample image, read with swapping on, is a short read.
    ImageSource r(sys, dir / "in", g, onefile_in(true), log);
    std::vector<sample_t> buf{0x0102, 0x0304, 0x0506, 0x0708};
    capture([&] { r.read(0, 1, buf.data(), buf.data()); });
    // The sample read is swapped; the stale ones are swapped too, as the buffer is.
    EXPECT_EQ(buf, (std::vector<sample_t>{0x0102, 0x0403, 0x0605, 0x0807}));
    EXPECT_EQ(log.failed_reads, 1);
}
