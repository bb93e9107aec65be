#include "inplace.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "files.h"
#include "identity.h"
#include "physio.h"
#include "run.h"

namespace fmri::phasecorr {

namespace {

// A temporary file that is removed unless it was renamed into place, on every way out of
// the scope (fatal failures unwind as RunExit, so this runs for them too).
class TempFile {
public:
    TempFile(FileSystem& fs, std::string path, FileHandle f) : fs_(fs), path_(std::move(path)), f_(std::move(f)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        f_.close();
        if (!path_.empty()) fs_.unlink(path_);
    }
    const FileHandle& file() const { return f_; }
    const std::string& path() const { return path_; }
    bool close() { return f_.close(); }
    // The file now lives under another name; nothing is left to remove.
    void renamed() { path_.clear(); }

private:
    FileSystem& fs_;
    std::string path_;
    FileHandle f_;
};

}  // namespace

bool check_run_files(const Params& s, std::int64_t nimg) {
    bool in_place = false;
    if (!s.onefile && s.makecor) {
        std::int64_t same = -1, other = -1;  // first image that is / is not its own input
        FileKeys keys;
        for (std::int64_t k = 0; k < nimg && (same < 0 || other < 0); ++k) {
            if (keys.key(image_name(s.infile, k)) == keys.key(image_name(s.outfile, k)))
                same = same < 0 ? k : same;
            else
                other = other < 0 ? k : other;
        }
        if (same >= 0 && other >= 0)
            fatal("Refused: the output image %s is the same file as the input image %s, but the output image %s "
                  "is not the same file as the input image %s; a stack is corrected in place only when every "
                  "output image is its own input image; nothing was written\n",
                  image_name(s.outfile, same).c_str(), image_name(s.infile, same).c_str(),
                  image_name(s.outfile, other).c_str(), image_name(s.infile, other).c_str());
        in_place = same >= 0;
    }

    std::vector<NamedFile> reads, writes;
    if (s.onefile) {
        reads.push_back({s.infile, "input stack"});
    } else if (!in_place) {
        // In place, the input images are the output images, checked among the writes.
        for (std::int64_t k = 0; k < nimg; ++k) reads.push_back({image_name(s.infile, k), "input image"});
    }
    reads.push_back({s.physfile, "physiological recording"});
    if (s.timesfile) reads.push_back({*s.timesfile, "slice times file"});
    if (s.makecor) {
        if (s.onefile) {
            writes.push_back({s.outfile, "output stack"});
        } else {
            for (std::int64_t k = 0; k < nimg; ++k) writes.push_back({image_name(s.outfile, k), "output image"});
        }
    }
    if (s.savecoef) writes.push_back({s.infile + ".retcof", "coefficient file"});
    refuse_overlaps(reads, writes);
    return in_place;
}

InPlaceWriter::InPlaceWriter(FileSystem& fs, std::string base, Geometry g, TransferLog& log)
    : fs_(fs), base_(base), g_(g), log_(log), plain_(fs, std::move(base), g, SinkStyle{Layout::per_image}, log) {}

void InPlaceWriter::write(std::int64_t k, const sample_t* buf) {
    const std::string name = image_name(base_, k);
    const std::string real = fs_.real_path(name);
    struct stat st;
    // A rename would split a file with other hard links from them, and would replace a
    // device or other special file by a regular one: those are written where they are.
    if (real.empty() || fs_.stat(real, st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        plain_.write(k, 1, buf);
        return;
    }
    std::printf("write: %s \n", name.c_str());

    // The original must take a write itself, as it would if it were written in place.
    if (!fs_.open_write(real).is_open()) fatal("Can't open image_file %s!\n", name.c_str());

    // A leading dot and a name that ends in letters: no "%s.%03d" pattern and no "base.*"
    // glob of a later run can pick it up.
    const std::size_t slash = real.rfind('/');
    const std::string dir = real.substr(0, slash + 1);
    const std::string leaf = real.substr(slash + 1, 200);
    std::string path = dir + "." + leaf + ".XXXXXX.tmp";
    FileHandle f = fs_.create_temp(path, 4);
    if (!f.is_open()) fatal("Can't open image_file %s!\n", name.c_str());
    TempFile tmp(fs_, path, std::move(f));
    const int fd = tmp.file().fd();
    // Keep the original's owner where the system lets us, then its permission bits (after
    // the owner, since a change of owner can clear set-id bits).
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && fs_.fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not permitted for an ordinary user: the corrected image is then theirs.
    }
    if (fs_.fchmod(fd, st.st_mode & 07777) != 0) fatal("Can't open image_file %s!\n", name.c_str());

    const auto nbytes = static_cast<std::size_t>(g_.nbpi);
    bool ok = tmp.file().write_at(buf, nbytes, 0) == nbytes;
    ok = tmp.close() && ok;
    if (ok && fs_.rename(tmp.path(), real) == 0) {
        tmp.renamed();
        return;
    }
    // The original is still there, unchanged; the run goes on and ends with status 1.
    std::fputs("Can't write image_file\n", stderr);
    ++log_.failed_writes;
}

}  // namespace fmri::phasecorr
