#include "commands.h"

#include "convert.h"
#include "files.h"
#include "niftiio.h"
#include "outfile.h"
#include "run.h"
#include "slicetimes.h"
#include "version.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace fmri::niistack {

namespace {

const char* const usage_text =
    "usage: niistack split [-j bold.json] in.nii[.gz] out.img\n"
    "       niistack join [-s scale.json] template.nii[.gz] in.img out.nii[.gz]\n"
    "       niistack --help | --version\n"
    "\n"
    "split  writes a 4D NIfTI-1 or NIfTI-2 run as a onefile stack: signed 16-bit square images\n"
    "       in host byte order, image isl * nframes + ifr; in-plane sizes that differ are padded\n"
    "       with zeros to a square. The last line on standard output is \"npix nslc nframes TR\".\n"
    "       Data other than int8, uint8, int16 (and uint16 up to 32767) is scaled to a largest\n"
    "       magnitude of 16383; the factor goes to out.img.json.\n"
    "  -j, --json FILE   the run's JSON sidecar: its RepetitionTime wins over the header's, and\n"
    "                    its SliceTiming is written to out.img.times (sequential times without)\n"
    "join   writes a stack as int16 NIfTI with the template's version and geometry, the padding\n"
    "       cropped away.\n"
    "  -s, --scale FILE  the out.img.json that split wrote for scaled data (required then)\n";

long long ll(std::int64_t v) { return static_cast<long long>(v); }

[[noreturn]] void usage_error(const char* fmt, const char* word) {
    std::string line = "niistack: ";
    line += fmri::format(fmt, word);
    fmri::fail({{fmri::Stream::err, line + "\n" + usage_text}});
}

// Options may stand anywhere before "--"; a repeated option overrides the earlier one.
struct Words {
    std::string option_value;
    std::vector<std::string> positional;
};

Words parse_words(int argc, char** argv, char letter, const std::string& long_name) {
    Words w;
    bool options_done = false;
    std::string short_form = std::string("-") + letter;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            w.positional.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == short_form || a == long_name) {
            if (i + 1 >= argc) usage_error("option %s needs a file name", a.c_str());
            w.option_value = argv[++i];
        } else if (a.compare(0, 2, short_form) == 0 && a[1] != '-') {
            w.option_value = a.substr(2);
        } else if (a.compare(0, long_name.size() + 1, long_name + "=") == 0) {
            w.option_value = a.substr(long_name.size() + 1);
        } else {
            usage_error("unknown option %s", a.c_str());
        }
    }
    return w;
}

bool wants_help(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

void commit_all(const std::vector<std::unique_ptr<OutFile>>& files) {
    std::string error;
    if (!commit_together(files, error)) fmri::fatal("niistack: %s\n", error.c_str());
}

std::unique_ptr<OutFile> create_output(const std::string& path, bool gzip) {
    std::string error;
    auto f = OutFile::create(path, gzip, error);
    if (!f) fmri::fatal("niistack: %s\n", error.c_str());
    return f;
}

void write_or_fail(OutFile& f, const void* data, std::size_t n) {
    if (!f.write(data, n)) fmri::fatal("niistack: %s\n", f.error().c_str());
}

void write_text(OutFile& f, const std::string& text) { write_or_fail(f, text.data(), text.size()); }

std::string g17(double v) { return fmri::format("%.17g", v); }

// The scale split wrote: what join puts in scl_slope and scl_inter.
void read_scale(const std::string& path, double& slope, double& inter) {
    auto text = fmri::read_whole_file(fmri::system_files(), path);
    if (!text) fmri::fatal("niistack: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    auto number = [&](const char* key, bool nonzero) {
        if (!j.is_object() || !j.contains(key) || !j[key].is_number() ||
            !std::isfinite(j[key].get<double>()) || (nonzero && j[key].get<double>() == 0))
            fmri::fatal("niistack: %s: not a scale file of split (no usable \"%s\")\n", path.c_str(), key);
        return j[key].get<double>();
    };
    slope = number("scl_slope", true);
    inter = number("scl_inter", false);
}

}  // namespace

int split(const std::string& sidecar_path, const std::string& in, const std::string& out) {
    Sidecar sidecar;
    if (!sidecar_path.empty()) sidecar = read_sidecar(sidecar_path);

    NiftiRun run = read_nifti(in, true);
    const NiftiImage& nim = run.image;
    Geometry g = stack_geometry(*nim, in);
    Conversion conv = plan_conversion(*nim, in);

    double tr;
    std::string tr_source;
    if (sidecar.repetition_time) {
        tr = *sidecar.repetition_time;
        tr_source = "the sidecar's RepetitionTime";
    } else {
        HeaderTr h = header_tr(run.raw);
        if (!h.error.empty())
            fmri::fatal("niistack: %s: %s; give a sidecar with RepetitionTime (-j)\n", in.c_str(),
                        h.error.c_str());
        if (!h.note.empty()) std::fprintf(stderr, "%s\n", h.note.c_str());
        tr = h.seconds;
        tr_source = "the header";
    }
    SliceTimes st;
    if (!sidecar_path.empty()) {
        st = slice_times(sidecar, g.nslc, tr);
        if (!st.error.empty()) fmri::fatal("niistack: %s: %s\n", sidecar_path.c_str(), st.error.c_str());
    }

    std::vector<std::unique_ptr<OutFile>> outputs;
    outputs.push_back(create_output(out, false));
    OutFile& stack = *outputs.back();
    auto image = fmri::make_store<std::int16_t>(static_cast<std::size_t>(g.image_samples()), "one image");
    for (std::int64_t isl = 0; isl < g.nslc; ++isl) {
        for (std::int64_t ifr = 0; ifr < g.nframes; ++ifr) {
            stack_image(*nim, g, conv, isl, ifr, image.data());
            write_or_fail(stack, image.data(), image.size() * sizeof image[0]);
        }
    }
    if (!sidecar_path.empty()) {
        outputs.push_back(create_output(out + ".times", false));
        std::string text;
        for (double t : st.times) text += g17(t) + "\n";
        write_text(*outputs.back(), text);
    }
    double slope = 1, inter = 0;
    if (conv.scaled) {
        // The input's own scaling still applies on top of split's factor.
        if (std::isfinite(nim->scl_slope) && nim->scl_slope != 0 && std::isfinite(nim->scl_inter)) {
            slope = nim->scl_slope;
            inter = nim->scl_inter;
        }
        slope *= conv.factor;
        outputs.push_back(create_output(out + ".json", false));
        nlohmann::json j = {{"scale_factor", conv.factor},
                            {"scl_slope", slope},
                            {"scl_inter", inter},
                            {"source_datatype", nifti_datatype_string(nim->datatype)}};
        write_text(*outputs.back(), j.dump(2) + "\n");
    }
    commit_all(outputs);

    std::fprintf(stderr, "%s: NIfTI-%d, %lld x %lld voxels, %lld slices, %lld frames, %s\n", in.c_str(),
                 nim->nifti_type == NIFTI_FTYPE_NIFTI2_1 ? 2 : 1, ll(g.nx), ll(g.ny), ll(g.nslc),
                 ll(g.nframes), nifti_datatype_string(nim->datatype));
    if (g.nx != g.ny)
        std::fprintf(stderr, "images padded with zeros to %lld x %lld\n", ll(g.npix), ll(g.npix));
    if (conv.scaled)
        std::fprintf(stderr, "data scaled to a largest magnitude of 16383: stored x %s = value (scl_slope %s, "
                     "scl_inter %s in %s.json)\n",
                     g17(conv.factor).c_str(), g17(slope).c_str(), g17(inter).c_str(), out.c_str());
    else
        std::fprintf(stderr, "data copied unscaled\n");
    std::fprintf(stderr, "TR %s s from %s\n", g17(tr).c_str(), tr_source.c_str());
    if (!sidecar_path.empty()) {
        if (st.sequential)
            std::fprintf(stderr, "the sidecar has no SliceTiming: sequential slice times isl x TR / nslc "
                         "written to %s.times\n", out.c_str());
        else
            std::fprintf(stderr, "slice times from SliceTiming written to %s.times\n", out.c_str());
    }
    std::printf("%lld %lld %lld %s\n", ll(g.npix), ll(g.nslc), ll(g.nframes), g17(tr).c_str());
    return 0;
}

int join(const std::string& scale_path, const std::string& tmpl, const std::string& in,
         const std::string& out) {
    if (!is_nifti_name(out)) fmri::fatal("niistack: %s: the name must end in .nii or .nii.gz\n", out.c_str());
    NiftiRun run = read_nifti(tmpl, false);
    const NiftiImage& nim = run.image;
    // Whether split scaled uint16 data depends on its values.
    if (nim->datatype == DT_UINT16) load_data(run, tmpl);
    Geometry g = stack_geometry(*nim, tmpl);

    const char* type = nifti_datatype_string(nim->datatype);
    double slope, inter;
    if (split_scales(*nim, tmpl)) {
        if (scale_path.empty())
            fmri::fatal("niistack: %s holds %s data, which split scales: give its scale file with -s\n",
                        tmpl.c_str(), type);
        read_scale(scale_path, slope, inter);
    } else {
        if (!scale_path.empty())
            fmri::fatal("niistack: %s holds %s data, which split copies unscaled: -s does not apply\n",
                        tmpl.c_str(), type);
        slope = nim->scl_slope;
        inter = nim->scl_inter;
    }

    auto stack = fmri::system_files().open_read(in);
    struct stat st;
    if (!stack.is_open() || fstat(stack.fd(), &st) != 0)
        fmri::fatal("niistack: cannot open %s: %s\n", in.c_str(), std::strerror(errno));
    if (st.st_size != g.stack_bytes())
        fmri::fatal("niistack: %s: %lld bytes, but the template's run (%lld slices of %lld frames, "
                    "images %lld x %lld) needs %lld\n",
                    in.c_str(), ll(st.st_size), ll(g.nslc), ll(g.nframes), ll(g.npix), ll(g.npix),
                    ll(g.stack_bytes()));

    std::vector<unsigned char> header = output_header(*nim, run.raw, slope, inter);
    std::vector<std::unique_ptr<OutFile>> outputs;
    outputs.push_back(create_output(out, out.ends_with(".gz")));
    OutFile& file = *outputs.back();
    write_or_fail(file, header.data(), header.size());

    auto image = fmri::make_store<std::int16_t>(static_cast<std::size_t>(g.image_samples()), "one image");
    auto volume = fmri::make_store<std::int16_t>(static_cast<std::size_t>(g.nx * g.ny * g.nslc), "one volume");
    const std::int64_t nbpi = g.image_samples() * 2;
    for (std::int64_t ifr = 0; ifr < g.nframes; ++ifr) {
        for (std::int64_t isl = 0; isl < g.nslc; ++isl) {
            std::int64_t k = isl * g.nframes + ifr;
            std::size_t want = static_cast<std::size_t>(nbpi);
            if (stack.read_at(image.data(), want, k * nbpi) != want)
                fmri::fatal("niistack: cannot read image %lld of %s: %s\n", ll(k + 1), in.c_str(),
                            errno ? std::strerror(errno) : "end of file");
            crop_image(image.data(), g, volume.data() + isl * g.nx * g.ny);
        }
        write_or_fail(file, volume.data(), volume.size() * sizeof volume[0]);
    }
    commit_all(outputs);
    std::fprintf(stderr, "%s: NIfTI-%d, int16, %lld x %lld voxels, %lld slices, %lld frames\n", out.c_str(),
                 nim->nifti_type == NIFTI_FTYPE_NIFTI2_1 ? 2 : 1, ll(g.nx), ll(g.ny), ll(g.nslc),
                 ll(g.nframes));
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || wants_help(argc, argv)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (command == "--version") return fmri::print_version("niistack");
    if (command == "split") {
        Words w = parse_words(argc, argv, 'j', "--json");
        if (w.positional.size() != 2) usage_error("%s needs in.nii[.gz] and out.img", "split");
        return split(w.option_value, w.positional[0], w.positional[1]);
    }
    if (command == "join") {
        Words w = parse_words(argc, argv, 's', "--scale");
        if (w.positional.size() != 3)
            usage_error("%s needs template.nii[.gz], in.img and out.nii[.gz]", "join");
        return join(w.option_value, w.positional[0], w.positional[1], w.positional[2]);
    }
    usage_error("unknown command %s", command.c_str());
}

}  // namespace fmri::niistack
