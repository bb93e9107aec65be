#include "niftiio.h"

#include "run.h"

#include "gzip_block.h"
#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <byteswap.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace fmri::niistack {

namespace {

long long ll(std::int64_t v) { return static_cast<long long>(v); }

constexpr std::size_t input_bytes = 256 * 1024;

}  // namespace

bool is_nifti_name(const std::string& path) {
    return path.ends_with(".nii") || path.ends_with(".nii.gz");
}

// ---- The block writer's members ----

namespace {

// A member of the block layout: the fixed gzip header with only FEXTRA set, one 'F' 'B'
// subfield of four bytes holding the member's whole size (common/gzip_block.h).
constexpr std::size_t block_header_bytes = 20, block_trailer_bytes = 8;

std::uint32_t le32(const unsigned char* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The members held in memory at once (compressed and inflated, all slots together) stay
// within this, whatever the cores; a member larger than a quarter of it is no member of
// our writer's (1 MiB blocks) and the stream is inflated as it comes.
constexpr std::size_t block_memory = 48u << 20;

// Our writer's 1 MiB members make a thousand for a 1 GB run; a stream of far more, tiny
// members would cost more to index (and to hold the index of) than to inflate as it comes.
constexpr std::size_t most_members = 1u << 18;

// A stream whose first members hold less than this each, on average, is not indexed.
constexpr std::size_t small_member = 64 << 10, small_members_checked = 1024;

// The members of a stream in the block layout, found from the sizes their headers carry,
// with `largest` the most bytes one slot needs; empty when any member is not in the layout
// or the members do not end exactly at the file's end.
std::vector<GzipBlock> block_index(const FileHandle& file, std::int64_t file_size, std::size_t& largest) {
    std::vector<GzipBlock> blocks;
    largest = 0;
    std::int64_t at = 0;
    std::size_t held = 0;
    while (at < file_size) {
        if (blocks.size() == most_members) return {};
        unsigned char h[block_header_bytes];
        if (file_size - at < static_cast<std::int64_t>(block_header_bytes + block_trailer_bytes) ||
            file.read_at(h, sizeof h, at) != sizeof h || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || h[3] != 4 ||
            h[10] != 8 || h[11] != 0 || h[12] != gzip_block_id1 || h[13] != gzip_block_id2 || h[14] != 4 ||
            h[15] != 0)
            return {};
        GzipBlock b;
        b.offset = static_cast<std::size_t>(at);
        b.size = le32(h + 16);
        unsigned char t[block_trailer_bytes];
        if (b.size < block_header_bytes + block_trailer_bytes || static_cast<std::int64_t>(b.size) > file_size - at ||
            file.read_at(t, sizeof t, at + static_cast<std::int64_t>(b.size) - 8) != sizeof t)
            return {};
        b.crc = le32(t);
        b.uncompressed = le32(t + 4);
        const std::size_t slot = b.size + b.uncompressed;
        if (slot > block_memory / 4) return {};
        largest = std::max(largest, slot);
        blocks.push_back(b);
        held += b.uncompressed;
        at += static_cast<std::int64_t>(b.size);
        // Members far smaller than our writer's are inflated as they come: indexing them
        // (two reads each) and handing each to a thread would cost more than inflating.
        if (blocks.size() >= small_members_checked && held < blocks.size() * small_member) return {};
    }
    return blocks;
}

}  // namespace

// The calling thread reads every compressed member (the file and its messages stay on it)
// and queues it; workers, one per core, inflate the queued members into their slots. A
// member is queued once the member that last used its slot has been read through, so
// memory stays at the slots' whatever the run's size.
struct ByteStream::Blocks {
    struct Slot {
        std::vector<unsigned char> member, out;
        bool done = false, ok = false;
    };

    const FileHandle& file;
    const std::string& path;
    std::vector<GzipBlock> index;
    std::vector<Slot> slots;
    std::size_t next_queued = 0;  // members read and queued
    std::size_t next_taken = 0;   // members handed to the reader
    bool holding = false;         // the reader holds member next_taken - 1

    std::mutex m;
    std::condition_variable work, done;
    std::deque<std::size_t> queue;  // members to inflate, each into slot member % slots
    bool stop = false;
    std::vector<std::thread> workers;
    GzipBlockInflater own_inflater;  // the reader's, without workers

    Blocks(const FileHandle& f, const std::string& p, std::vector<GzipBlock> members, std::size_t largest)
        : file(f), path(p), index(std::move(members)) {
        const unsigned cores = available_cores();
        const std::size_t fit = std::max<std::size_t>(2, block_memory / std::max<std::size_t>(largest, 1));
        slots.resize(std::min<std::size_t>({2 * std::size_t{cores}, fit, index.size()}));
        const std::size_t nworkers = cores > 1 ? std::min<std::size_t>(cores, slots.size()) : 0;
        try {
            for (std::size_t i = 0; i < nworkers; ++i) workers.emplace_back([this] { worker(); });
        } catch (const std::system_error&) {
            // Without threads the reader inflates each member itself.
        }
    }

    ~Blocks() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        work.notify_all();
        for (auto& t : workers) t.join();
    }

    static void inflate(Slot& s, const GzipBlock& b, GzipBlockInflater& inflater) {
        GzipBlock own = b;
        own.offset = 0;
        s.ok = inflater.inflate(s.member.data(), own, s.out);
    }

    void worker() {
        GzipBlockInflater inflater;
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            work.wait(lock, [this] { return stop || !queue.empty(); });
            if (stop) return;
            const std::size_t member = queue.front();
            queue.pop_front();
            Slot& s = slots[member % slots.size()];
            lock.unlock();
            inflate(s, index[member], inflater);
            lock.lock();
            s.done = true;
            done.notify_all();
        }
    }

    // Reads members into free slots and queues them.
    void fill() {
        while (next_queued < index.size() && next_queued < next_taken + slots.size() - (holding ? 1 : 0)) {
            const GzipBlock& b = index[next_queued];
            Slot& s = slots[next_queued % slots.size()];
            s.member.resize(b.size);
            errno = 0;
            if (file.read_at(s.member.data(), b.size, static_cast<std::int64_t>(b.offset)) != b.size)
                fmri::fatal("niistack: cannot read %s: %s\n", path.c_str(),
                            errno ? std::strerror(errno) : "it became shorter while it was read");
            if (workers.empty()) {
                inflate(s, b, own_inflater);
                s.done = true;
            } else {
                std::lock_guard<std::mutex> lock(m);
                s.done = false;
                queue.push_back(next_queued);
                work.notify_one();
            }
            ++next_queued;
        }
    }

    // The next member's bytes, or nullptr after the last; what the previous call returned
    // is given up. A member that does not inflate whole as its header states (damaged, or
    // laid out otherwise than the sizes say) gives nullptr too, with `restart_at` its
    // offset: from there on the stream is read as any gzip reader reads it.
    const std::vector<unsigned char>* next(std::int64_t& restart_at) {
        restart_at = -1;
        holding = false;
        if (next_taken == index.size()) return nullptr;
        fill();
        Slot& s = slots[next_taken % slots.size()];
        if (!workers.empty()) {
            std::unique_lock<std::mutex> lock(m);
            done.wait(lock, [&s] { return s.done; });
        }
        if (!s.ok) {
            restart_at = static_cast<std::int64_t>(index[next_taken].offset);
            return nullptr;
        }
        ++next_taken;
        holding = true;
        return &s.out;
    }
};

// ---- The byte stream ----

FileHandle open_regular(FileSystem& fs, const std::string& path) {
    const char* p = path.c_str();
    const std::string kind = fmri::non_regular_kind(fs, path);
    if (!kind.empty()) fmri::fatal("niistack: %s: it is %s, not a regular file\n", p, kind.c_str());
    // Without O_NONBLOCK opening a FIFO waits for a writer that may never come.
    const int fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) fmri::fatal("niistack: cannot open %s: %s\n", p, std::strerror(errno));
    FileHandle f(fs, fd);
    struct stat st;
    if (fs.fstat(fd, st) != 0) fmri::fatal("niistack: cannot open %s: %s\n", p, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fmri::fatal("niistack: %s: not a regular file\n", p);
    return f;
}

ByteStream::ByteStream(FileSystem& fs, const std::string& path) : path_(path) {
    file_ = open_regular(fs, path);
    struct stat st;
    if (fs.fstat(file_.fd(), st) != 0)
        fmri::fatal("niistack: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    file_size_ = st.st_size;
    unsigned char magic[2] = {0, 0};
    file_.read_at(magic, 2, 0);
    gz_ = magic[0] == 0x1f && magic[1] == 0x8b;
    if (gz_) {
        std::size_t largest = 0;
        std::vector<GzipBlock> members = block_index(file_, file_size_, largest);
        if (!members.empty()) {
            blocks_ = std::make_unique<Blocks>(file_, path_, std::move(members), largest);
            return;
        }
        start_streaming(0);
    }
}

ByteStream::~ByteStream() {
    if (z_ready_) inflateEnd(&z_);
}

void ByteStream::start_streaming(std::int64_t offset) {
    blocks_.reset();
    block_ = nullptr;
    block_size_ = block_at_ = 0;
    file_pos_ = offset;
    in_ = std::make_unique_for_overwrite<unsigned char[]>(input_bytes);
    z_.next_in = in_.get();
    z_.avail_in = 0;
    // 16 + 15: a gzip wrapper, the largest window.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) fmri::fatal("niistack: %s: cannot start inflating\n", path_.c_str());
    z_ready_ = true;
}

bool ByteStream::refill() {
    errno = 0;
    std::size_t got = file_.read_at(in_.get(), input_bytes, file_pos_);
    if (got == 0 && errno) fmri::fatal("niistack: cannot read %s: %s\n", path_.c_str(), std::strerror(errno));
    file_pos_ += static_cast<std::int64_t>(got);
    z_.next_in = in_.get();
    z_.avail_in = static_cast<uInt>(got);
    return got > 0;
}

std::size_t ByteStream::read(void* buf, std::size_t n) {
    auto* out = static_cast<unsigned char*>(buf);
    if (!gz_) {
        errno = 0;
        std::size_t got = file_.read_at(buf, n, pos_);
        if (got < n && errno) fmri::fatal("niistack: cannot read %s: %s\n", path_.c_str(), std::strerror(errno));
        pos_ += static_cast<std::int64_t>(got);
        return got;
    }
    std::size_t got = 0;
    while (blocks_ && got < n && !stream_end_) {
        if (block_at_ == block_size_) {
            std::int64_t restart_at = -1;
            const std::vector<unsigned char>* next = blocks_->next(restart_at);
            if (restart_at >= 0) {
                // The members before it were each whole, so what was handed out is what
                // gzip gives; from here gzip's reading decides, damage included.
                start_streaming(restart_at);
                break;
            }
            if (!next) {
                stream_end_ = true;
                break;
            }
            block_ = next->data();
            block_size_ = next->size();
            block_at_ = 0;
            continue;
        }
        const std::size_t k = std::min(n - got, block_size_ - block_at_);
        std::memcpy(out + got, block_ + block_at_, k);
        block_at_ += k;
        got += k;
    }
    if (!blocks_ && got < n) got += read_streaming(out + got, n - got);
    pos_ += static_cast<std::int64_t>(got);
    return got;
}

std::size_t ByteStream::read_streaming(unsigned char* buf, std::size_t n) {
    z_.next_out = buf;
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0 && !stream_end_) {
        if (z_.avail_in == 0 && !refill())
            fmri::fatal("niistack: %s: the compressed stream is truncated\n", path_.c_str());
        int r = inflate(&z_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            // Another member may follow: a stream written in blocks is one member per block.
            if (z_.avail_in == 0 && !refill()) {
                stream_end_ = true;
            } else if (inflateReset(&z_) != Z_OK) {
                fmri::fatal("niistack: %s: cannot go on inflating\n", path_.c_str());
            }
        } else if (r != Z_OK) {
            fmri::fatal("niistack: %s: the compressed stream is damaged (%s)\n", path_.c_str(),
                        z_.msg ? z_.msg : "a bad block");
        }
    }
    return n - z_.avail_out;
}

bool ByteStream::skip(std::int64_t n) {
    if (n < 0) return false;
    if (!gz_) {
        if (n > file_size_ - pos_) return false;
        pos_ += n;
        return true;
    }
    std::vector<unsigned char> scratch(static_cast<std::size_t>(std::min<std::int64_t>(n, 64 * 1024)));
    while (n > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, scratch.size()));
        if (read(scratch.data(), want) != want) return false;
        n -= static_cast<std::int64_t>(want);
    }
    return true;
}

void ByteStream::finish() {
    unsigned char more;
    if (read(&more, 1) == 1)
        fmri::fatal("niistack: %s: the %s goes on past the end of the image (byte %lld): it is damaged or holds "
                    "more than the image\n",
                    path_.c_str(), gz_ ? "uncompressed data" : "file", ll(pos_ - 1));
}

// ---- The header ----

Header parse_header(const unsigned char* bytes, std::size_t n, std::string& error) {
    Header h;
    error.clear();
    std::int32_t size = 0;
    if (n >= 4) std::memcpy(&size, bytes, 4);
    if (size == 348 || size == 540) {
        h.swapped = false;
    } else if (n >= 4 && (bswap_32(static_cast<std::uint32_t>(size)) == 348 ||
                          bswap_32(static_cast<std::uint32_t>(size)) == 540)) {
        h.swapped = true;
        size = static_cast<std::int32_t>(bswap_32(static_cast<std::uint32_t>(size)));
    } else {
        error = "not a NIfTI-1 or NIfTI-2 file";
        return h;
    }
    h.version = size == 348 ? 1 : 2;
    if (n < static_cast<std::size_t>(size)) {
        error = "the header is truncated";
        return h;
    }
    // The fields read from either version's header, which differ only in their widths.
    auto take = [&h](const auto& s) {
        h.magic.assign(s.magic, strnlen(s.magic, sizeof s.magic));
        for (int i = 0; i < 8; ++i) {
            h.dim[i] = s.dim[i];
            h.pixdim[i] = s.pixdim[i];
        }
        h.datatype = s.datatype;
        h.bitpix = s.bitpix;
        h.vox_offset = static_cast<double>(s.vox_offset);
        h.scl_slope = s.scl_slope;
        h.scl_inter = s.scl_inter;
        h.xyzt_units = s.xyzt_units;
    };
    if (h.version == 1) {
        std::memcpy(&h.h1, bytes, sizeof h.h1);
        if (h.swapped) nifti_swap_as_nifti1(&h.h1);
        take(h.h1);
    } else {
        std::memcpy(&h.h2, bytes, sizeof h.h2);
        if (h.swapped) nifti_swap_as_nifti2(&h.h2);
        take(h.h2);
    }
    const std::string v = std::to_string(h.version);
    if (h.magic == "ni" + v) {
        error = "a header of a two-file NIfTI-" + v + " pair; only single files (.nii) are read";
        return h;
    }
    if (h.magic != "n+" + v) error = "not a NIfTI-1 or NIfTI-2 file (no n+" + v + " signature)";
    const std::size_t flag = static_cast<std::size_t>(size);
    h.has_extensions = n >= flag + 4 && bytes[flag] != 0;
    return h;
}

int voxel_bytes(int datatype) {
    switch (datatype) {
        case DT_INT8: case DT_UINT8: return 1;
        case DT_INT16: case DT_UINT16: return 2;
        case DT_INT32: case DT_UINT32: case DT_FLOAT32: return 4;
        case DT_INT64: case DT_UINT64: case DT_FLOAT64: return 8;
        default: return 0;
    }
}

std::string check_header(const Header& h, Geometry& g) {
    const std::int64_t ndim = h.dim[0];
    if (ndim < 1 || ndim > 7) return fmri::format("dim[0] is %lld; a NIfTI image has 1 to 7 dimensions", ll(ndim));
    for (int d = 1; d <= ndim; ++d)
        if (h.dim[d] < 1) return fmri::format("dimension %d has %lld entries", d, ll(h.dim[d]));
    if (ndim <= 3) return fmri::format("a %lldD image; a 4D run (x, y, slices, frames) is needed", ll(ndim));
    for (int d = 5; d <= ndim; ++d)
        if (h.dim[d] > 1)
            return fmri::format("dimension %d has %lld entries; only 4D runs (x, y, slices, frames) can be stacked",
                                d, ll(h.dim[d]));
    g = {};
    g.nx = h.dim[1];
    g.ny = h.dim[2];
    g.nslc = h.dim[3];
    g.nframes = h.dim[4];
    if (g.nframes < 9) return fmri::format("%lld frames; a run needs at least 9", ll(g.nframes));
    if (g.nx > max_side || g.ny > max_side)
        return fmri::format("in-plane size %lld x %lld; stack images end at %lld", ll(g.nx), ll(g.ny), ll(max_side));
    if (g.nslc > max_slices) return fmri::format("%lld slices; a stack holds at most %lld", ll(g.nslc), ll(max_slices));
    if (g.nframes > max_frames)
        return fmri::format("%lld frames; a stack holds at most %lld", ll(g.nframes), ll(max_frames));
    g.npix = std::max(g.nx, g.ny);
    g.bytes_per_voxel = voxel_bytes(h.datatype);
    if (g.bytes_per_voxel == 0)
        return fmri::format("%s data (datatype %d) cannot be made into 16-bit samples",
                            nifti_datatype_string(h.datatype), h.datatype);
    if (h.bitpix != 8 * g.bytes_per_voxel)
        return fmri::format("bitpix %d does not match %s data", h.bitpix, nifti_datatype_string(h.datatype));
    // Every later size is formed from these; one that 64 bits cannot hold is refused.
    std::int64_t p = g.npix * g.npix, bytes;
    if (__builtin_mul_overflow(p, g.nslc, &p) || __builtin_mul_overflow(p, g.nframes, &p) ||
        __builtin_mul_overflow(p, std::int64_t{8}, &bytes))
        return fmri::format("%lld slices of %lld frames of %lld x %lld are more than a stack can hold", ll(g.nslc),
                            ll(g.nframes), ll(g.nx), ll(g.ny));
    const double header_end = h.version == 2 ? 540 + 4 : 348 + 4;
    if (!std::isfinite(h.vox_offset) || h.vox_offset < 0 || h.vox_offset != std::floor(h.vox_offset) ||
        h.vox_offset > 4.6e18)
        return fmri::format("vox_offset %g is not a byte offset", h.vox_offset);
    if (h.vox_offset != 0 && h.vox_offset < header_end)
        return fmri::format("vox_offset %g lies inside the header (which ends at byte %g)", h.vox_offset, header_end);
    if (std::isinf(h.scl_slope)) return fmri::format("scl_slope %g is not finite", h.scl_slope);
    if (header_scale(h).applies && !std::isfinite(h.scl_inter))
        return fmri::format("scl_inter %g is not finite", h.scl_inter);
    return "";
}

HeaderScale header_scale(const Header& h) {
    HeaderScale s;
    if (std::isfinite(h.scl_slope) && h.scl_slope != 0) {
        s.applies = true;
        s.slope = h.scl_slope;
        s.inter = h.scl_inter;
    }
    return s;
}

HeaderTr header_tr(const Header& h) {
    HeaderTr tr;
    const double v = h.pixdim[4];
    const int units = XYZT_TO_TIME(h.xyzt_units);
    switch (units) {
        case NIFTI_UNITS_SEC: tr.seconds = v; break;
        case NIFTI_UNITS_MSEC: tr.seconds = v / 1000.0; break;
        case NIFTI_UNITS_USEC: tr.seconds = v / 1000000.0; break;
        case NIFTI_UNITS_UNKNOWN:
            tr.seconds = v;
            tr.note = "the header sets no time unit: its TR is taken as seconds";
            break;
        default:
            tr.error = std::string("the header's fourth dimension is in ") + nifti_units_string(units) + ", not a time";
            return tr;
    }
    if (!(std::isfinite(tr.seconds) && tr.seconds > 0)) tr.error = "the header gives no positive TR (pixdim[4])";
    return tr;
}

std::string check_tr(double tr) {
    if (tr >= 0.01 && tr <= 3600) return "";
    return fmri::format("TR %g s lies outside 0.01 to 3600 s", tr);
}

// ---- Opening a run ----

NiftiRun open_nifti(FileSystem& fs, const std::string& path) {
    const char* p = path.c_str();
    if (!is_nifti_name(path)) fmri::fatal("niistack: %s: the name must end in .nii or .nii.gz\n", p);
    nifti_set_debug_level(0);
    NiftiRun run;
    run.stream = std::make_unique<ByteStream>(fs, path);
    ByteStream& in = *run.stream;
    unsigned char first[544];
    std::size_t got = in.read(first, sizeof first);
    std::string error;
    run.header = parse_header(first, got, error);
    if (!error.empty()) fmri::fatal("niistack: %s: %s\n", p, error.c_str());
    const Header& h = run.header;
    const std::int64_t header_end = h.version == 2 ? 544 : 352;
    if (static_cast<std::int64_t>(got) < header_end)
        fmri::fatal("niistack: %s: the file ends inside the header (truncated)\n", p);
    error = check_header(h, run.geometry);
    if (!error.empty()) fmri::fatal("niistack: %s: %s\n", p, error.c_str());
    const Geometry& g = run.geometry;

    if (h.has_extensions && h.vox_offset == 0)
        fmri::fatal("niistack: %s: extensions with vox_offset 0: where the data start is unknown\n", p);
    run.header.data_offset = h.vox_offset == 0 ? header_end : static_cast<std::int64_t>(h.vox_offset);
    const std::int64_t data_offset = run.header.data_offset;
    if (!in.compressed() && (data_offset > in.file_size() || g.data_bytes() > in.file_size() - data_offset))
        fmri::fatal("niistack: %s: truncated: %lld bytes of data from byte %lld are needed, the file has %lld "
                    "bytes\n",
                    p, ll(g.data_bytes()), ll(data_offset), ll(in.file_size()));

    // Already read: the header and the first bytes after it.
    std::int64_t at = static_cast<std::int64_t>(got);
    std::int64_t next_ext = header_end;
    if (h.has_extensions) {
        while (next_ext + 8 <= data_offset) {
            unsigned char eh[8];
            std::size_t have = 0;
            if (next_ext < at) {
                // Some or all of the extension's first 8 bytes were read with the header.
                have = static_cast<std::size_t>(std::min<std::int64_t>(8, at - next_ext));
                std::memcpy(eh, first + next_ext, have);
            } else {
                if (!in.skip(next_ext - at)) break;
                at = next_ext;
            }
            if (have < 8) {
                const std::size_t more = in.read(eh + have, 8 - have);
                have += more;
                at += static_cast<std::int64_t>(more);
            }
            if (have < 8) fmri::fatal("niistack: %s: the file ends inside an extension (truncated)\n", p);
            std::int32_t esize;
            std::memcpy(&esize, eh, 4);
            if (h.swapped) esize = static_cast<std::int32_t>(bswap_32(static_cast<std::uint32_t>(esize)));
            if (esize < 16 || esize % 16 != 0)
                fmri::fatal("niistack: %s: an extension at byte %lld has size %d, not a multiple of 16\n", p,
                            ll(next_ext), esize);
            if (next_ext + esize > data_offset)
                fmri::fatal("niistack: %s: an extension at byte %lld runs past vox_offset %lld\n", p, ll(next_ext),
                            ll(data_offset));
            next_ext += esize;
        }
    }
    if (at > data_offset) {
        // The data start among the bytes already read: hand those back by reading anew.
        run.stream = std::make_unique<ByteStream>(fs, path);
        at = 0;
    }
    if (!run.stream->skip(data_offset - at))
        fmri::fatal("niistack: %s: the file ends before vox_offset %lld (truncated)\n", p, ll(data_offset));
    return run;
}

NiftiImage header_image(const Header& h, const std::string& path) {
    NiftiImage nim(h.version == 2 ? nifti_convert_n2hdr2nim(h.h2, path.c_str())
                                  : nifti_convert_n1hdr2nim(h.h1, path.c_str()));
    if (!nim) fmri::fatal("niistack: %s: the NIfTI header cannot be used\n", path.c_str());
    nim->nifti_type = h.version == 2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    return nim;
}

void read_rows(NiftiRun& run, const std::string& path, std::size_t budget, const RowSink& each) {
    const Geometry& g = run.geometry;
    const std::size_t row_bytes = static_cast<std::size_t>(g.nx) * g.bytes_per_voxel;
    const std::int64_t total = g.ny * g.nslc * g.nframes;
    const std::int64_t per_piece = std::max<std::int64_t>(1, static_cast<std::int64_t>(budget / row_bytes));
    std::vector<unsigned char> buf(static_cast<std::size_t>(std::min(per_piece, total)) * row_bytes);
    for (std::int64_t first = 0; first < total; first += per_piece) {
        const std::int64_t n = std::min(per_piece, total - first);
        const std::size_t want = static_cast<std::size_t>(n) * row_bytes;
        if (run.stream->read(buf.data(), want) != want)
            fmri::fatal("niistack: %s: the image data is truncated (it ends within frame %lld)\n", path.c_str(),
                        ll((first + n - 1) / (g.ny * g.nslc)));
        if (run.header.swapped) {
            const std::int64_t count = n * g.nx;
            if (g.bytes_per_voxel == 2) nifti_swap_2bytes(count, buf.data());
            else if (g.bytes_per_voxel == 4) nifti_swap_4bytes(count, buf.data());
            else if (g.bytes_per_voxel == 8) nifti_swap_8bytes(count, buf.data());
        }
        each(buf.data(), first, n);
    }
    run.stream->finish();
}

// ---- join's header ----

namespace {

// The quaternion, its offset and qfac, and the sform rows carry no meaning while their code
// is 0, so the library neither reads nor writes them; they are kept as the template has them.
template <class H>
void keep_unused_orientation(H& h, const H& t) {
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

// The library's conversion, with what it leaves out or wrong for a single file: the
// NIfTI-2 signature's last four bytes (zero from the conversion, which readers, the
// library's own among them, take for a damaged header) and vox_offset, right after the
// extension flag. An empty header (sizeof_hdr 0) when the library refuses.
nifti_1_header form_nifti1(const nifti_image& nim) {
    nifti_1_header h{};
    if (nifti_convert_nim2n1hdr(&nim, &h) != 0) return nifti_1_header{};
    h.vox_offset = static_cast<float>(sizeof h + 4);
    return h;
}

nifti_2_header form_nifti2(const nifti_image& nim) {
    nifti_2_header h{};
    if (nifti_convert_nim2n2hdr(&nim, &h) != 0) return nifti_2_header{};
    std::memcpy(h.magic, "n+2\0\r\n\032\n", sizeof h.magic);
    h.vox_offset = sizeof h + 4;
    return h;
}

// A header's bytes and the four that say no extension follows.
template <class H>
std::vector<unsigned char> with_no_extensions(const H& h) {
    std::vector<unsigned char> bytes(sizeof h + 4, 0);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

}  // namespace

std::vector<unsigned char> output_header(const Header& tmpl, const nifti_image& nim, double slope, double inter) {
    // A shallow copy: only its plain fields are read by the conversion, nothing is freed.
    nifti_image out = nim;
    out.datatype = DT_INT16;
    out.nbyper = 2;
    out.scl_slope = slope;
    out.scl_inter = inter;
    out.num_ext = 0;
    out.ext_list = nullptr;
    if (tmpl.version == 2) {
        nifti_2_header h = form_nifti2(out);
        if (h.sizeof_hdr == 0) fmri::fatal("niistack: the NIfTI-2 header cannot be formed from the template\n");
        keep_unused_orientation(h, tmpl.h2);
        return with_no_extensions(h);
    }
    nifti_1_header h = form_nifti1(out);
    if (h.sizeof_hdr == 0) fmri::fatal("niistack: the NIfTI-1 header cannot be formed from the template\n");
    keep_unused_orientation(h, tmpl.h1);
    h.regular = tmpl.h1.regular;
    return with_no_extensions(h);
}

std::vector<unsigned char> new_header(const NewHeader& want) {
    const std::int64_t dims[8] = {4, want.dim[0], want.dim[1], want.dim[2], want.dim[3], 1, 1, 1};
    if (voxel_bytes(want.datatype) == 0 || (want.version != 1 && want.version != 2)) return {};
    // NIfTI-1 stores every dimension in 16 bits.
    for (std::int64_t d : want.dim)
        if (d < 1 || (want.version == 1 && d > 32767)) return {};
    NiftiImage nim(nifti_make_new_nim(dims, want.datatype, 0));
    if (!nim) return {};
    nim->nifti_type = want.version == 2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    nim->dx = nim->pixdim[1] = want.voxel[0];
    nim->dy = nim->pixdim[2] = want.voxel[1];
    nim->dz = nim->pixdim[3] = want.voxel[2];
    nim->dt = nim->pixdim[4] = want.TR;
    nim->xyz_units = want.xyz_units;
    nim->time_units = want.time_units;
    nim->scl_slope = want.slope;
    nim->scl_inter = want.inter;
    nim->qform_code = want.qform_code;
    nim->sform_code = want.sform_code;
    nim->quatern_b = want.quatern[0];
    nim->quatern_c = want.quatern[1];
    nim->quatern_d = want.quatern[2];
    nim->qfac = want.qfac;
    nim->qoffset_x = want.qoffset[0];
    nim->qoffset_y = want.qoffset[1];
    nim->qoffset_z = want.qoffset[2];
    nim->qto_xyz = nifti_quatern_to_dmat44(want.quatern[0], want.quatern[1], want.quatern[2], want.qoffset[0],
                                           want.qoffset[1], want.qoffset[2], want.voxel[0], want.voxel[1],
                                           want.voxel[2], want.qfac);
    nim->sto_xyz = nim->qto_xyz;
    std::snprintf(nim->descrip, sizeof nim->descrip, "%s", want.descrip.c_str());
    if (want.version == 2) {
        const nifti_2_header h = form_nifti2(*nim);
        return h.sizeof_hdr == 0 ? std::vector<unsigned char>{} : with_no_extensions(h);
    }
    const nifti_1_header h = form_nifti1(*nim);
    return h.sizeof_hdr == 0 ? std::vector<unsigned char>{} : with_no_extensions(h);
}

}  // namespace fmri::niistack
