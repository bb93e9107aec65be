#include "spiralmerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cmdline.h"
#include "files.h"
#include "identity.h"
#include "run.h"
#include "stack.h"

namespace spiralmerge {

using fmri::sample_t;

namespace {

// The program's fixed texts.
constexpr const char* revision = "6: 12/8/11";
constexpr const char* usage_lines[] = {
    "Usage: %s [-B] [-N npix] [-O] [-m mode] [-w wtfile] infile outfile nframes nslc\n",
    "  -B for Big Endian input format\n",
    "  npix default is 64\n",
    "  -O for single input file ('onefile') format\n",
    "  mode = 0: wtd average [default]; 1: simple ave \n",
    "         2: extract spiral-in;     3: extract spiral-out\n",
    "  wtfile will store wts as interleaved wt1/wt2\n",
};
constexpr const char* msg_open_wts = "Can't open wt file %s!\n";
constexpr const char* msg_write_wts = "Can't write wt file\n";
constexpr int positional_words = 4;
constexpr int largest_npix = 32767;

// Too few words is a failed run like in every other program of the suite, so that a batch
// script with a missing word does not pass.
[[noreturn]] void usage(const char* progname) {
    std::fprintf(stderr, usage_lines[0], progname);
    for (std::size_t i = 1; i < std::size(usage_lines); ++i) std::fputs(usage_lines[i], stderr);
    fmri::cli::print_revision(revision);
    fmri::end_run(1);
}

void check_params(const Params& p) {
    if (p.nframes < 1) fmri::fatal("nframes must be at least 1 (got %d)\n", p.nframes);
    if (p.nslc < 1) fmri::fatal("nslc must be at least 1 (got %d)\n", p.nslc);
    if (p.npix < 1 || p.npix > largest_npix)
        fmri::fatal("npix must be 1 to %d (got %d)\n", largest_npix, p.npix);
    // Byte offsets are 64-bit; an input stack whose size does not fit is no real file.
    std::int64_t bytes;
    const std::int64_t nbpi = fmri::make_geometry(p.npix).nbpi;
    if (__builtin_mul_overflow(2 * std::int64_t{p.nframes} * p.nslc, nbpi, &bytes))
        fmri::fatal("A stack of %d slices by 2 x %d frames of %d x %d samples is too large\n",
                    p.nslc, p.nframes, p.npix, p.npix);
}

// The weight file is a side output: a failed write is reported and counted, and the run goes
// on; the final status then says the run is incomplete.
void weights_failed(fmri::TransferLog& log, const std::string& name, int err) {
    std::fputs(msg_write_wts, stderr);
    fmri::print_system_error(name.c_str(), err ? err : EIO);
    log.file_failed(name);
}

}  // namespace

void check_run_files(const Params& p) {
    std::vector<fmri::NamedFile> reads, writes;
    const std::int64_t nframes = p.nframes;
    if (p.onefile) {
        reads.push_back({p.infile, "input stack"});
        writes.push_back({p.outfile, "output stack"});
    } else {
        // Only the images the mode reads: an extraction leaves the other spiral alone. The
        // run ends at the first input image that is missing, so the listing stops there too
        // and a mistyped nframes costs no more than the stack is worth.
        const std::int64_t ifradd = extract_offset(p.mode, p.nframes);
        auto read = [&](std::int64_t k) {
            std::string name = fmri::image_name(p.infile, k);
            const bool exists = ::access(name.c_str(), F_OK) == 0;
            reads.push_back({std::move(name), "input image"});
            return exists;
        };
        bool complete = true;
        for (std::int64_t isl = 0; isl < p.nslc && complete; ++isl) {
            const std::int64_t first = 2 * nframes * isl;
            for (std::int64_t ifr = 0; ifr < nframes && complete; ++ifr) {
                if (averages(p.mode))
                    complete = read(first + ifr) && read(first + ifr + nframes);
                else
                    complete = read(first + ifr + ifradd);
                if (complete) writes.push_back({fmri::image_name(p.outfile, nframes * isl + ifr), "output image"});
            }
        }
    }
    if (!p.wtfile.empty()) writes.push_back({p.wtfile, "weight file"});
    fmri::refuse_overlaps(reads, writes);
}

Params parse_command_line(int argc, char** argv) {
    if (fmri::cli::too_few_words(argc, positional_words))
        usage(argc > 0 && argv[0] ? argv[0] : "spiralmerge");
    const auto options = fmri::cli::scan_options(argc, argv, "BN:Om:w:");

    Params p;
    p.infile = fmri::cli::word_from_end(argc, argv, 4);
    p.outfile = fmri::cli::word_from_end(argc, argv, 3);
    p.nframes = fmri::cli::int_word(fmri::cli::word_from_end(argc, argv, 2), "nframes");
    p.nslc = fmri::cli::int_word(fmri::cli::word_from_end(argc, argv, 1), "nslc");

    // A repeated option overrides the earlier one, so only the last value is converted.
    std::optional<std::string> npix, mode;
    for (const auto& opt : options) {
        switch (opt.letter) {
        case 'B': p.bigin = true; break;
        case 'N': npix = opt.value; break;
        case 'O': p.onefile = true; break;
        case 'm': mode = opt.value; break;
        case 'w': p.wtfile = opt.value; break;
        }
    }
    if (npix) p.npix = fmri::cli::int_word(npix->c_str(), "npix");
    if (mode) p.mode = fmri::cli::int_word(mode->c_str(), "mode");

    check_params(p);
    return p;
}

void accumulate(const sample_t* image, float* sums, std::int64_t npts) {
    for (std::int64_t i = 0; i < npts; ++i) sums[i] += static_cast<float>(image[i]);
}

void weights_from_sums(const float* ave1, const float* ave2, float* wt1, float* wt2,
                       std::int64_t npts) {
    for (std::int64_t i = 0; i < npts; ++i) {
        const float pair = ave1[i] + ave2[i];
        wt1[i] = static_cast<float>(static_cast<double>(ave1[i]) /
                                    (static_cast<double>(pair) + 0.001));
        wt2[i] = 1.0f - wt1[i];
    }
}

void combine(const sample_t* in1, const sample_t* in2, const float* wt1, const float* wt2,
             sample_t* out, std::int64_t npts) {
    for (std::int64_t i = 0; i < npts; ++i) {
        const float v = static_cast<float>(in1[i]) * wt1[i] + static_cast<float>(in2[i]) * wt2[i];
        // Weights leave 0..1 when a pixel's two sums have opposite signs; saturate rather
        // than wrap, which would flip the sign of the result.
        out[i] = fmri::saturate_sample(v);
    }
}

void weight_record(const float* wt1, const float* wt2, sample_t* record, std::int64_t npts) {
    for (std::int64_t i = 0; i < npts; ++i) {
        record[i] = fmri::saturate_sample(wt1[i] * 1000.0f);
        record[npts + i] = fmri::saturate_sample(wt2[i] * 1000.0f);
    }
}

int run(const Params& p) {
    check_run_files(p);
    const fmri::Geometry g = fmri::make_geometry(p.npix);
    const auto npts = static_cast<std::size_t>(g.npts);
    // One spiral pair, the result and one slice's sums and weights; never a slice's frames.
    auto buf1 = fmri::make_store<sample_t>(npts, "the spiral-in image");
    auto buf2 = fmri::make_store<sample_t>(npts, "the spiral-out image");
    auto buf3 = fmri::make_store<sample_t>(npts, "the merged image");
    auto ave1 = fmri::make_store<float>(npts, "the spiral-in sums");
    auto ave2 = fmri::make_store<float>(npts, "the spiral-out sums");
    auto wt1 = fmri::make_store<float>(npts, "the spiral-in weights");
    auto wt2 = fmri::make_store<float>(npts, "the spiral-out weights");
    std::vector<sample_t> wtbuf;
    if (!p.wtfile.empty()) wtbuf = fmri::make_store<sample_t>(2 * npts, "the weight record");

    fmri::TransferLog log;
    const fmri::Layout layout = p.onefile ? fmri::Layout::onefile : fmri::Layout::per_image;
    fmri::ReadStyle read_style;
    read_style.layout = layout;
    read_style.swap = fmri::SwapRule::when_order_differs;
    read_style.bigin = p.bigin;
    read_style.on_short = fmri::OnShortTransfer::end_run;
    read_style.progress_newline = false;
    fmri::WriteStyle write_style;
    write_style.layout = layout;
    write_style.on_short = fmri::OnShortTransfer::end_run;
    write_style.darn_it = true;
    fmri::StackReader in(p.infile, g, read_style, log);
    fmri::StackWriter out(p.outfile, g, write_style, log);

    fmri::FileHandle fwts;
    if (!p.wtfile.empty()) {
        fwts = fmri::FileHandle::create(p.wtfile);
        if (!fwts.is_open()) fmri::fatal(msg_open_wts, p.wtfile.c_str());
    }

    const std::int64_t nframes = p.nframes;
    const std::int64_t ifradd = extract_offset(p.mode, p.nframes);
    for (std::int64_t isl = 0; isl < p.nslc; ++isl) {
        std::printf("slice %d\n", static_cast<int>(isl + 1));
        const std::int64_t first = 2 * nframes * isl;  // the slice's first spiral-in image

        if (weighted(p.mode)) {
            std::fill(ave1.begin(), ave1.end(), 0.0f);
            std::fill(ave2.begin(), ave2.end(), 0.0f);
            for (std::int64_t ifr = 0; ifr < nframes; ++ifr) {
                in.read(first + ifr, buf1.data());
                in.read(first + ifr + nframes, buf2.data());
                accumulate(buf1.data(), ave1.data(), g.npts);
                accumulate(buf2.data(), ave2.data(), g.npts);
            }
            weights_from_sums(ave1.data(), ave2.data(), wt1.data(), wt2.data(), g.npts);
        } else {
            std::fill(wt1.begin(), wt1.end(), 0.5f);
            std::fill(wt2.begin(), wt2.end(), 0.5f);
        }

        if (fwts.is_open()) {
            weight_record(wt1.data(), wt2.data(), wtbuf.data(), g.npts);
            const std::size_t nbytes = 2 * static_cast<std::size_t>(g.nbpi);
            errno = 0;
            if (fwts.write_at(wtbuf.data(), nbytes, isl * 2 * g.nbpi) < nbytes)
                weights_failed(log, p.wtfile, errno);
        }

        if (averages(p.mode)) {
            std::printf("apply average\n");
            for (std::int64_t ifr = 0; ifr < nframes; ++ifr) {
                in.read(first + ifr, buf1.data());
                in.read(first + ifr + nframes, buf2.data());
                combine(buf1.data(), buf2.data(), wt1.data(), wt2.data(), buf3.data(), g.npts);
                out.write(nframes * isl + ifr, buf3.data());
            }
        } else {
            for (std::int64_t ifr = 0; ifr < nframes; ++ifr) {
                in.read(first + ifr + ifradd, buf1.data());
                out.write(nframes * isl + ifr, buf1.data());
            }
        }
    }

    out.finish();
    if (fwts.is_open()) {
        errno = 0;
        if (!fwts.close()) weights_failed(log, p.wtfile, errno);
    }
    std::printf("Done!\n\n");
    return fmri::finish_status(log);
}

}  // namespace spiralmerge
