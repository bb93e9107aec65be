// Output files that appear under their name only when complete (the suite's AtomicFile),
// compressed when asked as a block-written gzip stream (GzipBlockWriter).
#pragma once

#include "atomic_file.h"
#include "fsys.h"
#include "gzip_block.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fmri::niistack {

class OutFile {
public:
    // Creates the temporary file beside `path`; with `gzip` the bytes are compressed.
    // On failure `error` describes it and the result is empty.
    static std::unique_ptr<OutFile> create(FileSystem& fs, const std::string& path, bool gzip, std::string& error,
                                           GzipBlockSettings settings = {});
    static std::unique_ptr<OutFile> create(const std::string& path, bool gzip, std::string& error) {
        return create(system_files(), path, gzip, error);
    }

    // False after the first failure (every later call too); error() says what failed.
    bool write(const void* data, std::size_t n);
    // At a byte offset of an uncompressed file.
    bool write_at(const void* data, std::size_t n, std::int64_t offset);
    // Compresses what is left, flushes and closes the temporary file (nothing is renamed yet).
    bool finish();
    // Renames the finished file to its name.
    bool commit();

    const std::string& path() const { return file_->path(); }
    const std::string& error() const;

private:
    explicit OutFile(std::unique_ptr<AtomicFile> file) : file_(std::move(file)) {}
    std::unique_ptr<AtomicFile> file_;
    std::unique_ptr<GzipBlockWriter> gz_;
    std::string gz_error_;
};

// Finishes every file before renaming any: a failed write or close then leaves every name
// as it was. False at the first failure, with its error in `error`.
bool commit_together(const std::vector<std::unique_ptr<OutFile>>& files, std::string& error);

}  // namespace fmri::niistack
