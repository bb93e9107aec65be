#include "files.h"

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fmri {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileHandle FileHandle::open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileHandle();
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return FileHandle();
    }
    return FileHandle(fd);
}

FileHandle FileHandle::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? FileHandle() : FileHandle(fd);
}

std::size_t FileHandle::read_at(void* buf, std::size_t n, std::int64_t offset) const {
    std::size_t done = 0;
    char* p = static_cast<char*>(buf);
    while (done < n) {
        ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

std::size_t FileHandle::write_at(const void* buf, std::size_t n, std::int64_t offset) const {
    constexpr std::size_t piece = std::size_t{512} << 10;
    std::size_t done = 0;
    const char* p = static_cast<const char*>(buf);
    while (done < n) {
        ssize_t r = ::pwrite(fd_, p + done, std::min(piece, n - done), static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

std::size_t FileHandle::read_next(void* buf, std::size_t n) const {
    std::size_t done = 0;
    char* p = static_cast<char*>(buf);
    while (done < n) {
        ssize_t r = ::read(fd_, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

std::size_t FileHandle::write_next(const void* buf, std::size_t n) const {
    std::size_t done = 0;
    const char* p = static_cast<const char*>(buf);
    while (done < n) {
        ssize_t r = ::write(fd_, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

bool FileHandle::close() {
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0;
}

TextFile create_text(const std::string& path) { return TextFile(std::fopen(path.c_str(), "w")); }

bool close_text(TextFile& f) {
    if (!f) return true;
    std::FILE* raw = f.release();
    bool ok = !std::ferror(raw);
    int saved = errno;
    if (std::fflush(raw) != 0) ok = false, saved = errno;
    if (std::fclose(raw) != 0) ok = false, saved = errno;
    if (!ok && saved == 0) saved = EIO;
    errno = saved;
    return ok;
}

std::optional<std::string> read_whole_file(const std::string& path) {
    FileHandle f = FileHandle::open_read(path);
    if (!f.is_open()) return std::nullopt;
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t r = ::read(f.fd(), chunk, sizeof chunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        text.append(chunk, static_cast<std::size_t>(r));
    }
    return text;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace fmri
