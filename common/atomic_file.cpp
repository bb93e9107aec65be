/*
 * AtomicFile writes into a temporary file and puts it under its final name only in commit().
 * create() makes the temporary file and gives it a new file's mode. write() appends through
 * buffer_, which flush() writes at end_, while write_at() writes unbuffered at any offset.
 * finish() flushes, syncs and closes the file; commit() then renames it over the name and syncs
 * the folder. The first failure is kept in error_ and refuses every later write. The destructor
 * deletes the temporary file unless the commit renamed it.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fmri {

namespace {

// Below 1 MiB per system write, for the page-cache reason FileHandle gives.
constexpr std::size_t buffer_bytes = 512 * 1024;

// "out/a.img" gives "out", "a.img" gives ".", and "/a.img" gives "/", so the folder is never an
// empty string.
std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "out/a.img" gives "a.img"; a path with no slash is returned whole.
std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

mode_t current_umask() {
    // umask can only be read by setting it, so the old mask is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::unique_ptr<AtomicFile> AtomicFile::create(FileSystem& fs, const std::string& path, std::string& error) {
    const std::string dir = folder_of(path);
    // "out/a.img" becomes "out/.a.img.XXXXXX.tmp": a hidden name in the same folder.
    std::string temp = dir + "/." + base_of(path) + ".XXXXXX.tmp";
    FileHandle f = fs.create_temp(temp, 4);
    if (!f.is_open()) {
        error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
        return nullptr;
    }
    // The temporary file is private; the result carries what a new file would.
    if (fs.fchmod(f.fd(), 0666 & ~current_umask()) != 0) {
        error = "cannot set the mode of a temporary file in " + dir + ": " + std::strerror(errno);
        f.close();
        // On failure the temporary file is removed, so create leaves nothing behind.
        fs.unlink(temp);
        return nullptr;
    }
    return std::unique_ptr<AtomicFile>(new AtomicFile(fs, path, std::move(temp), std::move(f)));
}

AtomicFile::AtomicFile(FileSystem& fs, std::string path, std::string temp, FileHandle file)
    : fs_(fs), path_(std::move(path)), temp_(std::move(temp)), file_(std::move(file)) {
    // Reserved up front, because write() flushes before the buffer would pass buffer_bytes;
    // appends then never reallocate.
    buffer_.reserve(buffer_bytes);
}

AtomicFile::~AtomicFile() {
    // Also runs for a file that was finished but not committed, which is still removed.
    if (file_.is_open()) file_.close();
    if (!committed_) fs_.unlink(temp_);
}

bool AtomicFile::fail(const char* what, int err) {
    // Keeps only the first message, since later failures often follow from it; returns false so
    // callers can write return fail(...).
    if (error_.empty()) error_ = std::string(what) + " " + path_ + ": " + std::strerror(err);
    return false;
}

bool AtomicFile::flush() {
    if (buffer_.empty()) return true;
    // Cleared first: a short write that sets no errno is reported as ENOSPC.
    errno = 0;
    if (file_.write_at(buffer_.data(), buffer_.size(), end_) != buffer_.size())
        return fail("cannot write", errno ? errno : ENOSPC);
    end_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    return true;
}

bool AtomicFile::write(const void* data, std::size_t n) {
    if (!error_.empty() || finished_) return false;
    auto p = static_cast<const unsigned char*>(data);
    // Buffered bytes are flushed first, so the direct write lands after them and order is kept.
    if (n >= buffer_bytes) {  // large pieces skip the copy
        if (!flush()) return false;
        errno = 0;
        if (file_.write_at(p, n, end_) != n) return fail("cannot write", errno ? errno : ENOSPC);
        end_ += static_cast<std::int64_t>(n);
        return true;
    }
    // For example, 400 KiB buffered plus a 200 KiB piece would pass 512 KiB, so the 400 KiB go out
    // first.
    if (buffer_.size() + n > buffer_bytes && !flush()) return false;
    buffer_.insert(buffer_.end(), p, p + n);
    return true;
}

bool AtomicFile::write_at(const void* data, std::size_t n, std::int64_t offset) {
    if (!error_.empty() || finished_ || !flush()) return false;
    errno = 0;
    if (file_.write_at(data, n, offset) != n) return fail("cannot write", errno ? errno : ENOSPC);
    // Only a write past the end moves the append point; an overwrite inside the file leaves it in
    // place.
    if (offset + static_cast<std::int64_t>(n) > end_) end_ = offset + static_cast<std::int64_t>(n);
    return true;
}

bool AtomicFile::finish() {
    // A second call syncs nothing again; it only repeats the outcome.
    if (finished_) return error_.empty();
    bool ok = error_.empty() && flush();
    // Set before the sync, so writes are refused from here on even when the sync or close fails.
    finished_ = true;
    if (ok && fs_.fsync(file_.fd()) != 0) ok = fail("cannot sync", errno);
    // Close is tried even after a failure, but its error is recorded only when nothing failed
    // before.
    if (!file_.close() && ok) ok = fail("cannot close", errno);
    return ok;
}

bool AtomicFile::sync_folder() {
    const int fd = fs_.open(folder_of(path_), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // A folder one may write in but not read cannot be opened to sync it; the rename stands.
    if (fd < 0) return errno == EACCES ? true : fail("cannot sync the folder of", errno);
    FileHandle folder(fs_, fd);
    // EINVAL: a file system that has nothing to sync for a folder.
    if (fs_.fsync(fd) != 0 && errno != EINVAL) return fail("cannot sync the folder of", errno);
    return true;
}

bool AtomicFile::commit() {
    if (committed_) return true;
    if (!finish()) return false;
    if (fs_.rename(temp_, path_) != 0) return fail("cannot rename the temporary file to", errno);
    committed_ = true;
    // committed_ is already set, so a folder sync failure returns false without the destructor
    // touching the renamed file.
    return sync_folder();
}

}  // namespace fmri
