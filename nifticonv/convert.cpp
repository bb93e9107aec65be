/*
 * Converts an exam's images and its Efile header into one NIfTI-1 file. parse only gathers words.
 * run reads and checks the Efile first, then applies the options, builds the orientation and
 * copies the images batch by batch from slice-major input to frame-major output after the header
 * space. It writes the header last and closes the file. Any write fault anywhere goes through
 * write_failed and ends the run.
 */
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cmdline.h"
#include "messages.h"
#include "niihdr.h"
#include "run.h"
#include "stack.h"

namespace fmri::nifticonv {

namespace {

constexpr int max_dim = 32767;  // NIfTI-1 dim[] entries are 16-bit

// Every write failure ends the run: the program's own message, then the file and the
// system's reason, since losing any part of the file (the header included) loses the run.
[[noreturn]] void write_failed(const std::string& outname, int err) {
    fmri::fail({{fmri::Stream::err, msg::cant_write_image},
                {fmri::Stream::err, fmri::system_error_line(outname.c_str(), err ? err : EIO)}});
}

// Writes `count` consecutive output images, starting at output image `first`. For example, first =
// 3 puts the batch 3 * nbpi bytes past nii_data_offset. errno is cleared first so that a short
// write that sets no errno is reported by write_failed as EIO rather than as a stale reason.
void write_images(const fmri::FileHandle& out, const std::string& outname,
                  const fmri::sample_t* images, std::int64_t first, std::int64_t count,
                  std::int64_t nbpi) {
    const auto nbytes = static_cast<std::size_t>(count * nbpi);
    const std::int64_t at = static_cast<std::int64_t>(nii_data_offset) + first * nbpi;
    errno = 0;
    if (out.write_at(images, nbytes, at) < nbytes) write_failed(outname, errno);
}

// Refuses before the output is created, so an output name that reaches the input images or the
// Efile (by whatever path) never truncates them.
void refuse_overwriting(const std::string& outname, const std::string& other, const char* what) {
    if (fmri::same_file(outname, other))
        fmri::fatal(msg::output_is_input, outname.c_str(), what, other.c_str());
}

}  // namespace

namespace {

const fmri::cli::Positional<Params> positional[] = {
    {"Efile", &Params::efile},
    {"outfile", &Params::outfile},
};

// Values are kept as words: the Efile is read, and its faults reported, before any option
// is looked at.
const fmri::cli::OptionRow<Params> options[] = {
    {'f', "nfr2do", &Params::nfr2do_word},
    {'I', "imgfile", &Params::imgfile},
};

const fmri::cli::CommandLine<Params> command_line{.own_name = "nifticonv",
                                                  .revision = msg::revision,
                                                  .positional = positional,
                                                  .options = options,
                                                  .conversion = fmri::cli::Conversion::last_only,
                                                  .title = msg::title,
                                                  .lines_before = msg::usage_lines};

}  // namespace

// With refuse_later, a bad option is not refused here. It is only recorded in bad_option and
// refused by run after the Efile has been read and summarised. Options are taken only when the
// words hold no fault.
Params parse(int argc, char** argv) {
    const fmri::cli::Words words =
        fmri::cli::split(argc, argv, command_line, fmri::cli::BadOption::refuse_later);
    Params p;
    p.progname = fmri::cli::shown_name(argc, argv, command_line.own_name);
    fmri::cli::take_positional(p, words, command_line);
    p.bad_option = !words.options;
    if (!p.bad_option) fmri::cli::take_options(p, words, command_line);
    return p;
}

// NaN fails the `!(x > 0)` tests as well as zero and negatives. The checks run in a fixed order,
// so the first faulty field is the one reported.
void check_exam(const ExamHeader& h, const std::string& path) {
    const char* p = path.c_str();
    if (h.nslc < 1 || h.nslc > max_dim)
        fmri::fatal(msg::efile_out_of_range, p, "slquant =", h.nslc, 1, max_dim);
    if (h.nframes < 1)
        fmri::fatal(msg::efile_out_of_range, p, "num time frames =", h.nframes, 1, 2147483647);
    if (h.npix < 1 || h.npix > max_dim)
        fmri::fatal(msg::efile_out_of_range, p, "imgsize =", h.npix, 1, max_dim);
    if (!(h.tr > 0.0f)) fmri::fatal(msg::efile_not_positive, p, "time/frame =", h.tr);
    // The summary prints the time per frame as an int.
    if (h.tr >= 2147483648.0f) fmri::fatal(msg::efile_tr_too_large, p, h.tr);
    if (!(h.pixsize > 0.0f)) fmri::fatal(msg::efile_not_positive, p, "pixel size =", h.pixsize);
    if (!std::isfinite(h.slspace)) fmri::fatal(msg::efile_slspace_overflow, p);
    // Byte offsets into the stack are 64-bit; a stack beyond that could not exist anyway.
    const std::int64_t nbpi = fmri::make_geometry(h.npix).nbpi;
    // Dividing INT64_MAX by nbpi and then by nslc rounds down. Passing this test therefore
    // guarantees that nframes * nslc * nbpi fits in int64_t, the size make_copy_buffers and
    // write_images compute.
    if (h.nframes > INT64_MAX / nbpi / h.nslc)
        fmri::fatal(msg::efile_stack_too_large, p, h.nslc, h.nframes, h.npix, h.npix);
}

void print_summary(const ExamHeader& h) {
    std::printf(msg::summary_sizes, h.nslc, h.nframes, h.npix, static_cast<int>(h.tr));
    std::printf(msg::summary_spacing, h.pixsize, h.slspace);
}

// The count is bounded by both the exam and the 16-bit dim limit. With nframes = 40000, any nfr2do
// from 1 to 32767 is accepted.
void check_nfr2do(int nfr2do, int nframes) {
    const int most = std::min(nframes, max_dim);
    if (nfr2do < 1 || nfr2do > most) fmri::fatal(msg::nfr2do_out_of_range, nfr2do, most);
}

// Fails for points that coincide or a direction that overflows before any quaternion is made.
// Afterwards it checks the matrix, quaternion and offset separately, so the message names the part
// that is not finite.
Orientation orientation(const ExamHeader& h, const std::string& path) {
    Orientation o;
    RotmatResult r = rotmat(h, o.R, o.qfac);
    if (r.fault == DirectionFault::coincident)
        fmri::fatal(msg::points_coincide, path.c_str(), r.from, r.to);
    if (r.fault == DirectionFault::overflow)
        fmri::fatal(msg::direction_overflow, path.c_str(), r.from, r.to);
    rot2quat(o.R, h, o.qfac, o.quat, o.qoff);
    auto finite = [](const auto& values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    if (!finite(o.R)) fmri::fatal(msg::orientation_not_finite, path.c_str(), "a rotation matrix");
    if (!finite(o.quat)) fmri::fatal(msg::orientation_not_finite, path.c_str(), "a quaternion");
    if (!finite(o.qoff)) fmri::fatal(msg::orientation_not_finite, path.c_str(), "an offset vector");
    return o;
}

void print_orientation(const Orientation& o) {
    std::printf(msg::rot_title, o.qfac);
    // Line j prints R[j], R[3 + j] and R[6 + j], taking the elements three apart.
    for (int j = 0; j < 3; ++j) std::printf(msg::rot_line, o.R[j], o.R[3 + j], o.R[6 + j]);
    std::printf(msg::quaternion, o.quat[1], o.quat[2], o.quat[3]);
    std::printf(msg::offset, o.qoff[0], o.qoff[1], o.qoff[2]);
}

bool reverses_rows(int ob_plane) { return ob_plane == 8 || ob_plane == 24; }

// The batch holds as many whole images as fit in batch_bytes, at least one and never more than the
// run has. For example, batch_bytes = 1000000 and nbpi = 8192 give 122 images, or 50 if only 50
// are to be copied. A second buffer for one image is made only when rows are reversed.
CopyBuffers make_copy_buffers(const CopyPlan& plan) {
    const fmri::Geometry g = fmri::make_geometry(plan.npix);
    const std::int64_t total = static_cast<std::int64_t>(plan.nfr2do) * plan.nslc;
    CopyBuffers b;
    b.images =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(plan.batch_bytes) / g.nbpi, 1, total);
    b.batch = fmri::make_store<fmri::sample_t>(static_cast<std::size_t>(b.images * g.npts),
                                               "the image buffers");
    if (plan.reverse_rows)
        b.image =
            fmri::make_store<fmri::sample_t>(static_cast<std::size_t>(g.npts), "the image buffers");
    return b;
}

// Output image n is frame-major (frame n / nslc, slice n % nslc). The input is read slice-major
// with the full nframes as the stride. With nslc = 3 and nframes = 10, n = 7 is frame 2, slice 1,
// input image 12. The result is the largest sample in frames 0 and 1 only, and never below 0.
float copy_frames(const CopyPlan& plan, CopyBuffers& buffers, fmri::ImageSource& in,
                  const std::string& inname, const fmri::FileHandle& out,
                  const std::string& outname) {
    const fmri::Geometry g = fmri::make_geometry(plan.npix);
    const auto row = static_cast<std::size_t>(plan.npix);
    const std::int64_t total = static_cast<std::int64_t>(plan.nfr2do) * plan.nslc;
    float max = 0.0f;

    for (std::int64_t first = 0; first < total; first += buffers.images) {
        const std::int64_t count = std::min(buffers.images, total - first);
        for (std::int64_t j = 0; j < count; ++j) {
            const std::int64_t n = first + j;  // output image: frame-major
            const int ifr = static_cast<int>(n / plan.nslc);
            const int isl = static_cast<int>(n % plan.nslc);
            const std::int64_t img = static_cast<std::int64_t>(isl) * plan.nframes + ifr;
            fmri::sample_t* slot = buffers.batch.data() + j * g.npts;
            fmri::sample_t* dst = plan.reverse_rows ? buffers.image.data() : slot;
            // errno is saved before write_images can change it. The j images already in the batch
            // are written out before failing, so the partial output holds every image that was
            // read.
            if (in.read_whole(img, 1, dst) < 1) {
                const int err = errno;
                write_images(out, outname, buffers.batch.data(), first, j, g.nbpi);
                fmri::fail({{fmri::Stream::err, fmri::format(msg::cant_read_image, isl, ifr)},
                            {fmri::Stream::err, fmri::format("%s: %s\n", inname.c_str(),
                                                             err ? std::strerror(err) : msg::input_ended)}});
            }
            // The image is read into the separate buffer and copied into its slot with input row r
            // placed at row npix - 1 - r. Reading straight into the slot would leave nothing to
            // copy from.
            if (plan.reverse_rows) {
                for (std::size_t r = 0; r < row; ++r)
                    std::memcpy(slot + (row - 1 - r) * row, dst + r * row, row * sizeof *dst);
            }
            if (ifr < 2) {
                const fmri::sample_t top = *std::max_element(slot, slot + g.npts);
                if (top > max) max = top;
            }
        }
        // Each batch is written at its own offset, so batches need no seek order.
        write_images(out, outname, buffers.batch.data(), first, count, g.nbpi);
    }
    return max;
}

int run(const Params& p, fmri::FileSystem& fs) {
    const std::string& efile = p.efile;
    const std::string& outfile = p.outfile;

    // The exam header is read before the options: a faulty Efile ends the run even when
    // -I names the images.
    ExamHeader ehdr;
    // A negative code from readihdr prints its own message and returns 1 instead of going through
    // fatal.
    const int code = readihdr(efile, ehdr, fs);
    if (code < 0) {
        std::printf(msg::read_efile_failed, code);
        return 1;
    }
    check_exam(ehdr, efile);
    print_summary(ehdr);

    if (p.bad_option) fmri::cli::refuse_options();
    if (p.imgfile) ehdr.imgfile = *p.imgfile;
    int nfr2do = ehdr.nframes;
    // The -f word becomes a number only here, after the Efile has passed its checks. The number is
    // then range-checked against the exam's frame count.
    if (p.nfr2do_word) nfr2do = fmri::cli::int_word(p.nfr2do_word->c_str(), "nfr2do");
    check_nfr2do(nfr2do, ehdr.nframes);

    const Orientation orient = orientation(ehdr, efile);
    const CopyPlan plan{ehdr.npix, ehdr.nslc, ehdr.nframes, nfr2do, reverses_rows(ehdr.ob_plane)};
    CopyBuffers buffers = make_copy_buffers(plan);

    // Every image in the NIfTI file's own order, one at a time; copy_frames reports a
    // failed read in this program's words.
    fmri::TransferMessages in_messages;
    in_messages.open_input = msg::cant_open_input;
    in_messages.open_reason = true;
    fmri::TransferLog log;
    fmri::ImageSource in(fs, ehdr.imgfile, fmri::make_geometry(ehdr.npix),
                         {fmri::Layout::onefile, fmri::must_swap(fmri::SwapRule::big_host_only, false),
                          fmri::OnShortTransfer::end_run, &in_messages},
                         log);
    // The output name always gets ".nii" appended, and the overwrite checks use that full name.
    const std::string outname = outfile + ".nii";
    refuse_overwriting(outname, ehdr.imgfile, "input image file");
    refuse_overwriting(outname, efile, "Efile");
    fmri::FileHandle out = fs.create(outname);
    if (!out.is_open()) {
        const int err = errno;
        fmri::fail({{fmri::Stream::err, fmri::format(msg::cant_open_output, outname.c_str())},
                    {fmri::Stream::err, std::string(std::strerror(err)) + "\n"}});
    }

    print_orientation(orient);
    // The returned maximum becomes cal_max in the header, which is written after all image data.
    const float cal_max = copy_frames(plan, buffers, in, ehdr.imgfile, out, outname);

    NiiFields fields;
    fields.npix = ehdr.npix;
    fields.nslc = ehdr.nslc;
    fields.nfr2do = nfr2do;
    fields.qfac = orient.qfac;
    fields.pixsize = ehdr.pixsize;
    fields.slspace = ehdr.slspace;
    fields.tr = ehdr.tr;
    fields.cal_max = cal_max;
    fields.quat = orient.quat;
    fields.qoff = orient.qoff;
    fields.progname = p.progname;
    fields.imgfile = ehdr.imgfile;
    // The header goes last: until the data is complete the file is no valid NIfTI file.
    if (!writeniihdr(out, fields)) write_failed(outname, errno);
    // errno is cleared so that a close failure without a reason is reported as EIO.
    errno = 0;
    if (!out.close()) write_failed(outname, errno);

    std::printf("%s", msg::done);
    return 0;
}

}  // namespace fmri::nifticonv
