/*
 * Tests StackReader and StackWriter, which move images of a Geometry between memory and either one
 * file holding the whole stack or one file per image. Transfer failures are counted in a
 * TransferLog, and OnShortTransfer decides whether a short transfer is counted or ends the run
 * through RunExit. Also checked are the byte-swap rules, image file names, the exit status
 * finish_status derives from a log, and offsets too large for 64 bits. Progress and error text is
 * captured from stdout and stderr and compared exactly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"
#include "stack.h"
#include "support.h"

using namespace fmri;
using testing_support::TempDir;

namespace {

struct Captured {
    std::string out, err;
};

// Starts gtest capture of both streams, runs f, then collects both; throwing code is wrapped in
// ends_run inside f, so f returns normally.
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

// True only when f throws RunExit and report_exit gives status 1; returning normally gives false,
// and other exceptions pass through.
bool ends_run(const std::function<void()>& f) {
    try {
        f();
    } catch (const RunExit& e) {
        return fmri::report_exit(e) == 1;
    }
    return false;
}

}  // namespace

TEST(ByteOrder, SwapRulesOnThisHost) {
    // The table holds on a little-endian host: the first two rules swap only big-endian input,
    // big_host_only never swaps here.
    ASSERT_FALSE(host_big_endian) << "the suite targets little-endian hosts";
    struct Case { SwapRule rule; bool bigin; bool want; } cases[] = {
        {SwapRule::when_order_differs, false, false},    {SwapRule::when_order_differs, true, true},
        {SwapRule::little_host_and_bigin, false, false}, {SwapRule::little_host_and_bigin, true, true},
        {SwapRule::big_host_only, false, false},         {SwapRule::big_host_only, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(must_swap(c.rule, c.bigin), c.want);
}

TEST(ByteOrder, BigEndianInputIsReadSwappedAndWrittenInHostOrder) {
    TempDir dir;
    const Geometry g = make_geometry(1);
    // Two bytes: the one sample of a 1x1 image.
    testing_support::write_file(dir / "in", std::string("\x01\x02", 2));
    for (bool bigin : {true, false}) {
        TransferLog log;
        sample_t s = 0;
        StackReader(dir / "in", g, ReadStyle{Layout::onefile, SwapRule::little_host_and_bigin, bigin}, log)
            .read(0, &s);
        // The same two bytes give 258 read as big-endian and 513 in host order.
        EXPECT_EQ(s, bigin ? 258 : 513);
        StackWriter w(dir / "out", g, WriteStyle{Layout::onefile}, log);
        w.write(0, &s);
        w.finish();
        std::string bytes = testing_support::read_file(dir / "out");
        // The writer stores host order, so the big-endian input comes out with its bytes reversed
        // and the host-order input unchanged.
        EXPECT_EQ(bytes, bigin ? std::string("\x02\x01", 2) : std::string("\x01\x02", 2));
        EXPECT_TRUE(log.clean());
    }
}

// Index k names file k + 1, zero-padded to three digits, with no upper width limit and no cut to a
// long base.
TEST(ImageNames, NumberFromOneWithAtLeastThreeDigits) {
    EXPECT_EQ(image_name("run", 0), "run.001");
    EXPECT_EQ(image_name("run", 41), "run.042");
    EXPECT_EQ(image_name("run", 998), "run.999");
    EXPECT_EQ(image_name("run", 999), "run.1000");
    const std::string long_base(500, 'x');
    EXPECT_EQ(image_name(long_base, 123455), long_base + ".123456");
}

TEST(StackReader, OnefileShortReadReportsAndKeepsThePreviousSamples) {
    TempDir dir;
    const Geometry g = make_geometry(2);  // 4 samples, 8 bytes
    // One full image and half of a second one.
    testing_support::write_samples(dir / "in", {1, 2, 3, 4, 5, 6});
    TransferLog log;
    StackReader r(dir / "in", g, ReadStyle{Layout::onefile, SwapRule::little_host_and_bigin, false}, log);
    std::vector<sample_t> buf(4, 0);
    // Image 0 reads whole; image 1 gets 5, 6 and keeps 3, 4 from image 0; image 5 lies past the
    // end and leaves the buffer as it was.
    auto c = capture([&] {
        r.read(0, buf.data());
        r.read(1, buf.data());
        r.read(5, buf.data());
    });
    EXPECT_EQ(buf, (std::vector<sample_t>{5, 6, 3, 4}));
    // Read messages number images from one, so indices 1 and 5 print 2 and 6.
    EXPECT_EQ(c.err, "Can't read image 2!\nCan't read image 6!\n");
    EXPECT_EQ(log.failed_reads, 2);

    // OnShortTransfer::end_run makes the same short read of image 1 end the run.
    ReadStyle fatal_style{Layout::onefile, SwapRule::when_order_differs, false, OnShortTransfer::end_run};
    StackReader strict(dir / "in", g, fatal_style, log);
    capture([&] { EXPECT_TRUE(ends_run([&] { strict.read(1, buf.data()); })); });
}

TEST(StackReader, PerImageFilesProgressLinesAndFailures) {
    TempDir dir;
    const Geometry g = make_geometry(2);
    testing_support::write_samples(dir / "im.001", {1, 2, 3, 4, 99});  // longer: extra ignored
    testing_support::write_samples(dir / "im.002", {7, 8});          // shorter: short read
    std::filesystem::create_directory(dir / "im.003");               // a folder is no image
    TransferLog log;
    std::vector<sample_t> buf(4, 0);

    // With the last field false the progress line is the name and three spaces with no newline;
    // the default style ends it with a space and a newline.
    StackReader spaced(dir / "im", g, ReadStyle{Layout::per_image, SwapRule::when_order_differs, false,
                                                OnShortTransfer::carry_on, false},
                       log);
    auto c = capture([&] { spaced.read(0, buf.data()); });
    EXPECT_EQ(c.out, "file: " + (dir / "im.001") + "   ");
    EXPECT_EQ(buf, (std::vector<sample_t>{1, 2, 3, 4}));

    StackReader lined(dir / "im", g, ReadStyle{Layout::per_image}, log);
    c = capture([&] { lined.read(1, buf.data()); });
    EXPECT_EQ(c.out, "file: " + (dir / "im.002") + " \n");
    // A short per-image read keeps the buffer's tail (3, 4), prints its own message and counts one
    // failed read.
    EXPECT_EQ(c.err, "Can't read image_file1\n");
    EXPECT_EQ(buf, (std::vector<sample_t>{7, 8, 3, 4}));
    EXPECT_EQ(log.failed_reads, 1);

    // Failing to open an image file, whether a folder or missing, ends the run under carry_on too
    // and names the file.
    for (int k : {2, 3}) {  // a folder, then a missing file
        c = capture([&] { EXPECT_TRUE(ends_run([&] { lined.read(k, buf.data()); })); });
        EXPECT_EQ(c.err, "Can't open image_file " + image_name(dir / "im", k) + "!\n");
    }
}

TEST(StackReader, MissingOnefileEndsTheRun) {
    TempDir dir;
    TransferLog log;
    auto c = capture([&] {
        // The constructor opens the single file, so a missing one ends the run before any read.
        EXPECT_TRUE(ends_run([&] { StackReader(dir / "nope", make_geometry(4), ReadStyle{}, log); }));
    });
    EXPECT_EQ(c.err, "Can't open input file " + (dir / "nope") + "!\n");
}

TEST(StackWriter, OnefileImagesLandAtTheirIndexInAnyOrder) {
    TempDir dir;
    const Geometry g = make_geometry(1);
    TransferLog log;
    StackWriter w(dir / "out", g, WriteStyle{}, log);
    const sample_t a = 11, b = 22;
    w.write(2, &a);
    w.write(0, &b);
    w.finish();
    // Image 2 written before image 0 leaves image 1 as a zero gap.
    EXPECT_EQ(testing_support::read_samples(dir / "out"), (std::vector<sample_t>{22, 0, 11}));
}

TEST(StackWriter, OffsetsBeyondTwoGibibytes) {
    TempDir dir;
    const Geometry g = make_geometry(256);  // 128 KiB per image
    // 20000 * 131072 bytes is 2,621,440,000, past 2^31.
    const std::int64_t k = 20000;           // starts at about 2.6 GB: a sparse file
    std::vector<sample_t> img(static_cast<std::size_t>(g.npts));
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<sample_t>(i * 7);
    TransferLog log;
    StackWriter w(dir / "big", g, WriteStyle{}, log);
    w.write(k, img.data());
    w.finish();
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), static_cast<std::uintmax_t>((k + 1) * g.nbpi));
    std::vector<sample_t> back(img.size());
    StackReader(dir / "big", g, ReadStyle{}, log).read(k, back.data());
    EXPECT_EQ(back, img);
    // clean() holds since neither the write nor the read failed.
    EXPECT_TRUE(log.clean());
}

TEST(StackWriter, PerImageProgressAndFailedWrites) {
    TempDir dir;
    const Geometry g = make_geometry(2);
    const std::vector<sample_t> img{1, 2, 3, 4};
    // /dev/full opens but fails each write with no space left, so full.001 opens and then fails.
    std::filesystem::create_symlink("/dev/full", dir / "full.001");
    TransferLog log;
    StackWriter ok(dir / "out", g, WriteStyle{Layout::per_image}, log);
    auto c = capture([&] { ok.write(0, img.data()); });
    // Per-image writes print the name followed by a space and a newline.
    EXPECT_EQ(c.out, "write: " + (dir / "out.001") + " \n");
    EXPECT_EQ(testing_support::read_samples(dir / "out.001"), img);

    StackWriter full(dir / "full", g, WriteStyle{Layout::per_image}, log);
    c = capture([&] { full.write(0, img.data()); });
    // Under carry_on the failure is reported and counted, and the run goes on.
    EXPECT_EQ(c.err, "Can't write image_file\n");
    EXPECT_EQ(log.failed_writes, 1);

    // The folder does not exist, so opening out.005 (index 4) ends the run.
    StackWriter nodir(dir / "missing/out", g, WriteStyle{Layout::per_image}, log);
    c = capture([&] { EXPECT_TRUE(ends_run([&] { nodir.write(4, img.data()); })); });
    EXPECT_EQ(c.err, "Can't open image_file " + (dir / "missing/out.005") + "!\n");

    StackWriter strict(dir / "full", g, WriteStyle{Layout::per_image, OnShortTransfer::end_run}, log);
    c = capture([&] { EXPECT_TRUE(ends_run([&] { strict.write(0, img.data()); })); });
    // Under end_run the same message comes first, followed by the system reason.
    EXPECT_EQ(c.err.rfind("Can't write image_file\n", 0), 0u) << c.err;
    EXPECT_NE(c.err.find("No space left on device"), std::string::npos) << c.err;
}

TEST(StackWriter, OnefileFullDiskCountsEveryFailedImage) {
    TempDir dir;
    std::filesystem::create_symlink("/dev/full", dir / "out");
    const Geometry g = make_geometry(64);
    const std::vector<sample_t> img(static_cast<std::size_t>(g.npts), 5);
    TransferLog log;
    StackWriter w(dir / "out", g, WriteStyle{}, log);
    auto c = capture([&] {
        w.write(0, img.data());
        w.write(1, img.data());
        w.finish();
    });
    // Each failed image is reported, numbered from one, and counted; finish adds nothing here.
    EXPECT_EQ(c.err, "Can't write image 1\nCan't write image 2\n");
    EXPECT_EQ(log.failed_writes, 2);
}

TEST(FinishStatus, ZeroWhenCleanOtherwiseOneWithASummary) {
    TransferLog log;
    EXPECT_EQ(finish_status(log), 0);
    log.failed_reads = 2;
    log.failed_writes = 1;
    // Two failures of the same file name it once in the summary.
    log.file_failed("x.retcof");
    log.file_failed("x.retcof");
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish_status(log), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Run incomplete: 2 image(s) could not be read, 1 image(s) could not be written; "
              "writes to x.retcof failed\n");
}

TEST(StackTransfers, OffsetsThatDoNotFitAreSeekFailures) {
    TempDir dir;
    const Geometry g = make_geometry(64);
    // make_geometry(64) gives nbpi 8192 = 2^13, so 2^52 * 2^13 = 2^65; image_offset gives -1
    // instead of wrapping.
    const std::int64_t k = std::int64_t{1} << 52;  // k * nbpi overflows 64 bits
    EXPECT_EQ(image_offset(g, k), -1);
    EXPECT_EQ(image_offset(g, 3), 3 * g.nbpi);
    testing_support::write_file(dir / "in", "");
    TransferLog log;
    StackReader r(dir / "in", g, ReadStyle{}, log);
    std::vector<sample_t> buf(static_cast<std::size_t>(g.npts));
    auto c = capture([&] { EXPECT_TRUE(ends_run([&] { r.read(k, buf.data()); })); });
    // Seek messages print the index itself, not index + 1.
    EXPECT_EQ(c.err, "Can't seek image " + std::to_string(k) + "!\n");
    // The last WriteStyle field adds the system reason after the seek message.
    StackWriter w(dir / "out", g, WriteStyle{Layout::onefile, OnShortTransfer::end_run, true}, log);
    c = capture([&] { EXPECT_TRUE(ends_run([&] { w.write(k, buf.data()); })); });
    EXPECT_EQ(c.err, "Can't seek output image " + std::to_string(k) + "!\ndarn it: Value too large for defined data type\n");
}

// One sample of a four-sample image, read as big-endian, is a short read.
TEST(StackReader, ShortReadWithBigEndianInputSwapsTheWholeBuffer) {
    TempDir dir;
    const Geometry g = make_geometry(2);
    testing_support::write_file(dir / "in", std::string("\x01\x02", 2));  // one sample of four
    TransferLog log;
    StackReader r(dir / "in", g, ReadStyle{Layout::onefile, SwapRule::little_host_and_bigin, true}, log);
    std::vector<sample_t> buf{0x0102, 0x0304, 0x0506, 0x0708};
    capture([&] { r.read(0, buf.data()); });
    // The sample read is swapped; the stale ones are swapped too, as the buffer is.
    EXPECT_EQ(buf, (std::vector<sample_t>{0x0102, 0x0403, 0x0605, 0x0807}));
    EXPECT_EQ(log.failed_reads, 1);
}
