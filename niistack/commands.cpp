/*
 * Implements niistack's split and join subcommands and the command line that picks between them.
 * split reads a NIfTI run, settles its TR, slice times and any scaling, and places its rows into a
 * padded onefile stack through StackPlacer, followed by a .times file and a .json file. join
 * rebuilds an int16 NIfTI file from such a stack, using a template's header and the scale split
 * recorded, and writes the images cropped, frame by frame. Every output is committed together only
 * after all its data is written.
 */
#include "commands.h"

#include "cmdline.h"
#include "convert.h"
#include "files.h"
#include "niftiio.h"
#include "outfile.h"
#include "outputs.h"
#include "run.h"
#include "slicetimes.h"
#include "version.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace fmri::niistack {

namespace {

// Bytes of input or output held at once by each pass: well inside the program's memory.
constexpr std::size_t piece_bytes = 4 << 20;

// Casts a value for the %lld conversions in the messages.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

// ---- The command line ----

std::string usage_text();

// Never returns: the message goes out together with the usage text.
[[noreturn]] void usage_error(const char* fmt, const char* word) {
    const std::vector<RunLine> usage{{Stream::err, usage_text()}};
    cli::refuse_with_usage(fmri::format(fmt, word), usage);
}

// An empty name would only fail once the input was read.
void set_sidecar(SplitArgs& a, const char* w) {
    // The name is refused here, before any file is touched; set_scale below does the same.
    if (!*w) usage_error("%s needs a file name", "-j");
    a.sidecar = w;
}
void set_scale(JoinArgs& a, const char* w) {
    if (!*w) usage_error("%s needs a file name", "-s");
    a.scale = w;
}
void set_level(JoinArgs& a, const char* w) {
    char* end = nullptr;
    errno = 0;
    // strtol skips leading white space, so " 3" is accepted, while "", "3x", an overflow reported
    // through errno, or a value outside 0..12 is refused.
    const long v = std::strtol(w, &end, 10);
    if (!*w || *end != '\0' || errno || v < 0 || v > 12)
        usage_error("-z %s: the level is a whole number from 0 to 12", w);
    a.level = static_cast<int>(v);
}

// Each row binds a short letter and a long name to a setter and its help text.
const cli::OptionRow<SplitArgs> split_options[] = {
    {.letter = 'j',
     .value = "bold.json",
     .field = set_sidecar,
     .help = "  -j, --json FILE   the run's JSON sidecar: its RepetitionTime wins over the header's, and\n"
             "                    its SliceTiming is written to out.img.times (sequential times without)\n",
     .long_name = "json"},
};
const cli::Positional<SplitArgs> split_words[] = {{"in.nii[.gz]", &SplitArgs::in}, {"out.img", &SplitArgs::out}};
// The description printed before the options; the stack layout it states is the one StackPlacer
// writes.
const char* const split_about[] = {
    "split  writes a 4D NIfTI-1 or NIfTI-2 run as a onefile stack: signed 16-bit square images\n"
    "       in host byte order, image isl * nframes + ifr; in-plane sizes that differ are padded\n"
    "       with zeros to a square. The last line on standard output is \"npix nslc nframes TR\";\n"
    "       out.img.json holds the same with where the slice times came from and the scale.\n"
    "       Data other than int8, uint8, int16 (and uint16 up to 32767) is scaled to a largest\n"
    "       magnitude of 16383; the factor goes to out.img.json.\n"};
const cli::CommandLine<SplitArgs> split_line{.own_name = "niistack",
                                             .revision = nullptr,
                                             .positional = split_words,
                                             .options = split_options,
                                             .lines_before = split_about,
                                             .command = "split",
                                             .placement = cli::Placement::anywhere,
                                             .help_letter = 'h'};

const cli::OptionRow<JoinArgs> join_options[] = {
    {.letter = 's',
     .value = "scale.json",
     .field = set_scale,
     .help = "  -s, --scale FILE  the out.img.json that split wrote (required for scaled data)\n",
     .long_name = "scale"},
    {.letter = 'z',
     .value = "level",
     .field = set_level,
     .help = "  -z, --level N     compression level of a .nii.gz, 0 (stored) to 12 (smallest); default 1\n",
     .long_name = "level"},
};
const cli::Positional<JoinArgs> join_words[] = {
    {"template.nii[.gz]", &JoinArgs::tmpl}, {"in.img", &JoinArgs::in}, {"out.nii[.gz]", &JoinArgs::out}};
const char* const join_about[] = {
    "join   writes a stack as int16 NIfTI with the template's version and geometry, the padding\n"
    "       cropped away.\n"};
const cli::CommandLine<JoinArgs> join_line{.own_name = "niistack",
                                           .revision = nullptr,
                                           .positional = join_words,
                                           .options = join_options,
                                           .lines_before = join_about,
                                           .command = "join",
                                           .placement = cli::Placement::anywhere,
                                           .help_letter = 'h'};

// The full usage: both synopses, the help and version line, then the option help of each
// subcommand.
std::string usage_text() {
    return cli::synopsis(split_line, "niistack", "usage: ") + cli::synopsis(join_line, "niistack", "       ") +
           "       niistack --help | --version\n\n" + cli::option_help(split_line) + cli::option_help(join_line);
}

// "split needs in.nii[.gz] and out.img": the positional words of a subcommand.
template <class A>
std::string needs_words(const cli::CommandLine<A>& cl) {
    // With three words, i = 0 adds nothing, i = 1 adds a comma and i = 2 adds " and ", giving
    // "join needs template.nii[.gz], in.img and out.nii[.gz]".
    std::string s = std::string(cl.command) + " needs ";
    const std::size_t n = cl.positional.size();
    for (std::size_t i = 0; i < n; ++i)
        s += std::string(i == 0 ? "" : i + 1 == n ? " and " : ", ") + cl.positional[i].name;
    return s;
}

// A subcommand's arguments from its table; std::nullopt when the words asked for the usage
// text or the version, which `status` then holds the exit status of.
template <class A>
std::optional<A> subcommand_args(int argc, char** argv, const cli::CommandLine<A>& cl, int& status) {
    A a;
    const std::vector<RunLine> usage{{Stream::err, usage_text()}};
    const cli::LongWords w = cli::parse_long(a, argc, argv, cl, usage);
    if (w.ask == cli::LongWords::help) {
        // Help that was asked for goes to standard output with status 0.
        std::fputs(usage_text().c_str(), stdout);
        status = 0;
        return std::nullopt;
    }
    if (w.ask == cli::LongWords::version) {
        status = fmri::print_version("niistack");
        return std::nullopt;
    }
    // The count must match exactly, so a missing or extra word gives, for split, "split needs
    // in.nii[.gz] and out.img".
    if (w.positional.size() != cl.positional.size()) usage_error("%s", needs_words(cl).c_str());
    cli::take_words(a, w, cl);
    return a;
}

void commit_all(const std::vector<std::unique_ptr<OutFile>>& files) {
    std::string error;
    // If any file fails to commit, the run ends with the error commit_together reported.
    if (!commit_together(files, error)) fmri::refuse("%s\n", error.c_str());
}

std::unique_ptr<OutFile> create_output(FileSystem& fs, const std::string& path, bool gzip,
                                       GzipBlockSettings settings = {}) {
    std::string error;
    auto f = OutFile::create(fs, path, gzip, error, settings);
    if (!f) fmri::refuse("%s\n", error.c_str());
    return f;
}

void write_or_fail(OutFile& f, const void* data, std::size_t n) {
    // A short or failed write ends the run with the file's own error text.
    if (!f.write(data, n)) fmri::refuse("%s\n", f.error().c_str());
}

void write_text(OutFile& f, const std::string& text) { write_or_fail(f, text.data(), text.size()); }

// 17 significant digits let any double read back as the same value, so TR and the scale survive
// the text files unchanged.
std::string g17(double v) { return fmri::format("%.17g", v); }

// The first pass of split (and join's look at a uint16 template): the data's range, every
// sample checked to be finite.
ValueRange scan_range(NiftiRun& run, const std::string& path) {
    ValueRange range;
    const Geometry& g = run.geometry;
    const int type = run.header.datatype;
    read_rows(run, path, piece_bytes, [&](const unsigned char* rows, std::int64_t first, std::int64_t n) {
        // first * nx turns the first row's index into the index of its first voxel, so
        // voxel_position can place a non-finite value; the run stops at the first one.
        update_range(rows, type, n * g.nx, first * g.nx, range);
        if (range.first_bad >= 0)
            fmri::refuse("%s: a value that is not finite (%g) at %s; such data cannot be stacked\n",
                        path.c_str(), range.bad_value, voxel_position(g, range.first_bad).c_str());
    });
    return range;
}

// Places the run's rows in the stack file: rows of one image are contiguous there, so each
// image's rows go out in one write, its padding rows after them.
class StackPlacer {
public:
    // g is kept by reference and must outlive the placer; conv is copied.
    StackPlacer(OutFile& out, const Geometry& g, int datatype, const Conversion& conv)
        : out_(out), g_(g), type_(datatype), conv_(conv) {}

    // Input rows arrive in NIfTI order, row within slice within frame, and each goes to its place
    // in the stack, where image isl * nframes + ifr holds npix rows of npix samples.
    void rows(const unsigned char* data, std::int64_t first, std::int64_t n) {
        const std::size_t row_bytes = static_cast<std::size_t>(g_.nx) * g_.bytes_per_voxel;
        const std::size_t npix = static_cast<std::size_t>(g_.npix);
        for (std::int64_t j = first; j < first + n; ++j) {
            const std::int64_t y = j % g_.ny, plane = j / g_.ny;
            const std::int64_t isl = plane % g_.nslc, ifr = plane / g_.nslc;
            const std::int64_t image = isl * g_.nframes + ifr;
            // With ny = npix = 64, nslc = 2 and nframes = 3, row j = 200 has y = 8, plane 3, isl
            // 1, ifr 1 and image 4, and starts at byte (4 * 64 + 8) * 64 * 2 = 33792.
            const std::int64_t at = ((image * g_.npix) + y) * g_.npix * 2;
            // A segment starts at the offset of its first row; rows arriving in order after it lie
            // contiguously, because y only grows within an image.
            if (segment_.empty()) segment_at_ = at;
            segment_.resize(segment_.size() + npix);
            // The row's nx voxels are converted into the npix samples just appended at the end of
            // the segment.
            convert_row(data + (j - first) * row_bytes, type_, g_.nx, conv_, segment_.data() + segment_.size() - npix,
                        g_.npix);
            // Flushing at an image's last row keeps each segment within one image, and flushing at
            // piece_bytes bounds memory; the next row then opens a new segment at its own offset.
            if (y == g_.ny - 1 || segment_.size() * 2 >= piece_bytes) flush();
            // When ny < npix, the missing rows follow the last real row as zeros: ny = 48 and npix
            // = 64 pad 16 * 64 * 2 = 2048 bytes.
            if (y == g_.ny - 1 && g_.ny < g_.npix) pad(at + g_.npix * 2, (g_.npix - g_.ny) * g_.npix * 2);
        }
    }

private:
    void put(const void* data, std::size_t n, std::int64_t at) {
        if (!out_.write_at(data, n, at)) fmri::refuse("%s\n", out_.error().c_str());
    }
    void flush() {
        put(segment_.data(), segment_.size() * 2, segment_at_);
        segment_.clear();
    }
    void pad(std::int64_t at, std::int64_t bytes) {
        // The zero buffer is sized once, by the first padding, to at most 1 MiB; larger paddings
        // are written in several pieces.
        if (zeros_.empty()) zeros_.assign(static_cast<std::size_t>(std::min<std::int64_t>(bytes, 1 << 20)), 0);
        while (bytes > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(bytes, zeros_.size()));
            put(zeros_.data(), n, at);
            at += static_cast<std::int64_t>(n);
            bytes -= static_cast<std::int64_t>(n);
        }
    }

    OutFile& out_;
    const Geometry& g_;
    int type_;
    Conversion conv_;
    // segment_ collects the converted rows of one image until a flush; segment_at_ is the stack
    // offset of its first row.
    std::vector<std::int16_t> segment_;
    std::int64_t segment_at_ = 0;
    std::vector<unsigned char> zeros_;
};

// Every input a regular file and every output free to be written, before anything is
// opened: a FIFO would keep the run waiting and a device be read without end, and an
// output must never replace an input, another output, or a special file.
void check_names(FileSystem& fs, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    for (const auto& name : inputs) {
        // kind is empty for a regular file; otherwise it is the word printed in the refusal.
        const std::string kind = fmri::non_regular_kind(fs, name);
        if (!kind.empty()) fmri::refuse("%s: it is %s, not a regular file\n", name.c_str(), kind.c_str());
    }
    const std::string refusal = fmri::check_outputs(fs, inputs, outputs);
    if (!refusal.empty()) fmri::refuse("%s\n", refusal.c_str());
}

// Padding past this many times the data is no scan's: a tiny file could ask for a vast stack.
constexpr std::int64_t most_padding = 16;

// Bytes free to this process in the folder that will hold `path`; -1 when unknown.
std::int64_t free_bytes_beside(const std::string& path) {
    // A bare name such as "out.img" has no parent folder, so the current folder is measured.
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    struct statvfs v;
    if (::statvfs(folder.c_str(), &v) != 0) return -1;
    // f_bavail counts the blocks free to unprivileged processes, in units of f_frsize; the product
    // is clamped to the int64 range.
    const unsigned long long n = static_cast<unsigned long long>(v.f_bavail) * v.f_frsize;
    return n > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

}  // namespace

std::string unstorable_scale(double slope, double inter, int version) {
    // A slope must be a normal number in the header's precision, and an intercept must be at most
    // the largest finite value; NaN fails both tests because every comparison with it is false. In
    // NIfTI-1, a slope of 1e-40 lies below FLT_MIN and is refused.
    const double limit = version == 2 ? DBL_MAX : FLT_MAX, smallest = version == 2 ? DBL_MIN : FLT_MIN;
    const char* where = version == 2 ? "a NIfTI-2 header" : "a NIfTI-1 header (single precision)";
    if (!(std::fabs(slope) >= smallest && std::fabs(slope) <= limit))
        return fmri::format("scl_slope %g cannot be stored in %s", slope, where);
    if (!(std::fabs(inter) <= limit)) return fmri::format("scl_inter %g cannot be stored in %s", inter, where);
    return "";
}

// Reads split's out.img.json, where "scale" must be null or an object; an object must give
// scl_slope and scl_inter as numbers that the template's header version can store.
ScaleFile read_scale(FileSystem& fs, const std::string& path, int version) {
    const std::string text = read_json_text(fs, path);
    std::string error;
    nlohmann::json j = parse_json(text, error);
    // Text that is not JSON at all falls through to the next test, whose message says the file is
    // not split's; other parse errors are reported as they are.
    if (j.is_discarded() && error != "not valid JSON") fmri::refuse("%s: %s\n", path.c_str(), error.c_str());
    if (!j.is_object() || !j.contains("scale") || !(j["scale"].is_null() || j["scale"].is_object()))
        fmri::refuse("%s: not the out.img.json of split (no \"scale\")\n", path.c_str());
    ScaleFile s;
    if (j["scale"].is_null()) return s;
    const nlohmann::json& sc = j["scale"];
    auto number = [&](const char* key) {
        if (!sc.contains(key) || !sc[key].is_number())
            fmri::refuse("%s: its scale has no number \"%s\"\n", path.c_str(), key);
        return sc[key].get<double>();
    };
    s.scaled = true;
    s.slope = number("scl_slope");
    s.inter = number("scl_inter");
    const std::string bad = unstorable_scale(s.slope, s.inter, version);
    if (!bad.empty()) fmri::refuse("%s: %s\n", path.c_str(), bad.c_str());
    return s;
}

int split(FileSystem& fs, const SplitArgs& a) {
    const std::string& in = a.in;
    const std::string& out = a.out;
    // The outputs are the stack, its .times file only when a sidecar is given, and its .json file;
    // all are checked against the inputs before anything is opened.
    std::vector<std::string> inputs{in}, outputs_named{out};
    if (a.sidecar) {
        inputs.push_back(*a.sidecar);
        outputs_named.push_back(out + ".times");
    }
    outputs_named.push_back(out + ".json");
    check_names(fs, inputs, outputs_named);
    Sidecar sidecar;
    if (a.sidecar) sidecar = read_sidecar(fs, *a.sidecar);

    NiftiRun run = open_nifti(fs, in);
    const Geometry g = run.geometry;
    const Header h = run.header;
    // For example, nx = 4, ny = 1000 and npix = 1000 give 1000000 samples against 16 * 4000 =
    // 64000, and the run is refused.
    if (g.npix * g.npix > most_padding * g.nx * g.ny)
        fmri::refuse("%s: a %lld x %lld image would be padded to a %lld x %lld square, more than %lld times its "
                     "data\n",
                     in.c_str(), ll(g.nx), ll(g.ny), ll(g.npix), ll(g.npix), ll(most_padding));
    // The stack, its JSON and at most a line of slice time per slice.
    const std::int64_t need = g.stack_bytes() + 4096 + 32 * g.nslc;
    // When the free space cannot be read, room is -1 and the check is skipped.
    const std::int64_t room = free_bytes_beside(out);
    if (room >= 0 && need > room)
        fmri::refuse("%s: the stack of %lld slices of %lld frames of %lld x %lld needs %lld bytes, but its folder "
                     "has %lld bytes free\n",
                     out.c_str(), ll(g.nslc), ll(g.nframes), ll(g.npix), ll(g.npix), ll(need), ll(room));

    double tr;
    std::string tr_source;
    // The sidecar's RepetitionTime wins; the header's TR is used only without it, must pass the
    // same check_tr, and a failure suggests giving -j.
    if (sidecar.repetition_time) {
        tr = *sidecar.repetition_time;
        tr_source = "the sidecar's RepetitionTime";
        const std::string bad = check_tr(tr);
        if (!bad.empty()) fmri::refuse("%s: %s\n", a.sidecar->c_str(), bad.c_str());
    } else {
        HeaderTr ht = header_tr(h);
        // check_tr runs only when header_tr found no error, so the error shown is the first one
        // found.
        if (ht.error.empty()) ht.error = check_tr(ht.seconds);
        if (!ht.error.empty())
            fmri::refuse("%s: %s; give a sidecar with RepetitionTime (-j)\n", in.c_str(), ht.error.c_str());
        if (!ht.note.empty()) std::fprintf(stderr, "%s\n", ht.note.c_str());
        tr = ht.seconds;
        tr_source = "the header";
    }
    SliceTimes st;
    if (a.sidecar) {
        st = slice_times(sidecar, g.nslc, tr);
        if (!st.error.empty()) fmri::refuse("%s: %s\n", a.sidecar->c_str(), st.error.c_str());
    }

    Conversion conv;
    ValueRange range;
    // For types where needs_range is false, the first pass is skipped and conv and range keep
    // their defaults.
    if (needs_range(h.datatype)) {
        range = scan_range(run, in);
        conv = choose_conversion(h.datatype, range);
        run = open_nifti(fs, in);  // the second pass reads the file anew
    }
    const HeaderScale own = header_scale(h);
    // The stored scale multiplies the input's own slope by split's factor and keeps its intercept:
    // a slope of 2 with a factor of 0.5 gives 1.
    const double slope = own.slope * conv.factor, inter = own.inter;
    if (conv.scaled) {
        // join could not write the scale back, and a factor that is not a normal number
        // turns every sample into 0 or its limit.
        std::string bad = unstorable_scale(slope, inter, h.version);
        // The factor itself must also be a normal double, so a zero or infinite factor is refused.
        if (bad.empty() && !(conv.factor >= DBL_MIN && conv.factor <= DBL_MAX))
            bad = fmri::format("the scale factor %g is not a normal number", conv.factor);
        if (!bad.empty())
            fmri::refuse("%s: its range (largest magnitude %g) cannot be scaled to 16-bit samples: %s\n", in.c_str(),
                         range.max_magnitude, bad.c_str());
    }

    std::vector<std::unique_ptr<OutFile>> outputs;
    // The stack is created first and filled as rows arrive, then the .times and .json files
    // follow; none of them is committed until commit_all.
    outputs.push_back(create_output(fs, out, false));
    StackPlacer placer(*outputs.back(), g, h.datatype, conv);
    read_rows(run, in, piece_bytes,
              [&](const unsigned char* rows, std::int64_t first, std::int64_t n) { placer.rows(rows, first, n); });
    if (a.sidecar) {
        outputs.push_back(create_output(fs, out + ".times", false));
        std::string text;
        for (double t : st.times) text += g17(t) + "\n";
        write_text(*outputs.back(), text);
    }
    // The JSON repeats the four numbers of the final output line and records where TR and the
    // slice times came from; scale stays null unless split scaled the data.
    nlohmann::json info = {{"npix", g.npix},
                           {"nslc", g.nslc},
                           {"nframes", g.nframes},
                           {"TR", tr},
                           {"TR_source", tr_source},
                           {"slice_times", !a.sidecar     ? "none: no sidecar given"
                                           : st.sequential ? "sequential: the sidecar has no SliceTiming"
                                                           : "the sidecar's SliceTiming"},
                           {"scale", nullptr}};
    if (conv.scaled) {
        // The input's own scaling still applies on top of split's factor.
        info["scale"] = {{"scale_factor", conv.factor},
                         {"scl_slope", slope},
                         {"scl_inter", inter},
                         {"source_datatype", nifti_datatype_string(h.datatype)}};
    }
    outputs.push_back(create_output(fs, out + ".json", false));
    write_text(*outputs.back(), info.dump(2) + "\n");
    commit_all(outputs);

    // The summary goes to standard error, so standard output carries only the final line.
    std::fprintf(stderr, "%s: NIfTI-%d%s, %lld x %lld voxels, %lld slices, %lld frames, %s\n", in.c_str(), h.version,
                 h.swapped ? " (other byte order)" : "", ll(g.nx), ll(g.ny), ll(g.nslc), ll(g.nframes),
                 nifti_datatype_string(h.datatype));
    if (g.nx != g.ny) std::fprintf(stderr, "images padded with zeros to %lld x %lld\n", ll(g.npix), ll(g.npix));
    if (conv.scaled)
        std::fprintf(stderr,
                     "data scaled to a largest magnitude of 16383: stored x %s = value (scl_slope %s, "
                     "scl_inter %s in %s.json)\n",
                     g17(conv.factor).c_str(), g17(slope).c_str(), g17(inter).c_str(), out.c_str());
    else
        std::fprintf(stderr, "data copied unscaled\n");
    std::fprintf(stderr, "TR %s s from %s\n", g17(tr).c_str(), tr_source.c_str());
    if (a.sidecar) {
        if (st.sequential)
            std::fprintf(stderr,
                         "the sidecar has no SliceTiming: sequential slice times isl x TR / nslc "
                         "written to %s.times\n",
                         out.c_str());
        else
            std::fprintf(stderr, "slice times from SliceTiming written to %s.times\n", out.c_str());
    }
    // Prints npix, nslc, nframes and TR, with TR in full precision, after every output is
    // committed.
    std::printf("%lld %lld %lld %s\n", ll(g.npix), ll(g.nslc), ll(g.nframes), g17(tr).c_str());
    return 0;
}

int join(FileSystem& fs, const JoinArgs& a) {
    const std::string& tmpl = a.tmpl;
    const std::string& in = a.in;
    const std::string& out = a.out;
    // The output name is checked first, since its suffix decides gzip below.
    if (!is_nifti_name(out)) fmri::refuse("%s: the name must end in .nii or .nii.gz\n", out.c_str());
    std::vector<std::string> inputs{tmpl, in};
    if (a.scale) inputs.push_back(*a.scale);
    check_names(fs, inputs, {out});
    NiftiRun run = open_nifti(fs, tmpl);
    const Geometry g = run.geometry;
    const Header h = run.header;
    // Whether split scaled uint16 data depends on its values.
    ValueRange range;
    // For other types, choose_conversion receives the default range.
    if (h.datatype == DT_UINT16) range = scan_range(run, tmpl);
    const bool scaled = choose_conversion(h.datatype, range).scaled;

    const char* type = nifti_datatype_string(h.datatype);
    double slope = h.scl_slope, inter = h.scl_inter;
    ScaleFile sf;
    if (a.scale) sf = read_scale(fs, *a.scale, h.version);
    // -s is required exactly when split would have scaled the template's data; otherwise the
    // template's own scl_slope and scl_inter go into the output.
    if (scaled) {
        if (!sf.scaled)
            fmri::refuse("%s holds %s data, which split scales: give the out.img.json split wrote with -s\n",
                        tmpl.c_str(), type);
        slope = sf.slope;
        inter = sf.inter;
    } else if (sf.scaled) {
        fmri::refuse("%s holds %s data, which split copies unscaled: the scale of -s does not apply\n",
                    tmpl.c_str(), type);
    }

    const FileHandle stack = open_regular(fs, in);
    struct stat st;
    if (fs.fstat(stack.fd(), st) != 0) fmri::refuse("cannot open %s: %s\n", in.c_str(), std::strerror(errno));
    // The stack must be exactly stack_bytes long, so a truncated stack or one from another run is
    // refused before the output is created.
    if (st.st_size != g.stack_bytes())
        fmri::refuse("%s: %lld bytes, but the template's run (%lld slices of %lld frames, "
                    "images %lld x %lld) needs %lld\n",
                    in.c_str(), ll(st.st_size), ll(g.nslc), ll(g.nframes), ll(g.npix), ll(g.npix),
                    ll(g.stack_bytes()));

    const NiftiImage nim = header_image(h, tmpl);
    std::vector<unsigned char> header = output_header(h, *nim, slope, inter);
    GzipBlockSettings gz;
    gz.level = a.level;
    std::vector<std::unique_ptr<OutFile>> outputs;
    // The output is compressed when its name ends in .gz, at the level from -z.
    outputs.push_back(create_output(fs, out, out.ends_with(".gz"), gz));
    OutFile& file = *outputs.back();
    write_or_fail(file, header.data(), header.size());

    // A band of image rows is read at once, its padding columns dropped on the way out.
    const std::int64_t band = std::max<std::int64_t>(1, static_cast<std::int64_t>(piece_bytes) / (g.npix * 2));
    std::vector<std::int16_t> rows(static_cast<std::size_t>(std::min(band, g.ny) * g.npix));
    std::vector<std::int16_t> cropped;
    cropped.reserve(piece_bytes / 2 + static_cast<std::size_t>(g.nx));
    for (std::int64_t ifr = 0; ifr < g.nframes; ++ifr) {
        for (std::int64_t isl = 0; isl < g.nslc; ++isl) {
            // The loops run frame by frame and slice by slice, the NIfTI order, while the stack
            // keeps its images slice-major, hence this image number.
            const std::int64_t image = isl * g.nframes + ifr;
            for (std::int64_t y0 = 0; y0 < g.ny; y0 += band) {
                const std::int64_t n = std::min(band, g.ny - y0);
                const std::size_t want = static_cast<std::size_t>(n * g.npix * 2);
                errno = 0;
                // A short read that leaves errno at 0 is reported as end of file.
                if (stack.read_at(rows.data(), want, (image * g.npix + y0) * g.npix * 2) != want)
                    fmri::refuse("cannot read image %lld of %s: %s\n", ll(image + 1), in.c_str(),
                                errno ? std::strerror(errno) : "end of file");
                // Only the first nx samples of each row are kept, dropping the padding columns;
                // padding rows past ny are never read, because y0 stays below ny.
                for (std::int64_t r = 0; r < n; ++r)
                    cropped.insert(cropped.end(), rows.begin() + r * g.npix, rows.begin() + r * g.npix + g.nx);
                // Cropped rows are written once they reach piece_bytes, so writes stay large and
                // memory stays bounded.
                if (cropped.size() * 2 >= piece_bytes) {
                    write_or_fail(file, cropped.data(), cropped.size() * 2);
                    cropped.clear();
                }
            }
        }
    }
    write_or_fail(file, cropped.data(), cropped.size() * 2);
    commit_all(outputs);
    std::fprintf(stderr, "%s: NIfTI-%d, int16, %lld x %lld voxels, %lld slices, %lld frames\n", out.c_str(),
                 h.version, ll(g.nx), ll(g.ny), ll(g.nslc), ll(g.nframes));
    return 0;
}

int run(FileSystem& fs, int argc, char** argv) {
    // With no words at all, the run ends with the usage text.
    if (argc < 2) fmri::fail({{Stream::err, usage_text()}});
    const std::string_view command = argv[1];
    // Here --help and --version are recognised only as the first word; after a subcommand they are
    // handled by that subcommand's own parse.
    if (command == "--help" || command == "-h") {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (command == "--version") return fmri::print_version("niistack");
    // Attached values are refused: "--version=2" gives "option --version takes no value".
    for (const char* own : {"--help", "--version"})
        if (command.starts_with(std::string(own) + "="))
            usage_error("option %s takes no value", own);
    int status = 0;
    // An empty result means help or version was handled, and status holds its exit code.
    if (cli::is_command(argc, argv, split_line)) {
        const auto a = subcommand_args(argc, argv, split_line, status);
        return a ? split(fs, *a) : status;
    }
    if (cli::is_command(argc, argv, join_line)) {
        const auto a = subcommand_args(argc, argv, join_line, status);
        return a ? join(fs, *a) : status;
    }
    // Any other first word is refused with the usage text; usage_error never returns.
    usage_error("unknown command %s", argv[1]);
}

}  // namespace fmri::niistack
