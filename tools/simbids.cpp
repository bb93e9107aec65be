#include "simbids.h"

#include "fsys.h"
#include "niftiio.h"
#include "outfile.h"
#include "physio.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace fmri::sim {

namespace {

using fmri::niistack::OutFile;
namespace fs = std::filesystem;

// NIfTI-1 stores every dimension as a 16-bit integer.
constexpr int nifti1_largest_dim = 32767;
// The lowest cardiac sampling rate physconv takes.
constexpr double min_cardiac_rate = 50.0;

// Voxel sizes, mm: a common functional resolution (the simulation has no geometry of its own).
constexpr double voxel_mm[3] = {3.0, 3.0, 4.0};

// The files of one dataset: none is renamed into place before all are written, so a
// failed write leaves a folder's earlier dataset as it was.
struct Outputs {
    std::vector<std::unique_ptr<OutFile>> files;
    std::string error;

    OutFile* open(const fs::path& path, bool gzip) {
        auto f = OutFile::create(path.string(), gzip, error);
        if (!f) return nullptr;
        files.push_back(std::move(f));
        return files.back().get();
    }

    bool text(const fs::path& path, const std::string& content) {
        OutFile* f = open(path, false);
        if (f && !f->write(content.data(), content.size())) error = f->error();
        return f && error.empty();
    }

    bool commit() { return fmri::niistack::commit_together(files, error); }
};

std::string json_text(const nlohmann::ordered_json& j) { return j.dump(2) + "\n"; }

// The header and the four bytes that say no extension follows, formed as niistack forms
// its own; the bytes go out through OutFile, which reports a failed write.
std::vector<unsigned char> bold_header(const Options& o) {
    fmri::niistack::NewHeader h;
    h.dim[0] = h.dim[1] = o.npix;
    h.dim[2] = o.nslc;
    h.dim[3] = o.nframes;
    h.datatype = DT_INT16;
    for (int i = 0; i < 3; i++) h.voxel[i] = voxel_mm[i];
    h.TR = o.TR;
    h.xyz_units = NIFTI_UNITS_MM;
    h.time_units = NIFTI_UNITS_SEC;
    // Axes along the scanner's, the volume centred on its origin.
    h.qform_code = h.sform_code = NIFTI_XFORM_SCANNER_ANAT;
    h.qoffset[0] = -0.5 * (o.npix - 1) * voxel_mm[0];
    h.qoffset[1] = -0.5 * (o.npix - 1) * voxel_mm[1];
    h.qoffset[2] = -0.5 * (o.nslc - 1) * voxel_mm[2];
    h.descrip = "fmri-simulate seed " + std::to_string(o.seed);
    return fmri::niistack::new_header(h);
}

// The run as NIfTI: a volume per frame, its slices the stack's images of that frame, whose
// rows and columns are already the volume's y and x.
std::string write_bold(OutFile& out, const Options& o) {
    const std::vector<unsigned char> header = bold_header(o);
    if (header.empty()) return "the NIfTI library cannot form the header of " + out.path();
    if (!out.write(header.data(), header.size())) return out.error();
    const fmri::FileHandle in = fmri::system_files().open_read(o.stack);
    if (!in.is_open()) return "cannot read back " + o.stack + ": " + std::strerror(errno);
    const std::size_t nbpi = static_cast<std::size_t>(o.npix) * o.npix * sizeof(std::int16_t);
    std::vector<unsigned char> image(nbpi);
    for (int f = 0; f < o.nframes; f++) {
        for (int s = 0; s < o.nslc; s++) {
            const std::int64_t at = (static_cast<std::int64_t>(s) * o.nframes + f) * static_cast<std::int64_t>(nbpi);
            errno = 0;
            if (in.read_at(image.data(), nbpi, at) != nbpi)
                return "cannot read back " + o.stack + ": " + (errno ? std::strerror(errno) : "it is too short");
            if (!out.write(image.data(), nbpi)) return out.error();
        }
    }
    return "";
}

// A cardiac channel is recorded at 50 Hz or more (physconv refuses less): a profile whose
// pulse samples are further apart is written at a whole multiple of its rate.
int pulse_upsampling(const Physiology& ph) {
    return std::max(1, static_cast<int>(std::ceil(min_cardiac_rate * ph.Tcard - 1e-9)));
}

// One row per recorded sample: the pulse waveform (interpolated between the profile's pulse
// samples where it is written at a multiple of their rate), the respiration held over the
// samples it spans, and the scanner's volume trigger (1 at the sample nearest each frame's
// start).
std::string write_physio(OutFile& out, const Physiology& ph, const Options& o) {
    const std::size_t up = static_cast<std::size_t>(pulse_upsampling(ph));
    const double dt = ph.Tcard / static_cast<double>(up);
    const std::size_t n = ph.pulse.size() * up;
    const auto per_resp = static_cast<std::size_t>(std::llround(ph.Tresp / ph.Tcard)) * up;
    std::vector<char> trigger(n, 0);
    for (int f = 0; f < o.nframes; f++) {
        const long long k = std::llround((ph.lead + acquisition_time(o, 0, f)) / dt);
        if (k >= 0 && static_cast<std::size_t>(k) < n) trigger[static_cast<std::size_t>(k)] = 1;
    }
    char line[48];
    for (std::size_t k = 0; k < n; k++) {
        const std::size_t at = k / up, part = k % up;
        const long long a = ph.pulse[at], b = ph.pulse[std::min(at + 1, ph.pulse.size() - 1)];
        const long long pulse = a + (b - a) * static_cast<long long>(part) / static_cast<long long>(up);
        const int resp = ph.resp[std::min(k / per_resp, ph.resp.size() - 1)];
        const int len = std::snprintf(line, sizeof line, "%lld\t%d\t%d\n", pulse, resp, trigger[k]);
        if (!out.write(line, static_cast<std::size_t>(len))) return out.error();
    }
    return "";
}

}  // namespace

std::string bids_refusal(const Options& o) {
    if (o.per_image || o.big_endian)
        return "-D makes the dataset from the stack in one host-order file: it does not go with -I or -B";
    if (o.nframes > nifti1_largest_dim)
        return "-D: a NIfTI-1 run holds at most " + std::to_string(nifti1_largest_dim) + " frames";
    return "";
}

std::string write_bids(const std::string& dir, const Physiology& ph, const Options& o) {
    if (std::string refusal = bids_refusal(o); !refusal.empty()) return refusal;
    if (ph.pulse.empty() || ph.resp.empty()) return "the BIDS dataset needs the pulse waveform and the respiration";
    const fs::path root(dir);
    const fs::path func = root / "sub-01" / "func";
    std::error_code ec;
    fs::create_directories(func, ec);
    if (ec) return "cannot create the folder " + func.string() + ": " + ec.message();

    nlohmann::ordered_json times = nlohmann::ordered_json::array();
    for (int pos : fmri::make_slorder(o.slicetime, o.nslc)) times.push_back(acquisition_time(o, pos, 0));

    Outputs out;
    if (!out.text(root / "dataset_description.json",
                  json_text({{"Name", "Simulated functional run with physiological noise"},
                             {"BIDSVersion", "1.8.0"},
                             {"DatasetType", "raw"}})) ||
        !out.text(root / "participants.tsv", "participant_id\nsub-01\n") ||
        !out.text(root / "task-rest_bold.json",
                  json_text({{"TaskName", "rest"}, {"RepetitionTime", o.TR}, {"SliceTiming", times}})) ||
        !out.text(func / "sub-01_task-rest_physio.json",
                  json_text({{"SamplingFrequency", pulse_upsampling(ph) / ph.Tcard},
                             {"StartTime", -ph.lead},
                             {"Columns", {"cardiac", "respiratory", "trigger"}}})))
        return out.error;
    OutFile* physio = out.open(func / "sub-01_task-rest_physio.tsv.gz", true);
    if (!physio) return out.error;
    if (std::string e = write_physio(*physio, ph, o); !e.empty()) return e;
    OutFile* bold = out.open(func / "sub-01_task-rest_bold.nii.gz", true);
    if (!bold) return out.error;
    if (std::string e = write_bold(*bold, o); !e.empty()) return e;
    return out.commit() ? "" : out.error;
}

}  // namespace fmri::sim
