/*
 * Implements the file interface with the real system calls, and builds the shared opens and
 * FileHandle's transfers on top of it. SystemFiles hands each call straight to the system.
 * open_read, create, open_write and create_temp call only virtual methods, so a test's FileSystem
 * drives them too. A FileHandle keeps a pointer to the FileSystem that opened it and routes reads,
 * writes and close through it. Both transfers go through transfer_all, which repeats interrupted
 * calls and continues after partial ones.
 */
#include "fsys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace fmri {

namespace {

class SystemFiles final : public FileSystem {
public:
    int open(const std::string& path, int flags, mode_t mode) override {
        return ::open(path.c_str(), flags, mode);
    }
    std::int64_t pread(int fd, void* buf, std::size_t n, std::int64_t offset) override {
        return ::pread(fd, buf, n, static_cast<off_t>(offset));
    }
    std::int64_t pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset) override {
        return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
    }
    int close(int fd) override { return ::close(fd); }
    int fstat(int fd, struct stat& st) override { return ::fstat(fd, &st); }
    int stat(const std::string& path, struct stat& st) override { return ::stat(path.c_str(), &st); }
    int lstat(const std::string& path, struct stat& st) override { return ::lstat(path.c_str(), &st); }
    int fsync(int fd) override { return ::fsync(fd); }
    int make_temp(std::string& path_template, int suffix_length) override {
        // mkostemps rewrites the name in place and needs a writable, NUL-terminated buffer. The
        // template is therefore copied out and written back only on success, so it is untouched on
        // failure.
        std::vector<char> path(path_template.begin(), path_template.end());
        path.push_back('\0');
        // O_CLOEXEC keeps the descriptor from surviving an exec.
        const int fd = ::mkostemps(path.data(), suffix_length, O_CLOEXEC);
        if (fd >= 0) path_template = path.data();
        return fd;
    }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    int fchown(int fd, uid_t uid, gid_t gid) override { return ::fchown(fd, uid, gid); }
    int rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str());
    }
    int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
    std::string real_path(const std::string& name) override {
        // With a null buffer realpath allocates its result with malloc, hence the free. A failure,
        // such as a missing file, gives the empty string.
        char* real = ::realpath(name.c_str(), nullptr);
        if (!real) return {};
        std::string path(real);
        std::free(real);
        return path;
    }
};

// The one loop that goes on after partial transfers and interrupted calls: step(done, n)
// moves up to n bytes from byte `done` of the request.
template <class Step>
std::size_t transfer_all(std::size_t n, std::size_t piece, Step step) {
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t r = step(done, std::min(piece, n - done));
        if (r < 0) {
            // An interrupted call repeats the same piece. Any other error, or 0 at end of file,
            // stops with the count so far and leaves errno from the failing call.
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

}  // namespace

FileSystem& system_files() {
    // Built on first use, once, even with several threads calling.
    static SystemFiles files;
    return files;
}

FileHandle FileSystem::open_read(const std::string& path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return FileHandle();
    FileHandle f(*this, fd);
    struct stat st;
    // If fstat itself fails the file is still returned open; only a confirmed directory is
    // refused.
    if (fstat(fd, st) == 0 && S_ISDIR(st.st_mode)) {
        // Closed before errno is set, so the close cannot overwrite EISDIR.
        f.close();
        errno = EISDIR;
        return FileHandle();
    }
    return f;
}

FileHandle FileSystem::create(const std::string& path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? FileHandle() : FileHandle(*this, fd);
}

FileHandle FileSystem::open_write(const std::string& path) {
    // Without O_CREAT a missing file fails. O_NOCTTY keeps a terminal opened here from becoming
    // the controlling terminal.
    const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
    return fd < 0 ? FileHandle() : FileHandle(*this, fd);
}

FileHandle FileSystem::create_temp(std::string& path_template, int suffix_length) {
    const int fd = make_temp(path_template, suffix_length);
    return fd < 0 ? FileHandle() : FileHandle(*this, fd);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    // Without the guard, a self-move would close the descriptor and then keep it.
    if (this != &o) {
        close();
        fs_ = o.fs_;
        fd_ = o.fd_;
        // With -1 in the source, its destructor and close do nothing.
        o.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() { close(); }

std::size_t FileHandle::read_at(void* buf, std::size_t n, std::int64_t offset) const {
    char* p = static_cast<char*>(buf);
    // Reads pass the whole request as one piece; only writes are cut smaller.
    return transfer_all(n, n, [&](std::size_t done, std::size_t m) {
        return fs_->pread(fd_, p + done, m, offset + static_cast<std::int64_t>(done));
    });
}

std::size_t FileHandle::write_at(const void* buf, std::size_t n, std::int64_t offset) const {
    constexpr std::size_t piece = std::size_t{512} << 10;
    const char* p = static_cast<const char*>(buf);
    return transfer_all(n, piece, [&](std::size_t done, std::size_t m) {
        return fs_->pwrite(fd_, p + done, m, offset + static_cast<std::int64_t>(done));
    });
}

bool FileHandle::close() {
    if (fd_ < 0) return true;
    const int r = fs_->close(fd_);
    // Marked closed whatever close returned, so the destructor never closes it a second time.
    fd_ = -1;
    return r == 0;
}

}  // namespace fmri
