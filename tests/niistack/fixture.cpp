/*
 * Builds NIfTI test images in memory with the NIfTI C library and writes them out. make_run
 * creates an image of a RunShape's size and type and fills every voxel from a value function. It
 * then sets voxel spacing, qform and sform, scaling and descriptive fields. write_run writes
 * NIfTI-1 with the library's writer and assembles NIfTI-2 files itself through znz.
 */
#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace niistack_test {

double fixture_value(int datatype, std::int64_t i) {
    // For non-negative i, (i * 7919) % 2001 lies in 0..2000, so v lies in -1000..1000. For
    // example, i = 1 gives 1916 - 1000 = 916. uint8 folds v into 0..255, int8 into -127..127,
    // unsigned types shift to 0..2000, and floats are scaled by 0.37 so they are not whole
    // numbers.
    double v = static_cast<double>((i * 7919) % 2001) - 1000.0;  // -1000..1000, scattered
    switch (datatype) {
        case DT_UINT8: return std::fmod(v + 1000.0, 256.0);
        case DT_INT8: return std::fmod(v, 128.0);
        case DT_UINT16: case DT_UINT32: case DT_UINT64: return v + 1000.0;
        case DT_FLOAT32: case DT_FLOAT64: return v * 0.37;
        default: return v;
    }
}

namespace {

template <class T>
void fill(void* data, std::int64_t n, int datatype, double (*value)(int, std::int64_t)) {
    T* p = static_cast<T*>(data);
    // The conversion from double truncates and does no range check, so a value function passed in
    // must keep its values within T's range.
    for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<T>(value(datatype, i));
}

}  // namespace

fmri::niistack::NiftiImage make_run(const RunShape& s, double (*value)(int, std::int64_t)) {
    // dims[0] is the number of dimensions and dims[1..5] are the sizes, with the last two fixed at
    // 1. The nonzero last argument to nifti_make_new_nim has the library allocate voxel data.
    int64_t dims[8] = {s.ndim, s.nx, s.ny, s.nz, s.nt, s.nu, 1, 1};
    fmri::niistack::NiftiImage nim(nifti_make_new_nim(dims, s.datatype, 1));
    if (!nim) throw std::runtime_error("nifti_make_new_nim failed");
    // Only these seven types are filled; any other datatype, including DT_UINT32 and DT_UINT64,
    // throws.
    switch (s.datatype) {
        case DT_INT8: fill<std::int8_t>(nim->data, nim->nvox, s.datatype, value); break;
        case DT_UINT8: fill<std::uint8_t>(nim->data, nim->nvox, s.datatype, value); break;
        case DT_INT16: fill<std::int16_t>(nim->data, nim->nvox, s.datatype, value); break;
        case DT_UINT16: fill<std::uint16_t>(nim->data, nim->nvox, s.datatype, value); break;
        case DT_INT32: fill<std::int32_t>(nim->data, nim->nvox, s.datatype, value); break;
        case DT_FLOAT32: fill<float>(nim->data, nim->nvox, s.datatype, value); break;
        case DT_FLOAT64: fill<double>(nim->data, nim->nvox, s.datatype, value); break;
        default: throw std::runtime_error("fixture type not covered");
    }
    // The pixdim entries and the named dx/dy/dz/dt copies are set together so the two always
    // agree.
    nim->pixdim[1] = nim->dx = 2.5;
    nim->pixdim[2] = nim->dy = 2.25;
    nim->pixdim[3] = nim->dz = 3.5;
    // Time spacing is set only when there is a fourth dimension.
    if (s.ndim >= 4) nim->pixdim[4] = nim->dt = s.tr;
    nim->xyz_units = NIFTI_UNITS_MM;
    nim->time_units = s.time_units;
    nim->scl_slope = s.slope;
    nim->scl_inter = s.inter;
    nim->qform_code = s.qform_code;
    nim->quatern_b = 0.1;
    nim->quatern_c = -0.2;
    nim->quatern_d = 0.3;
    nim->qoffset_x = 11.5;
    nim->qoffset_y = -7.25;
    nim->qoffset_z = 30.0;
    nim->qfac = -1;
    nim->sform_code = NIFTI_XFORM_MNI_152;
    double srow[3][4] = {{-2.5, 0.1, 0.0, 90.0}, {0.05, 2.25, 0.2, -126.0}, {0.0, -0.1, 3.5, -72.0}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = srow[r][c];
    nim->intent_code = NIFTI_INTENT_ESTIMATE;
    std::strcpy(nim->intent_name, "bold");
    std::strcpy(nim->descrip, "niistack fixture");
    nim->slice_code = NIFTI_SLICE_ALT_INC;
    nim->slice_dim = 3;
    nim->slice_duration = 0.5;
    return nim;
}

namespace {

// The library's own writer sets the type from the file name (NIfTI-1 for ".nii") and writes
// no usable NIfTI-2 header, so a NIfTI-2 run is put together from the header the library
// forms: the header, the four bytes that say there is no extension, the data.
std::string write_nifti2(const std::string& path, nifti_image& nim) {
    nifti_2_header h;
    nim.nifti_type = NIFTI_FTYPE_NIFTI2_1;
    if (nifti_convert_nim2n2hdr(&nim, &h) != 0) throw std::runtime_error("no NIfTI-2 header for " + path);
    std::memcpy(h.magic, "n+2\0\r\n\032\n", 8);
    // The data begin right after the header and the four zero bytes that mark no extension.
    h.vox_offset = sizeof h + 4;
    const char no_extension[4] = {0, 0, 0, 0};
    // The .gz suffix makes znzopen write gzip-compressed output.
    const bool gz = path.ends_with(".gz");
    znzFile f = znzopen(path.c_str(), "wb", gz);
    if (znz_isnull(f)) throw std::runtime_error("cannot create " + path);
    // The data size is the voxel count times the bytes per voxel.
    const std::size_t data = nim.nvox * static_cast<std::size_t>(nim.nbyper);
    // The && chain stops at the first failed write. The file is closed before any exception is
    // thrown.
    const bool ok = znzwrite(&h, sizeof h, 1, f) == 1 && znzwrite(no_extension, 4, 1, f) == 1 &&
                    znzwrite(nim.data, data, 1, f) == 1;
    znzclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace

std::string write_run(const std::string& path, const RunShape& s, double (*value)(int, std::int64_t)) {
    auto nim = make_run(s, value);
    if (s.version == 2) return write_nifti2(path, *nim);
    // The file names come from path, and its extension decides between .nii and .nii.gz.
    if (nifti_set_filenames(nim.get(), path.c_str(), 0, 1) != 0)
        throw std::runtime_error("nifti_set_filenames failed for " + path);
    nifti_image_write(nim.get());
    return path;
}

}  // namespace niistack_test
