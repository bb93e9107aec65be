/*
 * Checks copy_frames, which reads a slice-major image stack through an ImageSource and writes it
 * frame-major after a header region, returning a calibration maximum. Each test builds a CopyPlan,
 * makes its buffers from it, opens the stack and a fresh output, and compares the output bytes
 * with images rebuilt from nctest::stack_image. The cases vary row reversal, the number of frames
 * copied and the batch size, and cover a stack cut inside an image and a batch of over a mebibyte.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "convert.h"
#include "fixtures.h"
#include "niihdr.h"
#include "support.h"

using namespace fmri::nifticonv;
using testing_support::TempDir;

namespace {

// Four by four images give nbpi of 32 bytes; stack image s*nframes+f is slice s, frame f.
constexpr int npix = 4, nslc = 3, nframes = 5, npts = npix * npix, nbpi = 2 * npts;

// What the output holds from byte 352 for stack images numbered like the fixture's.
std::vector<std::int16_t> expected_data(int nfr2do, bool reverse, int nimages) {
    std::vector<std::int16_t> want;
    // Frame-major order, every slice of a frame in turn: output image 4 (frame 1, slice 1) is
    // stack image 6. Filling stops after nimages images, so a run cut short compares with only the
    // images it wrote.
    for (int f = 0; f < nfr2do; ++f)
        for (int s = 0; s < nslc && static_cast<int>(want.size()) < nimages * npts; ++s) {
            auto img = nctest::stack_image(s * nframes + f, npix);
            for (int r = 0; r < npix; ++r) {
                // With reverse, output row r is stack row npix-1-r, so rows flip top to bottom
                // while each row keeps its sample order.
                int from = reverse ? npix - 1 - r : r;
                want.insert(want.end(), img.begin() + from * npix, img.begin() + (from + 1) * npix);
            }
        }
    return want;
}

float expected_cal_max(int nfr2do) {
    // Starts from 0, so an all-negative stack gives 0, and looks only at the first two frames (one
    // if only one is copied), all slices.
    float m = 0;
    for (int f = 0; f < std::min(nfr2do, 2); ++f)
        for (int s = 0; s < nslc; ++s)
            for (auto v : nctest::stack_image(s * nframes + f, npix)) m = std::max(m, float(v));
    return m;
}

}  // namespace

TEST(NifticonvCopy, FrameMajorWithAnyBatchSize) {
    TempDir dir;
    nctest::write_stack(dir / "stack", npix, nslc * nframes);
    // Batch sizes in bytes: one, below a single image; exactly three images; one short of seven;
    // and far beyond the whole output.
    const std::size_t batches[] = {1, 3 * nbpi, 7 * nbpi - 1, 1 << 20};
    for (bool reverse : {false, true})
        for (int nfr2do : {1, 4})
            for (std::size_t batch : batches) {
                SCOPED_TRACE(testing::Message() << "reverse " << reverse << " nfr2do " << nfr2do
                                                << " batch " << batch);
                CopyPlan plan{npix, nslc, nframes, nfr2do, reverse, batch};
                CopyBuffers buffers = make_copy_buffers(plan);
                fmri::TransferLog log;
                fmri::ImageSource in(fmri::system_files(), dir / "stack", fmri::make_geometry(plan.npix), {}, log);
                auto out = fmri::system_files().create(dir / "out");
                float cal_max = copy_frames(plan, buffers, in, "stack", out, "out");
                out.close();
                EXPECT_EQ(cal_max, expected_cal_max(nfr2do));
                const std::string bytes = testing_support::read_file(dir / "out");
                // The file holds exactly the header region, left all zeros, plus nfr2do frames of
                // every slice.
                ASSERT_EQ(bytes.size(), nii_data_offset + std::size_t(nfr2do) * nslc * nbpi);
                EXPECT_EQ(bytes.substr(0, nii_data_offset), std::string(nii_data_offset, '\0'));
                EXPECT_EQ(nctest::samples_at(bytes, nii_data_offset, std::size_t(nfr2do) * nslc * npts),
                          expected_data(nfr2do, reverse, nfr2do * nslc));
            }
}

TEST(NifticonvCopy, CalMaxIsNeverBelowZero) {
    TempDir dir;
    testing_support::write_samples(dir / "stack", std::vector<std::int16_t>(nslc * nframes * npts, -5));
    CopyPlan plan{npix, nslc, nframes, 2, false};
    CopyBuffers buffers = make_copy_buffers(plan);
    fmri::TransferLog log;
    fmri::ImageSource in(fmri::system_files(), dir / "stack", fmri::make_geometry(plan.npix), {}, log);
    auto out = fmri::system_files().create(dir / "out");
    EXPECT_EQ(copy_frames(plan, buffers, in, "stack", out, "out"), 0.0f);
}

TEST(NifticonvCopy, ShortReadLeavesTheImagesBeforeIt) {
    TempDir dir;
    // Images 0..11 and half of image 12 (slice 2, frame 2): the ninth image of the output.
    nctest::write_stack(dir / "stack", npix, nslc * nframes);
    std::string stack = testing_support::read_file(dir / "stack");
    // Image 12 is slice 2, frame 2; frames 0 and 1 give six output images and frame 2 reaches it
    // after stack images 2 and 7, so it would be output image 9 and the eight before it must be
    // written whole.
    testing_support::write_file(dir / "stack", stack.substr(0, 12 * nbpi + nbpi / 2));
    for (std::size_t batch : {std::size_t{1}, std::size_t{3 * nbpi}, std::size_t{1} << 20}) {
        SCOPED_TRACE(batch);
        CopyPlan plan{npix, nslc, nframes, 4, false, batch};
        CopyBuffers buffers = make_copy_buffers(plan);
        fmri::TransferLog log;
        fmri::ImageSource in(fmri::system_files(), dir / "stack", fmri::make_geometry(plan.npix), {}, log);
        auto out = fmri::system_files().create(dir / "out");
        auto e = nctest::capture_end([&] { copy_frames(plan, buffers, in, "the stack", out, "out"); });
        out.close();
        EXPECT_TRUE(e.ended);
        // The failure message gives slice and frame, both 2, then the display name passed to
        // copy_frames.
        EXPECT_EQ(e.err, "Can't read image_file isl, ifr= 2  2\nthe stack: unexpected end of file\n");
        const std::string bytes = testing_support::read_file(dir / "out");
        ASSERT_EQ(bytes.size(), nii_data_offset + 8u * nbpi);
        EXPECT_EQ(nctest::samples_at(bytes, nii_data_offset, 8 * npts), expected_data(3, false, 8));
    }
}

TEST(NifticonvCopy, BatchesOverHalfAMebibyteAreWrittenWhole) {
    // 36 images of 128 x 128 in one batch: 1.125 MiB, handed over in several writes.
    const int n = 128, slices = 3, frames = 12, images = slices * frames;
    const std::size_t bytes_per_image = 2u * n * n;
    TempDir dir;
    nctest::write_stack(dir / "stack", n, images);
    // A 4 MiB batch holds all 36 images of 32768 bytes (1179648 bytes), so the whole copy is one
    // batch.
    CopyPlan plan{n, slices, frames, frames, false, std::size_t{4} << 20};
    CopyBuffers buffers = make_copy_buffers(plan);
    fmri::TransferLog log;
    fmri::ImageSource in(fmri::system_files(), dir / "stack", fmri::make_geometry(plan.npix), {}, log);
    auto out = fmri::system_files().create(dir / "out");
    copy_frames(plan, buffers, in, "stack", out, "out");
    out.close();
    const std::string bytes = testing_support::read_file(dir / "out");
    ASSERT_EQ(bytes.size(), nii_data_offset + images * bytes_per_image);
    for (int f = 0; f < frames; ++f)
        for (int s = 0; s < slices; ++s) {
            // Frame f, slice s sits at output image f*slices+s.
            const std::size_t at = nii_data_offset + (std::size_t(f) * slices + s) * bytes_per_image;
            EXPECT_EQ(nctest::samples_at(bytes, at, std::size_t(n) * n), nctest::stack_image(s * frames + f, n))
                << "frame " << f << " slice " << s;
        }
}
