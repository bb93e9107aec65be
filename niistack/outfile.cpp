#include "outfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace fmri::niistack {

namespace {

// Below 1 MiB per system write, for the same page-cache reason as the suite's file handle.
constexpr std::size_t buffer_bytes = 512 * 1024;

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::unique_ptr<OutFile> OutFile::create(const std::string& path, bool gzip, std::string& error) {
    std::string dir = folder_of(path);
    std::string temp = dir + "/." + base_of(path) + ".XXXXXX.tmp";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), 4);
    if (fd < 0) {
        error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
        return nullptr;
    }
    temp.assign(name.data());
    // mkstemps makes the file private; the result should carry the usual permissions.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    void* gz = nullptr;
    if (gzip) {
        gz = gzdopen(fd, "wb");
        if (!gz) {
            int err = errno ? errno : ENOMEM;
            close(fd);
            unlink(temp.c_str());
            error = "cannot start compressing " + path + ": " + std::strerror(err);
            return nullptr;
        }
    }
    return std::unique_ptr<OutFile>(new OutFile(path, temp, fd, gz));
}

OutFile::OutFile(std::string path, std::string temp, int fd, void* gz)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), gz_(gz) {
    buffer_.reserve(buffer_bytes);
}

OutFile::~OutFile() {
    if (!finished_) {
        if (gz_) gzclose(static_cast<gzFile>(gz_));
        else if (fd_ >= 0) close(fd_);
    }
    if (!committed_) unlink(temp_.c_str());
}

bool OutFile::fail(const char* what, int err) {
    if (error_.empty()) error_ = std::string(what) + " " + path_ + ": " + std::strerror(err);
    return false;
}

bool OutFile::write(const void* data, std::size_t n) {
    if (!error_.empty() || finished_) return false;
    auto p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        std::size_t room = buffer_bytes - buffer_.size();
        std::size_t take = n < room ? n : room;
        buffer_.insert(buffer_.end(), p, p + take);
        p += take;
        n -= take;
        if (buffer_.size() == buffer_bytes && !flush_buffer()) return false;
    }
    return true;
}

bool OutFile::flush_buffer() {
    const unsigned char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        if (gz_) {
            int wrote = gzwrite(static_cast<gzFile>(gz_), p, static_cast<unsigned>(left));
            if (wrote <= 0) {
                int errnum = Z_OK;
                gzerror(static_cast<gzFile>(gz_), &errnum);
                return fail("cannot write", errnum == Z_ERRNO && errno ? errno : EIO);
            }
            p += wrote;
            left -= static_cast<std::size_t>(wrote);
        } else {
            ssize_t wrote = ::write(fd_, p, left);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return fail("cannot write", wrote < 0 ? errno : ENOSPC);
            p += wrote;
            left -= static_cast<std::size_t>(wrote);
        }
    }
    buffer_.clear();
    return true;
}

bool OutFile::finish() {
    if (finished_) return error_.empty();
    bool ok = error_.empty() && flush_buffer();
    finished_ = true;
    if (gz_) {
        errno = 0;
        int status = gzclose(static_cast<gzFile>(gz_));
        if (status != Z_OK && ok) ok = fail("cannot write", errno ? errno : EIO);
    } else {
        if (close(fd_) != 0 && ok) ok = fail("cannot close", errno);
    }
    fd_ = -1;
    gz_ = nullptr;
    return ok;
}

bool OutFile::commit() {
    if (!finish()) return false;
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) return fail("cannot rename the temporary file to", errno);
    committed_ = true;
    return true;
}

bool commit_together(const std::vector<std::unique_ptr<OutFile>>& files, std::string& error) {
    for (const auto& f : files) {
        if (!f->finish()) {
            error = f->error();
            return false;
        }
    }
    for (const auto& f : files) {
        if (!f->commit()) {
            error = f->error();
            return false;
        }
    }
    return true;
}

}  // namespace fmri::niistack
