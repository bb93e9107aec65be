#include "niftiio.h"

#include "files.h"
#include "run.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace fmri::niistack {

namespace {

// The library reads only as many compressed bytes as the data needs, so a damaged block
// near the end or a bad checksum would pass unnoticed; the whole stream is checked first.
bool gzip_stream_intact(const std::string& path) {
    gzFile g = gzopen(path.c_str(), "rb");
    if (!g) return false;
    std::vector<char> buf(1 << 16);
    int n;
    while ((n = gzread(g, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    }
    int closed = gzclose(g);
    return n == 0 && closed == Z_OK;
}

bool is_single_file(int nifti_type) {
    return nifti_type == NIFTI_FTYPE_NIFTI1_1 || nifti_type == NIFTI_FTYPE_NIFTI2_1;
}

}  // namespace

bool is_nifti_name(const std::string& path) {
    return path.ends_with(".nii") || path.ends_with(".nii.gz");
}

namespace {

RawHeader read_raw_header(const std::string& path) {
    RawHeader h;
    h.bytes.reset(nifti_read_header(path.c_str(), &h.version, 1));
    if (!h.bytes || (h.version != 1 && h.version != 2))
        fmri::fatal("niistack: %s: not a NIfTI-1 or NIfTI-2 file\n", path.c_str());
    return h;
}

[[noreturn]] void data_unreadable(const std::string& path) {
    fmri::fatal("niistack: %s: the image data cannot be read in full (a truncated file?)\n", path.c_str());
}

}  // namespace

NiftiRun read_nifti(const std::string& path, bool with_data) {
    // The library's own complaints are replaced by the messages below.
    nifti_set_debug_level(0);
    if (!is_nifti_name(path)) fmri::fatal("niistack: %s: the name must end in .nii or .nii.gz\n", path.c_str());

    unsigned char magic[2] = {0, 0};
    {
        auto f = fmri::system_files().open_read(path);
        if (!f.is_open())
            fmri::fatal("niistack: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        f.read_at(magic, 2, 0);
    }
    if (magic[0] == 0x1f && magic[1] == 0x8b && !gzip_stream_intact(path))
        fmri::fatal("niistack: %s: the compressed stream is damaged or truncated\n", path.c_str());

    RawHeader raw = read_raw_header(path);

    NiftiImage nim(nifti_image_read(path.c_str(), with_data ? 1 : 0));
    if (!nim) {
        if (with_data) data_unreadable(path);
        fmri::fatal("niistack: %s: the NIfTI header cannot be used\n", path.c_str());
    }
    if (!is_single_file(nim->nifti_type))
        fmri::fatal("niistack: %s: not a single-file NIfTI-1 or NIfTI-2 image\n", path.c_str());
    // The library files a single-file NIfTI-2 image under the NIfTI-1 type; the version its
    // header reader found is the one join must write.
    if (raw.version == 2) nim->nifti_type = NIFTI_FTYPE_NIFTI2_1;
    return {std::move(nim), std::move(raw)};
}

void load_data(NiftiRun& run, const std::string& path) {
    if (nifti_image_load(run.image.get()) != 0) data_unreadable(path);
}

Geometry stack_geometry(const nifti_image& nim, const std::string& path) {
    const char* p = path.c_str();
    if (nim.ndim <= 3)
        fmri::fatal("niistack: %s: a %lldD image; a 4D run (x, y, slices, frames) is needed\n", p,
                    static_cast<long long>(nim.ndim));
    for (int d = 5; d <= nim.ndim && d <= 7; ++d) {
        if (nim.dim[d] > 1)
            fmri::fatal("niistack: %s: dimension %d has %lld entries; only 4D runs (x, y, slices, "
                        "frames) can be stacked\n",
                        p, d, static_cast<long long>(nim.dim[d]));
    }
    Geometry g;
    g.nx = nim.dim[1];
    g.ny = nim.dim[2];
    g.nslc = nim.dim[3];
    g.nframes = nim.dim[4];
    if (g.nframes < 9)
        fmri::fatal("niistack: %s: %lld frames; a run needs at least 9\n", p,
                    static_cast<long long>(g.nframes));
    if (g.nx < 1 || g.ny < 1 || g.nslc < 1)
        fmri::fatal("niistack: %s: an empty image (%lld x %lld x %lld)\n", p,
                    static_cast<long long>(g.nx), static_cast<long long>(g.ny),
                    static_cast<long long>(g.nslc));
    g.npix = g.nx > g.ny ? g.nx : g.ny;
    if (g.npix > 32767)
        fmri::fatal("niistack: %s: in-plane size %lld x %lld; stack images end at 32767\n", p,
                    static_cast<long long>(g.nx), static_cast<long long>(g.ny));
    // Every later size is formed from these; one that cannot be held in 64 bits is refused.
    constexpr std::int64_t limit = INT64_MAX / 2;
    if (g.nslc > limit / g.image_samples() || g.nframes > limit / (g.image_samples() * g.nslc))
        fmri::fatal("niistack: %s: %lld slices of %lld frames are more than a stack can hold\n", p,
                    static_cast<long long>(g.nslc), static_cast<long long>(g.nframes));
    return g;
}

HeaderTr header_tr(const RawHeader& raw) {
    HeaderTr tr;
    double v;
    int units;
    if (raw.version == 2) {
        const auto& h = *static_cast<const nifti_2_header*>(raw.bytes.get());
        v = h.pixdim[4];
        units = XYZT_TO_TIME(h.xyzt_units);
    } else {
        const auto& h = *static_cast<const nifti_1_header*>(raw.bytes.get());
        v = h.pixdim[4];
        units = XYZT_TO_TIME(h.xyzt_units);
    }
    switch (units) {
        case NIFTI_UNITS_SEC: tr.seconds = v; break;
        case NIFTI_UNITS_MSEC: tr.seconds = v / 1000.0; break;
        case NIFTI_UNITS_USEC: tr.seconds = v / 1000000.0; break;
        case NIFTI_UNITS_UNKNOWN:
            tr.seconds = v;
            tr.note = "the header sets no time unit: its TR is taken as seconds";
            break;
        default:
            tr.error = std::string("the header's fourth dimension is in ") +
                       nifti_units_string(units) + ", not a time";
            return tr;
    }
    if (!(std::isfinite(tr.seconds) && tr.seconds > 0))
        tr.error = "the header gives no positive TR (pixdim[4])";
    return tr;
}

std::int64_t output_data_offset(const nifti_image& tmpl) {
    // The header, then the four-byte flag that says no extensions follow.
    return tmpl.nifti_type == NIFTI_FTYPE_NIFTI2_1 ? 540 + 4 : 348 + 4;
}

namespace {

// The quaternion, its offset and qfac, and the sform rows carry no meaning while their code
// is 0, so the library neither reads nor writes them; they are kept as the template has them.
template <class Header>
void keep_unused_orientation(Header& h, const Header& t) {
    if (t.qform_code == 0) {
        h.quatern_b = t.quatern_b;
        h.quatern_c = t.quatern_c;
        h.quatern_d = t.quatern_d;
        h.qoffset_x = t.qoffset_x;
        h.qoffset_y = t.qoffset_y;
        h.qoffset_z = t.qoffset_z;
        h.pixdim[0] = t.pixdim[0];
    }
    if (t.sform_code == 0) {
        for (int i = 0; i < 4; ++i) {
            h.srow_x[i] = t.srow_x[i];
            h.srow_y[i] = t.srow_y[i];
            h.srow_z[i] = t.srow_z[i];
        }
    }
}

}  // namespace

std::vector<unsigned char> output_header(const nifti_image& tmpl, const RawHeader& raw, double slope,
                                         double inter) {
    // A shallow copy: only its plain fields are read by the conversion, nothing is freed.
    nifti_image out = tmpl;
    out.datatype = DT_INT16;
    out.nbyper = 2;
    out.scl_slope = slope;
    out.scl_inter = inter;
    out.num_ext = 0;
    out.ext_list = nullptr;
    out.iname_offset = output_data_offset(tmpl);

    std::vector<unsigned char> bytes;
    if (tmpl.nifti_type == NIFTI_FTYPE_NIFTI2_1) {
        nifti_2_header h;
        if (nifti_convert_nim2n2hdr(&out, &h) != 0)
            fmri::fatal("niistack: the NIfTI-2 header cannot be formed from the template\n");
        // The conversion leaves the signature's last four bytes zero, which readers (the
        // library's own among them) take for a damaged header.
        std::memcpy(h.magic, "n+2\0\r\n\032\n", sizeof h.magic);
        h.vox_offset = out.iname_offset;
        if (raw.version == 2) keep_unused_orientation(h, *static_cast<const nifti_2_header*>(raw.bytes.get()));
        auto p = reinterpret_cast<const unsigned char*>(&h);
        bytes.assign(p, p + sizeof h);
    } else {
        nifti_1_header h;
        if (nifti_convert_nim2n1hdr(&out, &h) != 0)
            fmri::fatal("niistack: the NIfTI-1 header cannot be formed from the template\n");
        h.vox_offset = static_cast<float>(out.iname_offset);
        if (raw.version == 1) {
            const auto& t = *static_cast<const nifti_1_header*>(raw.bytes.get());
            keep_unused_orientation(h, t);
            h.regular = t.regular;
        }
        auto p = reinterpret_cast<const unsigned char*>(&h);
        bytes.assign(p, p + sizeof h);
    }
    bytes.insert(bytes.end(), 4, 0);
    return bytes;
}

}  // namespace fmri::niistack
