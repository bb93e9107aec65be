// Reading single-file NIfTI-1 and NIfTI-2 runs: the exact file named, plain or gzip, its
// header (either byte order) and extensions read here and every field checked before any
// data is read; then the samples streamed in bounded pieces. The NIfTI C library is used
// only for what it does in memory (byte swapping, header to image conversion), which
// prints nothing; none of its readers, which look names up themselves, are used.
#pragma once

#include "fsys.h"

#include <nifti2_io.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

namespace fmri::niistack {

struct NiftiFree {
    void operator()(nifti_image* p) const { nifti_image_free(p); }
};
using NiftiImage = std::unique_ptr<nifti_image, NiftiFree>;

// True for names ending in .nii or .nii.gz, the single-file forms read and written here.
bool is_nifti_name(const std::string& path);

// Opens `path` for reading, refusing (ending the run) anything but a regular file; a FIFO
// put in its place after the name was checked is refused too rather than waited on.
FileHandle open_regular(FileSystem& fs, const std::string& path);

// The bytes of a file in order: as stored, or inflated once from a gzip stream of one or
// more members, each checked against its CRC and length. Damage ends the run. A stream
// written by the suite's block writer (every member carrying its size) is inflated a member
// per core at a time, ahead of the reader; any other is inflated as it comes.
class ByteStream {
public:
    ByteStream(FileSystem& fs, const std::string& path);
    ~ByteStream();
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // Up to n bytes; fewer only at the end of the data.
    std::size_t read(void* buf, std::size_t n);
    // Passes n bytes; false when the data ends first.
    bool skip(std::int64_t n);
    // Ends the run if any byte follows the data read so far (the image): refused as soon
    // as one is seen, so that a small file cannot make the run inflate a vast tail. When
    // none does, the last member's checks have been made.
    void finish();
    bool compressed() const { return gz_; }
    std::int64_t file_size() const { return file_size_; }
    std::int64_t position() const { return pos_; }

    bool in_blocks() const { return blocks_ != nullptr; }

    struct Blocks;

private:
    bool refill();
    // Inflates with zlib from `offset` of the file on, member after member.
    void start_streaming(std::int64_t offset);
    std::size_t read_streaming(unsigned char* buf, std::size_t n);
    std::string path_;
    FileHandle file_;
    std::int64_t file_size_ = 0;
    std::int64_t file_pos_ = 0;  // bytes of the file consumed
    std::int64_t pos_ = 0;       // bytes of data handed out
    bool gz_ = false;
    bool stream_end_ = false;    // the last member ended and no bytes follow it
    z_stream z_{};
    bool z_ready_ = false;
    // Compressed input; left uninitialised, as only what a read filled is ever looked at.
    std::unique_ptr<unsigned char[]> in_;
    std::unique_ptr<Blocks> blocks_;  // the block writer's members, inflated ahead
    const unsigned char* block_ = nullptr;  // the current member's bytes
    std::size_t block_size_ = 0, block_at_ = 0;
};

// A header as stored, in host byte order, with the fields niistack uses taken out.
struct Header {
    int version = 1;
    bool swapped = false;  // the file is in the other byte order
    nifti_1_header h1{};
    nifti_2_header h2{};
    std::int64_t dim[8] = {};
    double pixdim[8] = {};
    int datatype = 0;
    int bitpix = 0;
    double vox_offset = 0;
    double scl_slope = 0, scl_inter = 0;
    int xyzt_units = 0;
    std::string magic;
    bool has_extensions = false;  // the flag after the header
    std::int64_t data_offset = 0;  // where the samples start, once the extensions are known
};

// The header's fields as they appear in the first bytes of the file: the version and byte
// order from sizeof_hdr (348 or 540, either order). `bytes` holds at least 540 bytes or
// the whole file; an empty error means the header was taken.
Header parse_header(const unsigned char* bytes, std::size_t n, std::string& error);

// A run's shape as a stack: nx by ny voxels in-plane, padded to npix by npix images.
struct Geometry {
    std::int64_t nx = 0, ny = 0, nslc = 0, nframes = 0, npix = 0;
    int bytes_per_voxel = 0;
    std::int64_t image_samples() const { return npix * npix; }
    std::int64_t stack_bytes() const { return nslc * nframes * npix * npix * 2; }
    std::int64_t data_bytes() const { return nx * ny * nslc * nframes * bytes_per_voxel; }
};

// The limits of a stack: images up to 32767 on a side (the correction tools' sample and
// index types), up to 32767 slices and 2^31 - 1 frames, every byte count in 64 bits.
inline constexpr std::int64_t max_side = 32767, max_slices = 32767, max_frames = 2147483647;

// Checks every field split and join rely on: dimensions (4D, at least 9 frames, within the
// limits, no overflow in any size), datatype and bitpix, vox_offset (finite, whole, past
// the header and its extension flag, or 0) and the scale fields. An error names the field.
std::string check_header(const Header& h, Geometry& g);

// The data types a stack can be made of, and their bytes per voxel (0 for any other).
int voxel_bytes(int datatype);

// The scale the header asks for: slope 0 or NaN means none (slope 1, intercept 0).
struct HeaderScale {
    bool applies = false;
    double slope = 1, inter = 0;
};
HeaderScale header_scale(const Header& h);

// The repetition time the header gives, in seconds, from pixdim[4] in its time unit.
// `error` is set when there is none usable; `note` when the unit is unset and seconds
// were assumed. The range check is the caller's (check_tr).
struct HeaderTr {
    double seconds = 0;
    std::string note;
    std::string error;
};
HeaderTr header_tr(const Header& h);

// TRs outside 0.01 to 3600 s are no fMRI run's; "" when `tr` lies within.
std::string check_tr(double tr);

// An opened run: its stream positioned at the first sample, header and geometry checked.
struct NiftiRun {
    std::unique_ptr<ByteStream> stream;
    Header header;
    Geometry geometry;
};

// Opens and checks `path`; every failure ends the run with a message naming the file.
NiftiRun open_nifti(FileSystem& fs, const std::string& path);

// The library's image for a checked header (for join's output header).
NiftiImage header_image(const Header& h, const std::string& path);

// Calls `each` with runs of whole rows (nx voxels) in host byte order, `first_row` the
// index of the first (row j is y = j % ny of plane j / ny, plane p slice p % nslc of frame
// p / nslc), at most about `budget` bytes each; then reads the stream to its end. A stream
// that ends early ends the run.
using RowSink = std::function<void(const unsigned char* rows, std::int64_t first_row, std::int64_t nrows)>;
void read_rows(NiftiRun& run, const std::string& path, std::size_t budget, const RowSink& each);

// The header bytes of join's output, the four extension-flag bytes included: every field of
// the template with int16 data, the given scale and no extensions, in the template's
// NIfTI version and this machine's byte order.
std::vector<unsigned char> output_header(const Header& tmpl, const nifti_image& nim, double slope,
                                         double inter);

// A header made from nothing but these fields (the simulator's runs): a single file with
// no extensions, its data right after the header. The quaternion is the qform's rotation
// (b, c, d); the sform, when its code is set, is the qform's matrix.
struct NewHeader {
    int version = 1;
    std::int64_t dim[4] = {1, 1, 1, 1};  // x, y, slices, frames
    int datatype = DT_INT16;
    double voxel[3] = {1, 1, 1};
    double TR = 0;
    int xyz_units = NIFTI_UNITS_MM;
    int time_units = NIFTI_UNITS_SEC;
    int qform_code = 0, sform_code = 0;
    double quatern[3] = {0, 0, 0};
    double qoffset[3] = {0, 0, 0};
    double qfac = 1;
    double slope = 1, inter = 0;
    std::string descrip;
};

// Its bytes, the four extension-flag bytes included, in this machine's byte order; empty
// when the library cannot form it (a datatype it does not know, a dimension NIfTI-1
// cannot hold).
std::vector<unsigned char> new_header(const NewHeader& want);

}  // namespace fmri::niistack
