// niistack's NIfTI reader on arbitrary bytes as a file's start: the header of either version
// in either byte order, its field checks, the extensions walked up to vox_offset, the samples
// read, and join's header formed from it and read back. The file is given as it is, as one
// gzip member, or as the suite's own block-written gzip stream.
#include <cstdint>
#include <string>
#include <vector>

#include "memfile.h"
#include "niftiio.h"
#include "run.h"

namespace {

namespace nii = fmri::niistack;

// The header fields alone, as parse_header takes them from the first bytes.
void fields(const std::uint8_t* data, std::size_t n) {
    std::string error;
    const nii::Header h = nii::parse_header(data, n, error);
    if (!error.empty()) return;
    if (h.version != 1 && h.version != 2) __builtin_trap();
    nii::Geometry g;
    if (!nii::check_header(h, g).empty()) return;
    if (g.npix < g.nx || g.npix < g.ny || g.stack_bytes() <= 0) __builtin_trap();
    const nii::HeaderTr tr = nii::header_tr(h);
    if (tr.error.empty() && !(tr.seconds > 0)) __builtin_trap();
    (void)nii::header_scale(h);
}

// The whole file through open_nifti and read_rows, and join's header from it.
void whole_file(const std::string& path) {
    nii::NiftiRun run = nii::open_nifti(fmri::system_files(), path);
    const nii::Header& h = run.header;
    if (h.data_offset < (h.version == 2 ? 544 : 352)) __builtin_trap();

    const nii::NiftiImage nim = nii::header_image(h, path);
    const std::vector<unsigned char> out = nii::output_header(h, *nim, 2, 0.5);
    std::string error;
    const nii::Header back = nii::parse_header(out.data(), out.size(), error);
    if (!error.empty() || back.version != h.version || back.swapped || back.datatype != DT_INT16) __builtin_trap();

    const std::int64_t nrows = run.geometry.ny * run.geometry.nslc * run.geometry.nframes;
    std::int64_t next = 0;
    nii::read_rows(run, path, 4096, [&](const unsigned char*, std::int64_t first, std::int64_t n) {
        if (first != next || n < 1 || first + n > nrows) __builtin_trap();
        next = first + n;
    });
    if (next != nrows) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks how the rest is stored.
    const std::uint8_t how = data[0] % 3;
    ++data;
    --size;
    fields(data, size);

    static fuzz_support::MemoryFile file("input.nii");
    if (how == 0) file.set(data, size);
    else if (how == 1) file.set(fuzz_support::gzip(data, size));
    else file.set(fuzz_support::gzip_blocks(data, size, 256));  // several members even for a header
    try {
        whole_file(file.path());
    } catch (const fmri::RunExit&) {
    }
    return 0;
}
