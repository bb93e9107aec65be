/*
 * Builds the NIfTI-1 header as raw bytes and writes it at offset 0 of the output. Each field is
 * copied into a zeroed 352-byte array at its fixed offset, in host byte order.
 */
#include "niihdr.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace fmri::nifticonv {

namespace {

template <class T>
void put(NiiHeader& h, std::size_t offset, T value) {
    // memcpy stores a value at any offset without alignment or aliasing concerns.
    std::memcpy(h.data() + offset, &value, sizeof value);
}

void put16(NiiHeader& h, std::size_t offset, int value) {
    // A value outside the int16 range would wrap, which is why sizes must lie within 1..32767.
    put(h, offset, static_cast<std::int16_t>(value));
}

}  // namespace

NiiHeader niihdr_bytes(const NiiFields& f) {
    NiiHeader h{};
    put(h, 0, static_cast<std::int32_t>(nii_header_size));  // sizeof_hdr
    // dim[0] = 4 counts the dimensions in use: x, y, slices and frames.
    const int dim[5] = {4, f.npix, f.npix, f.nslc, f.nfr2do};
    for (int i = 0; i < 5; ++i) put16(h, 40 + 2 * i, dim[i]);
    put16(h, 70, 4);   // datatype: signed 16-bit
    put16(h, 72, 16);  // bitpix
    put16(h, 74, 0);   // slice_start
    const float pixdim[5] = {f.qfac, f.pixsize, f.pixsize, f.slspace,
                             static_cast<float>(static_cast<double>(f.tr) / 1000.0)};
    for (int i = 0; i < 5; ++i) put(h, 76 + 4 * i, pixdim[i]);
    put(h, 108, static_cast<float>(nii_data_offset));  // vox_offset
    put(h, 112, 1.0f);                                 // scl_slope
    put(h, 116, 0.0f);                                 // scl_inter
    put16(h, 120, f.nslc - 1);                         // slice_end
    h[122] = 1;                                        // slice_code: sequential increasing
    h[123] = 10;                                       // xyzt_units: mm and s
    put(h, 124, f.cal_max);
    put(h, 128, 0.0f);  // cal_min

    // descrip is cut to its 80-byte field, keeping the terminating NUL.
    const std::string descrip = "created by " + f.progname + " from " + f.imgfile + "\n";
    // At most 79 bytes are copied, so byte 227 stays 0; a longer description keeps only its first
    // 79 characters.
    std::memcpy(h.data() + 148, descrip.data(), std::min<std::size_t>(descrip.size(), 79));

    put16(h, 252, 1);  // qform_code: scanner anatomical
    // quat[0], a, is not stored; NIfTI readers recompute it from b, c and d.
    for (int i = 0; i < 3; ++i) put(h, 256 + 4 * i, f.quat[i + 1]);
    for (int i = 0; i < 3; ++i) put(h, 268 + 4 * i, f.qoff[i]);
    std::memcpy(h.data() + 344, "n+1", 4);  // magic, NUL included
    return h;
}

bool writeniihdr(const fmri::FileHandle& fp, const NiiFields& f) {
    const NiiHeader h = niihdr_bytes(f);
    errno = 0;
    return fp.write_at(h.data(), h.size(), 0) == h.size();
}

}  // namespace fmri::nifticonv
