// The run: names checked before anything is read, every output written beside its name and
// renamed into place only once all of them are complete.
#include <cstring>
#include <memory>

#include "files.h"
#include "niftiio.h"
#include "outfile.h"
#include "outputs.h"
#include "physregressors.h"
#include "refusals.h"
#include "run.h"

namespace fmri::physregressors {

namespace {

constexpr std::size_t max_qc_bytes = 1 << 20;

std::string without_underscores(std::string s) {
    std::erase(s, '_');
    return s;
}

void check_names(FileSystem& fs, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    for (const auto& name : inputs) {
        const std::string kind = non_regular_kind(fs, name);
        if (!kind.empty()) refuse("%s: it is %s, not a regular file\n", name.c_str(), kind.c_str());
    }
    const std::string refusal = check_outputs(fs, inputs, outputs);
    if (!refusal.empty()) refuse("%s\n", refusal.c_str());
}

std::unique_ptr<niistack::OutFile> create_output(FileSystem& fs, const std::string& path, bool gzip) {
    std::string error;
    auto f = niistack::OutFile::create(fs, path, gzip, error);
    if (!f) refuse("%s\n", error.c_str());
    return f;
}

void write_or_refuse(niistack::OutFile& f, const void* data, std::size_t n) {
    if (!f.write(data, n)) refuse("%s\n", f.error().c_str());
}

// The header of a float32 image with every other field of the run's: the library forms it
// as niistack join does, then the data type is set in the bytes it formed.
template <class H>
void set_float32(std::vector<unsigned char>& bytes) {
    H h;
    std::memcpy(&h, bytes.data(), sizeof h);
    h.datatype = DT_FLOAT32;
    h.bitpix = 32;
    std::memcpy(bytes.data(), &h, sizeof h);
}

std::vector<unsigned char> float_header(const niistack::Header& like, const std::string& name) {
    const niistack::NiftiImage nim = refusing_as_own([&] { return niistack::header_image(like, name); });
    // The run's display range says nothing of a regressor's.
    nim->cal_min = nim->cal_max = 0;
    std::vector<unsigned char> bytes = refusing_as_own([&] { return niistack::output_header(like, *nim, 1.0, 0.0); });
    if (like.version == 2)
        set_float32<nifti_2_header>(bytes);
    else
        set_float32<nifti_1_header>(bytes);
    return bytes;
}

}  // namespace

std::string table_name(const Params& p) { return p.prefix + "_desc-physio_timeseries.tsv"; }
std::string json_name(const Params& p) { return p.prefix + "_desc-physio_timeseries.json"; }
std::string image_name(const Params& p, const std::string& column) {
    return p.prefix + "_desc-" + without_underscores(column) + "_regressor.nii.gz";
}

void run(FileSystem& fs, const Params& p) {
    std::vector<std::string> inputs{p.recording};
    for (const auto* o : {&p.timesfile, &p.qc, &p.like})
        if (*o) inputs.push_back(**o);
    std::vector<std::string> outputs{table_name(p), json_name(p)};
    if (p.like)
        for (const std::string& c : image_columns()) outputs.push_back(image_name(p, c));
    check_names(fs, inputs, outputs);

    std::vector<Span> untrustworthy;
    if (p.qc) {
        std::string why;
        const auto text = read_regular_file(fs, *p.qc, max_qc_bytes, why);
        if (!text) refuse("cannot read %s: %s\n", p.qc->c_str(), why.c_str());
        untrustworthy = parse_qc(*text, *p.qc);
    }
    const std::vector<float> fractions = slice_fractions_of(p, fs);
    // The run's image is checked before the recording is worked on: a run of another
    // shape is a plain mistake.
    niistack::Header like;
    niistack::Geometry g;
    if (p.like) {
        const niistack::NiftiRun run = refusing_as_own([&] { return niistack::open_nifti(fs, *p.like); });
        like = run.header;
        g = run.geometry;
        if (g.nslc != p.nslc || g.nframes != p.nframes)
            refuse("%s: %lld slices of %lld frames, but the run has NSLC %d and NFRAMES %d\n", p.like->c_str(),
                   static_cast<long long>(g.nslc), static_cast<long long>(g.nframes), p.nslc, p.nframes);
    }
    const Readings readings = read_recordings(p, fs);
    const Table table = make_table(p, readings, fractions, untrustworthy);

    std::vector<std::unique_ptr<niistack::OutFile>> files;
    if (p.like) {
        const SliceSeries series = make_slice_series(p, readings, fractions);
        const std::vector<unsigned char> header = float_header(like, *p.like);
        const auto plane = static_cast<std::size_t>(g.nx * g.ny);
        std::vector<float> frame = make_store<float>(plane * static_cast<std::size_t>(p.nslc), "an image frame");
        for (std::size_t c = 0; c < series.names.size(); ++c) {
            files.push_back(create_output(fs, image_name(p, series.names[c]), true));
            niistack::OutFile& f = *files.back();
            write_or_refuse(f, header.data(), header.size());
            for (int ifr = 0; ifr < p.nframes; ++ifr) {
                for (int isl = 0; isl < p.nslc; ++isl) {
                    const float v = series.values[c][static_cast<std::size_t>(ifr) * static_cast<std::size_t>(p.nslc) +
                                                     static_cast<std::size_t>(isl)];
                    std::fill_n(frame.begin() + static_cast<std::ptrdiff_t>(plane * static_cast<std::size_t>(isl)),
                                plane, v);
                }
                write_or_refuse(f, frame.data(), frame.size() * sizeof(float));
            }
            // Compressed and closed before the next image starts, so that only one image's
            // blocks are in flight at a time; renamed with the others at the end.
            if (!f.finish()) refuse("%s\n", f.error().c_str());
        }
    }
    files.push_back(create_output(fs, json_name(p), false));
    const std::string json = table_json(table, p);
    write_or_refuse(*files.back(), json.data(), json.size());
    // The table last: it appears only once everything else has.
    files.push_back(create_output(fs, table_name(p), false));
    const std::string tsv = table_tsv(table);
    write_or_refuse(*files.back(), tsv.data(), tsv.size());
    std::string error;
    if (!niistack::commit_together(files, error)) refuse("%s\n", error.c_str());
}

}  // namespace fmri::physregressors
