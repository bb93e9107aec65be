// What the programs do with files, behind one small interface: the real one hands every
// call to the system, and a test can put another in its place to make a read come up
// short, a disk fill up, a close fail or an open be refused, whoever runs the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace fmri {

class FileHandle;

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // One system call each, as the system answers it: -1 (or a short count) with errno set.
    virtual int open(const std::string& path, int flags, mode_t mode) = 0;
    virtual std::int64_t pread(int fd, void* buf, std::size_t n, std::int64_t offset) = 0;
    virtual std::int64_t pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset) = 0;
    virtual int close(int fd) = 0;
    virtual int fstat(int fd, struct stat& st) = 0;
    virtual int stat(const std::string& path, struct stat& st) = 0;
    // The name itself: a symbolic link is not followed.
    virtual int lstat(const std::string& path, struct stat& st) = 0;
    // Until it returns 0 the file's data (or a folder's entries) may still be lost by a
    // crash of the machine, even after a successful close.
    virtual int fsync(int fd) = 0;
    // mkostemps: the template's XXXXXX, before a suffix of suffix_length bytes, is replaced
    // by the name of the new file.
    virtual int make_temp(std::string& path_template, int suffix_length) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;
    virtual int unlink(const std::string& path) = 0;
    // The file a name leads to once every link is followed; empty when it does not exist.
    virtual std::string real_path(const std::string& name) = 0;

    // Opens for reading. A directory is refused with EISDIR: it would open and then fail
    // every read, which the programs report far less clearly. On failure errno is set.
    FileHandle open_read(const std::string& path);
    // Creates or truncates for writing (mode 0666 before the umask), like fopen "w".
    FileHandle create(const std::string& path);
    // Opens an existing file for writing without changing it.
    FileHandle open_write(const std::string& path);
    // A new file of mode 0600 from a make_temp template, which then holds its name.
    FileHandle create_temp(std::string& path_template, int suffix_length);
};

// The system itself; it holds no state, so every run may share it.
FileSystem& system_files();

class FileHandle {
public:
    FileHandle() = default;
    FileHandle(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& o) noexcept : fs_(o.fs_), fd_(o.fd_) { o.fd_ = -1; }
    FileHandle& operator=(FileHandle&& o) noexcept;
    ~FileHandle();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Transfers up to n bytes at a byte offset, going on after partial transfers; returns
    // how many bytes moved. Fewer than n means end of file or an error (errno then set).
    // Writes go to the system in pieces below 1 MiB: a write of 1 MiB or more lets the page
    // cache take its pages in large blocks, which on a virtual machine that returns free
    // memory to its host come back cold and cost several times the copy (measured: 1.25 GiB
    // written in 1 MiB pieces took 1.2 s against 0.3 s in pieces of 512 KiB).
    std::size_t read_at(void* buf, std::size_t n, std::int64_t offset) const;
    std::size_t write_at(const void* buf, std::size_t n, std::int64_t offset) const;

    // Closes and reports whether the close succeeded (errno set when not).
    bool close();

private:
    FileSystem* fs_ = nullptr;
    int fd_ = -1;
};

}  // namespace fmri
