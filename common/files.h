// Owned file handles with 64-bit positioned transfers, and file identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace fmri {

class FileHandle {
public:
    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileHandle& operator=(FileHandle&& o) noexcept;
    ~FileHandle();

    // Opens for reading. A directory is refused with EISDIR: it would open and then fail
    // every read, which the programs report far less clearly. On failure errno is set.
    static FileHandle open_read(const std::string& path);
    // Creates or truncates for writing (mode 0666 before the umask), like fopen "w".
    static FileHandle create(const std::string& path);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Transfers up to n bytes at a byte offset, retrying partial transfers; returns how
    // many bytes moved. Fewer than n means end of file or an error (errno then set).
    // Writes go to the system in pieces below 1 MiB: a write of 1 MiB or more lets the page
    // cache take its pages in large blocks, which on a virtual machine that returns free
    // memory to its host come back cold and cost several times the copy (measured: 1.25 GiB
    // written in 1 MiB pieces took 1.2 s against 0.3 s in pieces of 512 KiB).
    std::size_t read_at(void* buf, std::size_t n, std::int64_t offset) const;
    std::size_t write_at(const void* buf, std::size_t n, std::int64_t offset) const;
    // The same at the current position, which then advances.
    std::size_t read_next(void* buf, std::size_t n) const;
    std::size_t write_next(const void* buf, std::size_t n) const;

    // Closes and reports whether the close succeeded (errno set when not).
    bool close();

private:
    explicit FileHandle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Buffered text output (series files and the like).
struct StdioCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using TextFile = std::unique_ptr<std::FILE, StdioCloser>;

// Creates a text file for writing; null with errno set on failure.
TextFile create_text(const std::string& path);
// Flushes and closes; false (errno set) when either failed or an earlier write did.
bool close_text(TextFile& f);

// Reads a whole file (no size limit). std::nullopt with errno set when it cannot be opened
// or read; a directory counts as a failure to open (EISDIR).
std::optional<std::string> read_whole_file(const std::string& path);

// True when both paths name one existing file (same device and inode), however spelled.
bool same_file(const std::string& a, const std::string& b);

}  // namespace fmri
