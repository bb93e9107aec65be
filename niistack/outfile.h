// Output files that appear under their name only when complete: written to a temporary file
// in the same folder, every write checked, renamed over the name at the end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fmri::niistack {

class OutFile {
public:
    // Creates the temporary file beside `path`; with `gzip` the bytes are compressed.
    // On failure `error` describes it and the result is empty.
    static std::unique_ptr<OutFile> create(const std::string& path, bool gzip, std::string& error);

    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    // A file never committed is removed, so an interrupted run leaves nothing behind.
    ~OutFile();

    // False after the first failure (every later call too); error() says what failed.
    bool write(const void* data, std::size_t n);
    // Flushes and closes the temporary file (nothing is renamed yet).
    bool finish();
    // Renames the finished file to its name.
    bool commit();

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    OutFile(std::string path, std::string temp, int fd, void* gz);
    bool flush_buffer();
    bool fail(const char* what, int err);

    std::string path_;
    std::string temp_;
    int fd_;
    void* gz_;  // gzFile when compressing
    std::vector<unsigned char> buffer_;
    std::string error_;
    bool finished_ = false;
    bool committed_ = false;
};

// Finishes every file before renaming any: a failed write or close then leaves every name
// as it was. False at the first failure, with its error in `error`.
bool commit_together(const std::vector<std::unique_ptr<OutFile>>& files, std::string& error);

}  // namespace fmri::niistack
