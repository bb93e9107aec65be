#include "onefsplit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cmdline.h"
#include "files.h"
#include "identity.h"
#include "run.h"
#include "stack.h"
#include "transfer.h"

namespace fmri::onefsplit {

namespace {

constexpr const char* revision = "2: 5/22/12";
constexpr const char* msg_open_output = "Can't open output file %s!\n";
constexpr const char* msg_read = "Can't read image_file isl, ifr= %d  %d\n";
constexpr const char* msg_write = "Can't write image_file1\n";
constexpr int largest_npix = 32767;

const fmri::cli::Positional<Params> positional[] = {
    {"infile", &Params::infile}, {"outfile", &Params::outfile}, {"nslc", &Params::nslc},
    {"nframes", &Params::nframes}, {"npix", &Params::npix},
};

// The -l option is accepted but deliberately not advertised. -B and -l apply in the order
// given; a repeated value overrides the earlier one, so only the last value is converted.
const fmri::cli::OptionRow<Params> options[] = {
    {'s', "isl1", &Params::isl1, "  isl1,2: start, end slice to do [all]\n"},
    {'e', "isl2", &Params::isl2},
    {'f', "nfr2do", &Params::nfr2do, "  nfr2do: num frames to do [all]\n"},
    {'B', nullptr, &Params::bigin, "  -B: input is in Big Endian format (else Little Endian)\n"},
    {'V', nullptr, &Params::volumes,
     "  -V: output is in Volumes, one file/frame (outfile.Vxxx.img)\n"
     "      default is one file per image\n"},
    {'r', nullptr, &Params::reverse, "  -r: reverse slice order in Volume\n"},
    {'o', "orient", &Params::orient, "  orient: input is 0 = axial, 1 = sag, 2 = cor [0]\n"},
    {.letter = 'l', .value = nullptr, .field = &Params::bigin, .set_to = false, .hidden = true},
};

const char* const lines_before[] = {
    "  infile in pallaton Onefile format\n",
    "  outfile pathname\n",
    "  nslc: num slices in infile\n",
    "  nframes: num frames in infile\n",
    "  npix: reconstructed matrix size\n",
};

const fmri::cli::CommandLine<Params> command_line{.own_name = "onefsplit",
                                                  .revision = revision,
                                                  .positional = positional,
                                                  .options = options,
                                                  .conversion = fmri::cli::Conversion::last_only,
                                                  .lines_before = lines_before};

// Every write failure ends the run; the extra line says which file and why, since the
// fixed message names neither.
[[noreturn]] void write_failed(const std::string& name, int err) {
    fmri::fail({{fmri::Stream::err, msg_write}, {fmri::Stream::err, fmri::system_error_line(name.c_str(), err ? err : EIO)}});
}

FileHandle create_output(fmri::FileSystem& fs, const std::string& name) {
    FileHandle f = fs.create(name);
    if (!f.is_open()) fmri::fatal(msg_open_output, name.c_str());
    return f;
}

// A file is handed to the system whole: a full disk shows up here, not at the close.
void write_output(const FileHandle& f, const std::string& name, const sample_t* buf,
                  std::int64_t nsamples) {
    const auto nbytes = static_cast<std::size_t>(nsamples) * sizeof(sample_t);
    errno = 0;
    if (f.write_at(buf, nbytes, 0) < nbytes) write_failed(name, errno);
}

void close_output(FileHandle& f, const std::string& name) {
    errno = 0;
    if (!f.close()) write_failed(name, errno);
}

// Hands out the input images of one or more slices frame by frame. The frames of a slice
// lie back to back in the onefile, so each slot (a slice in use) can be filled with a run
// of consecutive frames by one read. A run stops at the first image the input cannot give
// in full; asking for that image starts a new run there, which then comes back empty: the
// failure is met at exactly the image, and at the point of the run, where reading that
// image alone would have failed.
//
// Runs pay off for large images only. Images of at most small_image bytes are read one at
// a time, and when each is used at once, into one buffer that stays in the first-level
// cache, where the copy out of the page cache is cheapest: reading 64 x 64 images in runs
// measured 10 to 20% slower, while 128 x 128 images gain 10 to 30% from runs.
constexpr std::int64_t small_image = std::int64_t{16} << 10;

class FrameRuns {
public:
    // `held`: every slot's image of a frame must stay valid until the frame is done.
    FrameRuns(fmri::ImageSource& source, const Params& p, const fmri::Geometry& g, std::int64_t slots,
              bool held)
        : source_(source), g_(g), nframes_(p.nframes), last_(p.nfr2do) {
        slots = std::max<std::int64_t>(slots, 0);
        const bool small = g.nbpi <= small_image;
        shared_ = small && !held;
        if (shared_) slots = std::min<std::int64_t>(slots, 1);
        if (!small) {
            const std::int64_t per_frame = std::max<std::int64_t>(slots, 1) * g.nbpi;
            length_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(p.read_bytes) / per_frame,
                                               1, std::max(p.nfr2do, 1));
        }
        store_ = fmri::make_store<sample_t>(static_cast<std::size_t>(slots * length_ * g.npts),
                                            "the input images");
        runs_ = fmri::make_store<Run>(static_cast<std::size_t>(slots), "the runs of frames");
    }

    // Frame ifr (from 1) of input slice `source` (from 0) through `slot`, swapped into host
    // order; null when the input does not hold the whole image. Within a slot the frames
    // are asked for in ascending order.
    const sample_t* image(std::int64_t slot, std::int64_t source, std::int64_t ifr) {
        if (shared_) slot = 0;
        Run& run = runs_[static_cast<std::size_t>(slot)];
        sample_t* base = store_.data() + slot * length_ * g_.npts;
        if (run.source != source || ifr < run.first || ifr >= run.first + run.count) {
            const std::int64_t frames = std::min(length_, std::int64_t{last_} - ifr + 1);
            const std::int64_t k = source * nframes_ + ifr - 1;
            run = Run{source, ifr, source_.read_whole(k, frames, base)};
        }
        if (run.count == 0) return nullptr;
        return base + (ifr - run.first) * g_.npts;
    }

private:
    struct Run {
        std::int64_t source = -1;
        std::int64_t first = 0;  // frame, from 1
        std::int64_t count = 0;  // whole images held
    };

    fmri::ImageSource& source_;
    fmri::Geometry g_;
    std::int64_t nframes_;
    int last_;  // the last frame to do
    bool shared_ = false;      // one image at a time, whatever the slot
    std::int64_t length_ = 1;  // frames per run
    std::vector<Run> runs_;
    std::vector<sample_t> store_;
};

[[noreturn]] void read_failed(std::int64_t isl, std::int64_t ifr) {
    fmri::fatal(msg_read, static_cast<int>(isl), static_cast<int>(ifr));
}

// Per-image mode: slice outer, frame inner; each file is numbered by the image's place in
// the input stack, so the numbers follow the input's nframes even when fewer frames are done.
void split_images(const Params& p, fmri::FileSystem& fs, fmri::ImageSource& source, const fmri::Geometry& g) {
    // Every image file in silence; any failure ends the run with the file and the reason.
    fmri::TransferMessages messages;
    messages.writing = nullptr;
    messages.open_image = msg_open_output;
    messages.write_image_file = msg_write;
    fmri::TransferLog log;  // never counts: the first failure ends the run
    fmri::ImageSink sink(fs, p.outfile, g, {fmri::Layout::per_image, fmri::OnShortTransfer::end_run, &messages}, log);
    FrameRuns input(source, p, g, 1, false);
    for (std::int64_t isl = p.isl1; isl <= p.isl2; ++isl) {
        std::printf("slice %d\n", static_cast<int>(isl));
        std::fflush(stdout);
        const std::int64_t first = (isl - 1) * p.nframes;
        for (std::int64_t ifr = 1; ifr <= p.nfr2do; ++ifr) {
            const sample_t* image = input.image(0, isl - 1, ifr);
            if (!image) read_failed(isl, ifr);
            sink.write(first + ifr - 1, 1, image);
        }
    }
}

// Volume mode: frame outer, slice inner. Every volume is assembled in memory and written
// with one write; an axial volume holds only the selected slices, in processing order,
// while sagittal and coronal volumes keep every slice position (unselected ones stay 0).
void split_volumes(const Params& p, fmri::FileSystem& fs, fmri::ImageSource& source, const fmri::Geometry& g) {
    const std::int64_t nsel = std::max<std::int64_t>(0, std::int64_t{p.isl2} - p.isl1 + 1);
    const std::int64_t nptot = g.npts * p.nslc;
    const std::int64_t volume_samples = p.orient == axial ? nsel * g.npts : nptot;
    FrameRuns input(source, p, g, nsel, p.orient == sagittal);
    auto buf2 = fmri::make_store<sample_t>(static_cast<std::size_t>(volume_samples),
                                           "the output volume");
    // A sagittal volume is filled once the frame's images are all at hand; the positions
    // of unselected slices show a blank image.
    std::vector<sample_t> blank;
    std::vector<const sample_t*> images;
    if (p.orient == sagittal) {
        blank = fmri::make_store<sample_t>(static_cast<std::size_t>(g.npts), "a blank image");
        images = fmri::make_store<const sample_t*>(static_cast<std::size_t>(p.nslc),
                                                   "the images of a frame", blank.data());
    }
    for (std::int64_t ifr = 1; ifr <= p.nfr2do; ++ifr) {
        const std::string name = volume_name(p.outfile, static_cast<int>(ifr));
        std::printf("write: %s\n", name.c_str());
        std::fflush(stdout);
        FileHandle f = create_output(fs, name);
        std::int64_t filled = 0;  // samples of an axial volume assembled so far
        for (std::int64_t isl = p.isl1; isl <= p.isl2; ++isl) {
            const std::int64_t pos = isl - 1;
            const std::int64_t source = p.reverse ? p.nslc - isl : pos;
            const sample_t* image = input.image(isl - p.isl1, source, ifr);
            if (!image) {
                // The slices already done stay in the file, as if written one by one.
                fmri::RunLine read_failed{fmri::Stream::err, fmri::format(msg_read, static_cast<int>(isl), static_cast<int>(ifr))};
                if (p.orient == axial) {
                    try {
                        write_output(f, name, buf2.data(), filled);
                    } catch (fmri::RunExit& e) {
                        e.lines.insert(e.lines.begin(), read_failed);
                        throw;
                    }
                }
                fmri::fail({read_failed});
            }
            if (p.orient == axial) {
                flip_rows(image, buf2.data() + filled, p.npix);
                filled += g.npts;
            } else if (p.orient == coronal) {
                place_coronal(image, buf2.data(), p.npix, p.nslc, pos);
            } else {
                images[static_cast<std::size_t>(pos)] = image;
            }
        }
        if (p.orient == sagittal)
            fill_sagittal(images.data(), buf2.data(), p.npix, p.nslc);
        write_output(f, name, buf2.data(), p.orient == axial ? filled : nptot);
        close_output(f, name);
    }
}

#if defined(__SSE2__)
// Eight rows of eight samples turned into eight columns: y[j] holds x[0][j] .. x[7][j].
void transpose8(const __m128i* x, __m128i* y) {
    __m128i t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm_unpacklo_epi16(x[2 * i], x[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi16(x[2 * i], x[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {  // rows 0-3, then rows 4-7
        const __m128i* a = t + 4 * h;
        u[4 * h + 0] = _mm_unpacklo_epi32(a[0], a[2]);  // columns 0, 1
        u[4 * h + 1] = _mm_unpackhi_epi32(a[0], a[2]);  // columns 2, 3
        u[4 * h + 2] = _mm_unpacklo_epi32(a[1], a[3]);  // columns 4, 5
        u[4 * h + 3] = _mm_unpackhi_epi32(a[1], a[3]);  // columns 6, 7
    }
    for (int k = 0; k < 4; ++k) {
        y[2 * k] = _mm_unpacklo_epi64(u[k], u[4 + k]);
        y[2 * k + 1] = _mm_unpackhi_epi64(u[k], u[4 + k]);
    }
}
#endif

}  // namespace

Params parse(int argc, char** argv) {
    const fmri::cli::Words words = fmri::cli::split(argc, argv, command_line);
    Params p;
    fmri::cli::take_positional(p, words, command_line);
    p.isl1 = 1;
    p.isl2 = p.nslc;
    p.nfr2do = p.nframes;
    fmri::cli::take_options(p, words, command_line);
    check_params(p);
    return p;
}

void check_params(const Params& p) {
    if (p.nslc < 1) fmri::fatal("nslc must be at least 1 (got %d)\n", p.nslc);
    if (p.nframes < 1) fmri::fatal("nframes must be at least 1 (got %d)\n", p.nframes);
    if (p.npix < 1 || p.npix > largest_npix)
        fmri::fatal("npix must be 1 to %d (got %d)\n", largest_npix, p.npix);
    // A first slice after the last one is allowed: the run then does no slice.
    if (p.isl1 < 1) fmri::fatal("isl1 must be at least 1 (got %d)\n", p.isl1);
    if (p.isl2 > p.nslc)
        fmri::fatal("isl2 must not exceed nslc = %d (got %d)\n", p.nslc, p.isl2);
    if (p.nfr2do < 0 || p.nfr2do > p.nframes)
        fmri::fatal("nfr2do must be 0 to nframes = %d (got %d)\n", p.nframes, p.nfr2do);
    if (p.volumes && (p.orient < axial || p.orient > coronal))
        fmri::fatal("orient must be 0, 1 or 2 (got %d)\n", p.orient);
    // Byte offsets are 64-bit; a stack whose size does not fit is no real file.
    std::int64_t bytes;
    const std::int64_t nbpi = fmri::make_geometry(p.npix).nbpi;
    if (__builtin_mul_overflow(std::int64_t{p.nslc} * p.nframes, nbpi, &bytes))
        fmri::fatal("A stack of %d slices by %d frames of %d x %d samples is too large\n",
                    p.nslc, p.nframes, p.npix, p.npix);
}

std::string volume_name(const std::string& base, int frame) {
    char num[32];
    std::snprintf(num, sizeof num, ".V%03d.img", frame);
    return base + num;
}

void flip_rows(const sample_t* image, sample_t* out, int npix) {
    const std::int64_t n = npix;
    for (std::int64_t r = 0; r < n; ++r)
        std::memcpy(out + (n - 1 - r) * n, image + r * n,
                    static_cast<std::size_t>(n) * sizeof(sample_t));
}

void place_coronal(const sample_t* image, sample_t* volume, int npix, int nslc,
                   std::int64_t pos) {
    const std::int64_t n = npix;
    const std::int64_t plane = n * nslc;  // samples in one row block of the volume
    for (std::int64_t r = 0; r < n; ++r)
        std::memcpy(volume + n * pos + plane * (n - 1 - r), image + r * n,
                    static_cast<std::size_t>(n) * sizeof(sample_t));
}

void fill_sagittal(const sample_t* const* images, sample_t* volume, int npix, int nslc) {
    const std::int64_t n = npix, ns = nslc;
    // Written in the volume's own order, one row block (all columns and slices of a row) at
    // a time: placing each image in turn would store with a stride of nslc samples, several
    // times slower than the copy itself. Within a block, eight slices by eight columns are
    // turned over at once on x86-64; the rest goes sample by sample.
    for (std::int64_t r = 0; r < n; ++r) {
        sample_t* block = volume + n * ns * (n - 1 - r);  // column c, slice s at ns(n-1-c) + s
        std::int64_t s0 = 0;
#if defined(__SSE2__)
        for (; s0 + 8 <= ns; s0 += 8) {
            const sample_t* src[8];
            for (int i = 0; i < 8; ++i) src[i] = images[s0 + i] + r * n;
            std::int64_t c0 = 0;
            for (; c0 + 8 <= n; c0 += 8) {
                __m128i x[8];
                for (int i = 0; i < 8; ++i)
                    x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[i] + c0));
                __m128i y[8];
                transpose8(x, y);
                for (int j = 0; j < 8; ++j)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + ns * (n - 1 - c0 - j) + s0), y[j]);
            }
            for (; c0 < n; ++c0)
                for (int i = 0; i < 8; ++i) block[ns * (n - 1 - c0) + s0 + i] = src[i][c0];
        }
#endif
        for (; s0 < ns; ++s0) {
            const sample_t* src = images[s0] + r * n;
            for (std::int64_t c = 0; c < n; ++c) block[ns * (n - 1 - c) + s0] = src[c];
        }
    }
}

void check_run_files(const Params& p) {
    // The run ends at the first image the input does not hold, so only the files it can
    // reach are listed: a mistyped nframes then costs no more than the stack is worth.
    const fmri::Geometry g = fmri::make_geometry(p.npix);
    struct stat st;
    if (::stat(p.infile.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;  // the run ends at its open
    const std::int64_t held =
        S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) / g.nbpi : INT64_MAX;

    std::vector<fmri::NamedFile> writes;
    if (p.volumes) {
        // A frame's file is created before its slices are read; the first frame with an
        // image beyond the input is the last one created.
        std::int64_t frames = p.nfr2do;
        if (p.isl1 <= p.isl2) {
            const std::int64_t top = p.reverse ? p.nslc - p.isl1 : p.isl2 - 1;  // highest source slice
            const std::int64_t complete = held - top * p.nframes;  // frames whose images are all held
            frames = complete >= p.nfr2do ? p.nfr2do : std::max<std::int64_t>(complete + 1, 0);
        }
        for (std::int64_t ifr = 1; ifr <= frames; ++ifr)
            writes.push_back({volume_name(p.outfile, static_cast<int>(ifr)), "volume file"});
    } else {
        for (std::int64_t isl = p.isl1; isl <= p.isl2 && (isl - 1) * p.nframes < held; ++isl) {
            for (std::int64_t ifr = 1; ifr <= p.nfr2do; ++ifr) {
                const std::int64_t k = (isl - 1) * p.nframes + ifr - 1;
                if (k >= held) break;
                writes.push_back({fmri::image_name(p.outfile, k), "output image"});
            }
        }
    }
    fmri::refuse_overlaps({{p.infile, "input stack"}}, writes);
}

int run(const Params& p, fmri::FileSystem& fs) {
    check_run_files(p);
    const fmri::Geometry g = fmri::make_geometry(p.npix);
    fmri::TransferLog log;  // never counts: onefsplit reports its own read failures and stops
    fmri::ImageSource source(fs, p.infile, g,
                             {fmri::Layout::onefile, fmri::must_swap(fmri::SwapRule::when_order_differs, p.bigin),
                              fmri::OnShortTransfer::end_run},
                             log);
    if (p.volumes)
        split_volumes(p, fs, source, g);
    else
        split_images(p, fs, source, g);
    std::printf("Done!\n\n");
    return 0;
}

}  // namespace fmri::onefsplit
