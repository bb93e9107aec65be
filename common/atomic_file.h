// An output file that appears under its name only when complete: written to a temporary
// file in the same folder (so the final rename cannot cross file systems), every write
// checked, renamed over the name by commit(), removed when dropped before that. The data
// reach the disk before the rename and the folder's entry after it: a crash of the machine
// then leaves the old file or the new one, complete, never an empty one under the name.
#pragma once

#include "fsys.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fmri {

class AtomicFile {
public:
    // Creates the temporary file beside `path`, with the mode a new file would get
    // (0666 less the umask). On failure `error` says why and the result is empty.
    static std::unique_ptr<AtomicFile> create(FileSystem& fs, const std::string& path, std::string& error);

    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Appends, buffered. False after the first failure (every later call too).
    bool write(const void* data, std::size_t n);
    // Writes at an absolute offset, unbuffered (what write() buffered goes first).
    bool write_at(const void* data, std::size_t n, std::int64_t offset);
    // Flushes, syncs ("cannot sync F: ...") and closes the temporary file; nothing is
    // renamed yet, so files that go together can all be finished before any is renamed.
    bool finish();
    // Finishes, renames the temporary file to the name, then syncs the folder. A folder
    // that fails to sync ("cannot sync the folder of F: ...") leaves the file under its
    // name: the rename cannot be taken back.
    bool commit();

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    AtomicFile(FileSystem& fs, std::string path, std::string temp, FileHandle file);
    bool flush();
    bool sync_folder();
    bool fail(const char* what, int err);

    FileSystem& fs_;
    std::string path_;
    std::string temp_;
    FileHandle file_;
    std::vector<unsigned char> buffer_;
    std::int64_t end_ = 0;  // where the next appended byte goes
    std::string error_;
    bool finished_ = false;
    bool committed_ = false;
};

// The process's umask, read without changing it for longer than the call.
mode_t current_umask();

}  // namespace fmri
