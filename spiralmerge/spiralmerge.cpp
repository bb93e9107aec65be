#include "spiralmerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cmdline.h"
#include "files.h"
#include "identity.h"
#include "run.h"
#include "stack.h"
#include "transfer.h"

namespace fmri::spiralmerge {

namespace {

// The program's fixed texts.
constexpr const char* revision = "6: 12/8/11";
constexpr const char* msg_open_wts = "Can't open wt file %s!\n";
constexpr const char* msg_write_wts = "Can't write wt file\n";
constexpr int largest_npix = 32767;

const fmri::cli::Positional<Params> positional[] = {
    {"infile", &Params::infile},
    {"outfile", &Params::outfile},
    {"nframes", &Params::nframes},
    {"nslc", &Params::nslc},
};

const fmri::cli::OptionRow<Params> options[] = {
    {'B', nullptr, &Params::bigin, "  -B for Big Endian input format\n"},
    {'N', "npix", &Params::npix, "  npix default is 64\n"},
    {'O', nullptr, &Params::onefile, "  -O for single input file ('onefile') format\n"},
    {'m', "mode", &Params::mode,
     "  mode = 0: wtd average [default]; 1: simple ave \n"
     "         2: extract spiral-in;     3: extract spiral-out\n"},
    {'w', "wtfile", &Params::wtfile, "  wtfile will store wts as interleaved wt1/wt2\n"},
};

// Too few words is a failed run like in every other program of the suite, so that a batch
// script with a missing word does not pass. A repeated option overrides the earlier one,
// so only the last value is converted.
const fmri::cli::CommandLine<Params> command_line{.own_name = "spiralmerge",
                                                  .revision = revision,
                                                  .positional = positional,
                                                  .options = options,
                                                  .conversion = fmri::cli::Conversion::last_only};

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

Params parse(int argc, char** argv) {
    const fmri::cli::Words words = fmri::cli::split(argc, argv, command_line);
    Params p;
    fmri::cli::take_positional(p, words, command_line);
    fmri::cli::take_options(p, words, command_line);
    check_params(p);
    return p;
}

namespace {

// Where the processor has them, the two per-pixel loops run eight pixels at a time with
// AVX2: the same single-precision operations in the same order (no fused multiply-add).
// The compiler's vectorisation of the scalar forms for every x86-64 processor spends most
// of its time on masks; with AVX2 the weighted average of the typical benchmark run took
// 10% less time overall.
#if defined(__x86_64__) && defined(__GNUC__)
#define SPIRALMERGE_AVX2 1
const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

__attribute__((target("avx2"))) void accumulate_avx2(const sample_t* __restrict image,
                                                      float* __restrict sums, std::int64_t npts) {
    for (std::int64_t i = 0; i < npts; ++i) sums[i] += static_cast<float>(image[i]);
}

// The pixels up to the last multiple of eight; returns how many it did.
__attribute__((target("avx2"))) std::int64_t combine_avx2(const sample_t* __restrict in1,
                                                          const sample_t* __restrict in2,
                                                          const float* __restrict wt1,
                                                          const float* __restrict wt2,
                                                          sample_t* __restrict out, std::int64_t npts) {
    const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    const __m256 zero = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= npts; i += 8) {
        const __m256 a = _mm256_cvtepi32_ps(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + i))));
        const __m256 b = _mm256_cvtepi32_ps(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in2 + i))));
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(a, _mm256_loadu_ps(wt1 + i)),
                                       _mm256_mul_ps(b, _mm256_loadu_ps(wt2 + i)));
        // v - v is 0 exactly when v is finite: the mask keeps v or makes it 0. maxps(c, lo)
        // is c > lo ? c : lo and minps(c, hi) is c < hi ? c : hi, the clamps of the scalar form.
        const __m256 c = _mm256_and_ps(v, _mm256_cmp_ps(_mm256_sub_ps(v, v), zero, _CMP_EQ_OQ));
        const __m256i r = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(c, lo), hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
    }
    return i;
}
#endif

}  // namespace

void accumulate(const sample_t* image, float* sums, std::int64_t npts) {
#if defined(SPIRALMERGE_AVX2)
    if (has_avx2) return accumulate_avx2(image, sums, npts);
#endif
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

void combine(const sample_t* __restrict in1, const sample_t* __restrict in2,
             const float* __restrict wt1, const float* __restrict wt2, sample_t* __restrict out,
             std::int64_t npts) {
    std::int64_t i = 0;
#if defined(SPIRALMERGE_AVX2)
    if (has_avx2) i = combine_avx2(in1, in2, wt1, wt2, out, npts);
#endif
    for (; i < npts; ++i) {
        const float v = static_cast<float>(in1[i]) * wt1[i] + static_cast<float>(in2[i]) * wt2[i];
        // saturate_sample without a branch: weights leave 0..1 when a pixel's two sums have
        // opposite signs, and the result is saturated rather than wrapped (which would flip
        // its sign); one that is not finite is stored as 0. Clamped in floating point first,
        // every conversion is in range.
        const bool finite = v - v == 0.0f;
        float c = finite ? v : 0.0f;
        c = c > -32768.0f ? c : -32768.0f;
        c = c < 32767.0f ? c : 32767.0f;
        out[i] = static_cast<sample_t>(static_cast<int>(c));
    }
}

void weight_record(const float* wt1, const float* wt2, sample_t* record, std::int64_t npts) {
    for (std::int64_t i = 0; i < npts; ++i) {
        record[i] = fmri::saturate_sample(wt1[i] * 1000.0f);
        record[npts + i] = fmri::saturate_sample(wt2[i] * 1000.0f);
    }
}

namespace {

// The onefile input: one spiral's images of a slice, handed out in index order and read in
// runs of consecutive images. A run stops at the first image the file cannot give in full;
// asking for that image starts a new run there, which comes back empty, so a failure is
// met at exactly the image where reading it alone would fail.
class OnefileRuns {
public:
    OnefileRuns(fmri::ImageSource& source, fmri::Geometry g, std::int64_t length)
        : source_(source), g_(g), length_(length),
          store_(fmri::make_store<sample_t>(static_cast<std::size_t>(length * g.npts),
                                            "the input images")) {}

    // Image k, reading a run that stops before image `end` when k is not held; null when the
    // file does not hold the whole image.
    const sample_t* image(std::int64_t k, std::int64_t end) {
        if (k < first_ || k >= first_ + count_) {
            first_ = k;
            count_ = source_.read_whole(k, std::min(length_, end - k), store_.data());
        }
        if (count_ == 0) return nullptr;
        return store_.data() + (k - first_) * g_.npts;
    }

    // Each pass over a slice reads its images anew.
    void forget() { first_ = count_ = 0; }

    [[noreturn]] static void failed(std::int64_t k) {
        fmri::fail({{fmri::Stream::err,
                     fmri::format(fmri::standard_messages.read_image,
                                  static_cast<long long>(fmri::message_number(fmri::ImageMessage::transfer, k)))}});
    }

private:
    fmri::ImageSource& source_;
    fmri::Geometry g_;
    std::int64_t length_;
    std::vector<sample_t> store_;
    std::int64_t first_ = 0, count_ = 0;
};

// The onefile output: consecutive images gathered and handed over together.
class OnefileBatch {
public:
    OnefileBatch(fmri::FileSystem& fs, const std::string& name, fmri::Geometry g, std::int64_t length,
                 const fmri::SinkStyle& style, fmri::TransferLog& log)
        : g_(g), length_(length),
          store_(fmri::make_store<sample_t>(static_cast<std::size_t>(length * g.npts), "the output images")),
          sink_(fs, name, g, style, log) {}

    // Where image k goes; images come in ascending order, one after the other.
    sample_t* next(std::int64_t k) {
        if (count_ == length_) flush();
        if (count_ == 0) first_ = k;
        return store_.data() + count_ * g_.npts;
    }
    void done(std::int64_t) { ++count_; }

    void flush() {
        if (count_ == 0) return;
        sink_.write(first_, count_, store_.data());
        count_ = 0;
    }

    void finish() {
        flush();
        sink_.finish();
    }

private:
    fmri::Geometry g_;
    std::int64_t length_;
    // Before the sink, which creates the file: a run too large for memory leaves none behind.
    std::vector<sample_t> store_;
    fmri::ImageSink sink_;
    std::int64_t first_ = 0, count_ = 0;
};

// The per-image layout: every image file is opened, used and closed in turn, with its
// progress line, exactly as the images are asked for.
class PerImageReads {
public:
    PerImageReads(fmri::ImageSource& source, std::size_t npts)
        : source_(source), buf_(fmri::make_store<sample_t>(npts, "an input image")) {}
    const sample_t* image(std::int64_t k, std::int64_t) {
        source_.read(k, 1, buf_.data(), buf_.data());
        return buf_.data();
    }
    void forget() {}
    [[noreturn]] static void failed(std::int64_t) { fmri::end_run(1); }  // never: read() ends the run

private:
    fmri::ImageSource& source_;
    std::vector<sample_t> buf_;
};

class PerImageWrites {
public:
    PerImageWrites(fmri::ImageSink& sink, std::size_t npts)
        : sink_(sink), buf_(fmri::make_store<sample_t>(npts, "the merged image")) {}
    sample_t* next(std::int64_t) { return buf_.data(); }
    void done(std::int64_t k) { sink_.write(k, 1, buf_.data()); }
    void flush() {}
    void finish() { sink_.finish(); }

private:
    fmri::ImageSink& sink_;
    std::vector<sample_t> buf_;
};

struct SliceStores {
    std::vector<float> ave1, ave2, wt1, wt2;
    std::vector<sample_t> wtbuf;
};

// The slices in turn: weights, weight record, output. `in1` hands out the spiral-in images
// (or, when extracting, the extracted ones), `in2` the spiral-out images.
template <class Input, class Output>
void merge_slices(const Params& p, const fmri::Geometry& g, Input& in1, Input& in2, Output& out,
                  SliceStores& st, const fmri::FileHandle& fwts, fmri::TransferLog& log) {
    const std::int64_t nframes = p.nframes;
    const std::int64_t ifradd = extract_offset(p.mode, p.nframes);
    // A failed read first hands over the images merged before it: the output holds every
    // image merged before the failure, whatever is still waiting in a batch.
    auto get = [&](Input& in, std::int64_t k, std::int64_t end) {
        const sample_t* image = in.image(k, end);
        if (!image) {
            out.flush();
            Input::failed(k);
        }
        return image;
    };
    for (std::int64_t isl = 0; isl < p.nslc; ++isl) {
        std::printf("slice %d\n", static_cast<int>(isl + 1));
        const std::int64_t first = 2 * nframes * isl;  // the slice's first spiral-in image
        const std::int64_t middle = first + nframes, end = first + 2 * nframes;

        if (weighted(p.mode)) {
            std::fill(st.ave1.begin(), st.ave1.end(), 0.0f);
            std::fill(st.ave2.begin(), st.ave2.end(), 0.0f);
            in1.forget();
            in2.forget();
            for (std::int64_t ifr = 0; ifr < nframes; ++ifr) {
                const sample_t* a = get(in1, first + ifr, middle);
                const sample_t* b = get(in2, middle + ifr, end);
                accumulate(a, st.ave1.data(), g.npts);
                accumulate(b, st.ave2.data(), g.npts);
            }
            weights_from_sums(st.ave1.data(), st.ave2.data(), st.wt1.data(), st.wt2.data(), g.npts);
        } else {
            std::fill(st.wt1.begin(), st.wt1.end(), 0.5f);
            std::fill(st.wt2.begin(), st.wt2.end(), 0.5f);
        }

        if (fwts.is_open()) {
            weight_record(st.wt1.data(), st.wt2.data(), st.wtbuf.data(), g.npts);
            const std::size_t nbytes = 2 * static_cast<std::size_t>(g.nbpi);
            errno = 0;
            if (fwts.write_at(st.wtbuf.data(), nbytes, isl * 2 * g.nbpi) < nbytes)
                weights_failed(log, p.wtfile, errno);
        }

        in1.forget();
        in2.forget();
        if (averages(p.mode)) {
            std::printf("apply average\n");
            for (std::int64_t ifr = 0; ifr < nframes; ++ifr) {
                const sample_t* a = get(in1, first + ifr, middle);
                const sample_t* b = get(in2, middle + ifr, end);
                const std::int64_t k = nframes * isl + ifr;
                combine(a, b, st.wt1.data(), st.wt2.data(), out.next(k), g.npts);
                out.done(k);
            }
        } else {
            const std::int64_t from = first + ifradd;
            for (std::int64_t ifr = 0; ifr < nframes; ++ifr) {
                const sample_t* a = get(in1, from + ifr, from + nframes);
                const std::int64_t k = nframes * isl + ifr;
                std::copy(a, a + g.npts, out.next(k));
                out.done(k);
            }
        }
        // The slice's output is handed over before the next slice's lines and weights.
        out.flush();
    }
    out.finish();
}

}  // namespace

int run(const Params& p, fmri::FileSystem& fs) {
    check_run_files(p);
    const fmri::Geometry g = fmri::make_geometry(p.npix);
    const auto npts = static_cast<std::size_t>(g.npts);
    // The sums and weights of one slice, and images in runs of a few MiB at most; never a
    // slice's frames beyond that, so that memory does not grow with the run.
    SliceStores st;
    st.ave1 = fmri::make_store<float>(npts, "the spiral-in sums");
    st.ave2 = fmri::make_store<float>(npts, "the spiral-out sums");
    st.wt1 = fmri::make_store<float>(npts, "the spiral-in weights");
    st.wt2 = fmri::make_store<float>(npts, "the spiral-out weights");
    if (!p.wtfile.empty()) st.wtbuf = fmri::make_store<sample_t>(2 * npts, "the weight record");

    fmri::TransferLog log;
    // Every failed transfer ends the run; an output seek failure also gives the system's
    // reason, and a per-image file's progress line ends in spaces.
    fmri::TransferMessages messages;
    messages.reading = "file: %s   ";
    messages.seek_reason = true;
    const fmri::Layout layout = p.onefile ? fmri::Layout::onefile : fmri::Layout::per_image;
    const bool swap = fmri::must_swap(fmri::SwapRule::when_order_differs, p.bigin);
    const fmri::SinkStyle out_style{layout, fmri::OnShortTransfer::end_run, &messages};
    auto open_weights = [&] {
        fmri::FileHandle fwts;
        if (!p.wtfile.empty()) {
            fwts = fs.create(p.wtfile);
            if (!fwts.is_open()) fmri::fatal(msg_open_wts, p.wtfile.c_str());
        }
        return fwts;
    };

    fmri::FileHandle fwts;
    fmri::ImageSource source(fs, p.infile, g, {layout, swap, fmri::OnShortTransfer::end_run, &messages}, log);
    if (p.onefile) {
        const std::int64_t frames = p.nframes;
        const std::int64_t run_length =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(p.read_bytes) / (2 * g.nbpi), 1, frames);
        const std::int64_t batch =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(p.write_bytes) / g.nbpi, 1, frames);
        OnefileRuns in1(source, g, run_length);
        OnefileRuns in2(source, g, averages(p.mode) ? run_length : 0);
        OnefileBatch out(fs, p.outfile, g, batch, out_style, log);
        fwts = open_weights();
        merge_slices(p, g, in1, in2, out, st, fwts, log);
    } else {
        fmri::ImageSink sink(fs, p.outfile, g, out_style, log);
        PerImageReads in1(source, npts), in2(source, npts);
        PerImageWrites out(sink, npts);
        fwts = open_weights();
        merge_slices(p, g, in1, in2, out, st, fwts, log);
    }

    if (fwts.is_open()) {
        errno = 0;
        if (!fwts.close()) weights_failed(log, p.wtfile, errno);
    }
    std::printf("Done!\n\n");
    return fmri::finish_status(log);
}

}  // namespace fmri::spiralmerge
