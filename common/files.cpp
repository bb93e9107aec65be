/*
 * Provides stdio text output, whole-file reads through the FileSystem interface, and a test of
 * whether two paths name one file by device and inode. Both readers grow a string in chunks
 * through FileHandle::read_at, which stops short only at end of file or on an error. A short chunk
 * after errno was cleared marks end of file if errno is still zero, and a failure if it is set.
 * read_regular_file opens without blocking, checks the type with fstat, and never reads more than
 * one byte past its limit. close_text folds earlier stream errors, the flush and the close into
 * one result and one errno.
 */
#include "files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace fmri {

// The handle is null when fopen fails, and fopen leaves errno set.
TextFile create_text(const std::string& path) { return TextFile(std::fopen(path.c_str(), "w")); }

bool close_text(TextFile& f) {
    if (!f) return true;
    // Released first, so the deleter cannot close the stream a second time and f is empty whatever
    // follows.
    std::FILE* raw = f.release();
    bool ok = !std::ferror(raw);
    // Kept before the flush and close can overwrite errno.
    int saved = errno;
    if (std::fflush(raw) != 0) ok = false, saved = errno;
    if (std::fclose(raw) != 0) ok = false, saved = errno;
    // A stream error that left errno at zero is still reported, as EIO.
    if (!ok && saved == 0) saved = EIO;
    errno = saved;
    return ok;
}

std::optional<std::string> read_whole_file(FileSystem& fs, const std::string& path) {
    FileHandle f = fs.open_read(path);
    if (!f.is_open()) return std::nullopt;
    std::string text;
    constexpr std::size_t chunk = 65536;
    for (;;) {
        const std::size_t had = text.size();
        text.resize(had + chunk);
        // Cleared so a short read can be told apart: end of file leaves it zero, a failed pread
        // sets it.
        errno = 0;
        const std::size_t got = f.read_at(text.data() + had, chunk, static_cast<std::int64_t>(had));
        // Trims the unread tail. A 70000-byte file gives 65536 bytes on the first pass and 4464 on
        // the second, and that short count ends the loop.
        text.resize(had + got);
        if (got < chunk) {
            if (errno != 0) return std::nullopt;
            break;
        }
    }
    return text;
}

std::optional<std::string> read_regular_file(FileSystem& fs, const std::string& path, std::size_t max_bytes,
                                             std::string& why) {
    // Without O_NONBLOCK opening a FIFO waits for a writer that may never come.
    const int fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    // From here the handle owns fd, so every early return closes it.
    FileHandle f(fs, fd);
    struct stat st;
    if (fs.fstat(fd, st) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        // A folder gets the system's own EISDIR text, as open_read uses.
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return std::nullopt;
    }
    std::string text;
    // One byte past the limit tells a file that grew since fstat from one that fits.
    const std::size_t want = max_bytes + 1;
    for (;;) {
        const std::size_t had = text.size();
        // The request never goes past want in total. With max_bytes 100, want is 101 and the first
        // chunk asks for 101 bytes; getting all of them trips the size check below.
        const std::size_t chunk = std::min<std::size_t>(65536, want - had);
        text.resize(had + chunk);
        errno = 0;
        const std::size_t got = f.read_at(text.data() + had, chunk, static_cast<std::int64_t>(had));
        text.resize(had + got);
        if (text.size() > max_bytes) {
            why = "larger than " + std::to_string(max_bytes) + " bytes";
            return std::nullopt;
        }
        if (got < chunk) {
            if (errno != 0) {
                why = std::strerror(errno);
                return std::nullopt;
            }
            break;
        }
    }
    return text;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // Either stat failing, for a missing file or a refused lookup, gives false rather than an
    // error.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace fmri
