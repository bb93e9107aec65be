// Headers formed from fields alone (the simulator's): read back by niistack's own reader and
// checks, and by the library's conversion to an image, in both versions. A file that ends
// among an extension's first bytes, which the header's first read already holds. And the
// byte stream over the block writer's members, inflated ahead, against any other gzip.
#include "gzip_block.h"
#include "niftiio.h"
#include "run.h"
#include "support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fmri::niistack::NewHeader;

// This is a NewHeader with 15 x 16 voxels, 7 slices and nframes frames; its dim starts at the x
// size, with no count in dim[0]. TR 1250 in milliseconds is expected to read back as 1.25 seconds.
NewHeader scanner_run(int version, std::int64_t nframes) {
    NewHeader h;
    h.version = version;
    h.dim[0] = 15;
    h.dim[1] = 16;
    h.dim[2] = 7;
    h.dim[3] = nframes;
    h.voxel[0] = 3;
    h.voxel[1] = 3.5;
    h.voxel[2] = 4;
    h.TR = 1250;
    h.time_units = NIFTI_UNITS_MSEC;
    h.qform_code = h.sform_code = NIFTI_XFORM_SCANNER_ANAT;
    h.qoffset[0] = -21;
    h.qoffset[1] = -26.25;
    h.qoffset[2] = -12;
    h.descrip = "made here";
    return h;
}

TEST(NewHeader, ReadBackInEitherVersion) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const NewHeader want = scanner_run(version, 40);
        // new_header returns the header and its four extension bytes: 348 + 4 = 352 for NIfTI-1
        // and 540 + 4 = 544 for NIfTI-2.
        const std::vector<unsigned char> bytes = fmri::niistack::new_header(want);
        const std::size_t header_end = version == 2 ? 544 : 352;
        ASSERT_EQ(bytes.size(), header_end);
        // All four trailing bytes are zero, which flags no extension.
        EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 4, bytes.end()), std::vector<unsigned char>(4, 0));

        std::string error;
        const fmri::niistack::Header h = fmri::niistack::parse_header(bytes.data(), bytes.size(), error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(h.version, version);
        EXPECT_FALSE(h.has_extensions);
        // vox_offset equals the header's end, so voxel data would follow directly.
        EXPECT_EQ(h.vox_offset, static_cast<double>(header_end));
        fmri::niistack::Geometry g;
        ASSERT_EQ(fmri::niistack::check_header(h, g), "");
        EXPECT_EQ(g.nx, 15);
        EXPECT_EQ(g.ny, 16);
        EXPECT_EQ(g.nslc, 7);
        EXPECT_EQ(g.nframes, 40);
        EXPECT_EQ(g.bytes_per_voxel, 2);
        const fmri::niistack::HeaderTr tr = fmri::niistack::header_tr(h);
        EXPECT_EQ(tr.error, "");
        EXPECT_EQ(tr.seconds, 1.25);

        const fmri::niistack::NiftiImage nim = fmri::niistack::header_image(h, "new");
        EXPECT_EQ(nim->datatype, DT_INT16);
        EXPECT_EQ(nim->dy, 3.5);
        EXPECT_EQ(nim->xyz_units, NIFTI_UNITS_MM);
        EXPECT_EQ(nim->time_units, NIFTI_UNITS_MSEC);
        EXPECT_STREQ(nim->descrip, "made here");
        EXPECT_EQ(nim->qform_code, NIFTI_XFORM_SCANNER_ANAT);
        EXPECT_EQ(nim->sform_code, NIFTI_XFORM_SCANNER_ANAT);
        // Identity rotation: the matrix is the voxel sizes and the offset, in both forms.
        for (const auto& m : {nim->qto_xyz, nim->sto_xyz}) {
            EXPECT_EQ(m.m[0][0], 3);
            EXPECT_EQ(m.m[1][1], 3.5);
            EXPECT_EQ(m.m[2][2], 4);
            EXPECT_EQ(m.m[0][3], -21);
            EXPECT_EQ(m.m[1][3], -26.25);
            EXPECT_EQ(m.m[2][3], -12);
            EXPECT_EQ(m.m[0][1], 0);
        }
    }
}

// NIfTI-1 stores dimensions in 16 bits, so 32768 frames cannot be held, while NIfTI-2's 64-bit
// dimensions can. An empty result means the header was refused.
TEST(NewHeader, RefusedWhatNoHeaderCanHold) {
    struct Case {
        const char* name;
        NewHeader want;
        bool formed;
    };
    NewHeader complex = scanner_run(1, 40);
    complex.datatype = DT_COMPLEX64;
    NewHeader empty_axis = scanner_run(2, 40);
    empty_axis.dim[2] = 0;
    const Case cases[] = {
        {"NIfTI-1 ends at 32767 frames", scanner_run(1, 32768), false},
        {"NIfTI-2 holds more", scanner_run(2, 32768), true},
        {"a datatype a stack cannot be made of", complex, false},
        {"no slices", empty_axis, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!fmri::niistack::new_header(c.want).empty(), c.formed);
    }
}

std::string gzip(const std::vector<unsigned char>& bytes) {
    z_stream z{};
    // Window bits 15 + 16 ask zlib for a gzip wrapper rather than zlib's own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer is deflateBound plus slack, so the single Z_FINISH call completes the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out is the compressed length actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Extensions, FileEndingInsideTheFirstExtensionHeader) {
    // A NIfTI-1 header saying an extension follows and the data start at 368, then only 3
    // of the extension's 8 bytes: fewer than the 544 the first read asks for.
    std::vector<unsigned char> bytes = fmri::niistack::new_header(scanner_run(1, 40));
    ASSERT_EQ(bytes.size(), 352u);
    // Byte 348 is the first of the four extension bytes; a nonzero value says an extension
    // follows.
    bytes[348] = 1;
    const float vox_offset = 368;
    // NIfTI-1 keeps vox_offset as a float, so it is written as a float at its field offset.
    std::memcpy(bytes.data() + offsetof(nifti_1_header, vox_offset), &vox_offset, sizeof vox_offset);
    // Only three bytes of the eight-byte extension header follow, giving 355 bytes in all.
    bytes.insert(bytes.end(), {32, 0, 0});

    // Compressed, as a plain file's size is checked against the data before any extension.
    testing_support::TempDir dir;
    const std::string path = dir / "run.nii.gz";
    testing_support::write_file(path, gzip(bytes));
    try {
        fmri::niistack::open_nifti(fmri::system_files(), path);
        ADD_FAILURE() << "opened";
    } catch (const fmri::RunExit& e) {
        ASSERT_EQ(e.lines.size(), 1u);
        // Exactly one line is reported, naming the program, the path and the cause.
        EXPECT_EQ(e.lines[0].text, "niistack: " + path + ": the file ends inside an extension (truncated)\n");
    }
}

// The sink lambda appends each compressed piece to out, and its true return tells the writer that
// the output was taken.
std::string in_blocks(const std::string& data, std::size_t block_bytes) {
    std::string out;
    fmri::GzipBlockSettings settings;
    settings.block_bytes = block_bytes;
    fmri::GzipBlockWriter w(
        [&out](const void* p, std::size_t n) {
            out.append(static_cast<const char*>(p), n);
            return true;
        },
        settings);
    EXPECT_TRUE(w.write(data.data(), data.size()) && w.finish());
    return out;
}

// Everything a stream hands out, read in pieces that straddle the members' ends.
std::string read_all(fmri::niistack::ByteStream& in) {
    std::string got;
    // 777 does not divide 4096, so successive reads end at varying points within and across
    // members.
    char buf[777];
    while (const std::size_t n = in.read(buf, sizeof buf)) got.append(buf, n);
    // finish runs after read returns 0; a refusal may surface from either call, and both are
    // inside the try.
    in.finish();
    return got;
}

TEST(ByteStream, BlockMembersInflatedAheadOrStreamed) {
    std::string data(300000, '\0');
    // The shifted products vary the bytes, so every 4096-byte block holds data that does not
    // compress to nothing.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> (i % 13));
    const std::string blocks = in_blocks(data, 4096);
    std::string damaged = blocks;
    // One bit is flipped 40 bytes into the 21st member. The member index is still found, so the
    // file still counts as block members and the damage shows only on inflating.
    damaged[fmri::gzip_block_index(reinterpret_cast<const unsigned char*>(blocks.data()), blocks.size())[20].offset +
            40] ^= 0x10;
    struct Case {
        const char* name;
        std::string file;
        bool in_blocks;
        const char* refusal;  // empty: reads back `data`
    } cases[] = {
        {"the block writer's members", blocks, true, ""},
        {"one member from another writer", gzip(std::vector<unsigned char>(data.begin(), data.end())), false, ""},
        {"a member damaged", damaged, true, "the compressed stream is damaged"},
        {"bytes after the last member: streamed, and refused there", blocks + "x", false, "truncated"},
        {"the last member cut short: streamed, and refused there", blocks.substr(0, blocks.size() - 3), false,
         "truncated"},
    };
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "run.nii.gz";
        testing_support::write_file(path, c.file);
        fmri::niistack::ByteStream in(fmri::system_files(), path);
        // A stray byte after the last member, or a last member cut short, leaves the file read as
        // a plain stream, so in_blocks() is false for those cases.
        EXPECT_EQ(in.in_blocks(), c.in_blocks);
        if (std::string(c.refusal).empty()) {
            EXPECT_EQ(read_all(in), data);
            // position() counts the uncompressed bytes handed out, which must equal all of data.
            EXPECT_EQ(in.position(), static_cast<std::int64_t>(data.size()));
            continue;
        }
        try {
            read_all(in);
            ADD_FAILURE() << "read through";
        } catch (const fmri::RunExit& e) {
            ASSERT_EQ(e.lines.size(), 1u);
            // The refusal text must contain the case's expected words.
            EXPECT_NE(e.lines[0].text.find(c.refusal), std::string::npos) << e.lines[0].text;
        }
    }
}

}  // namespace
