// Text files, whole-file reads and file identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "fsys.h"

namespace fmri {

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
std::optional<std::string> read_whole_file(FileSystem& fs, const std::string& path);

// Reads a regular file of at most `max_bytes` bytes. Anything else (a FIFO, a device, a
// folder) is refused at once, without waiting for a writer, and so is a larger file;
// std::nullopt then, with `why` saying which, or the system's error text.
std::optional<std::string> read_regular_file(FileSystem& fs, const std::string& path, std::size_t max_bytes,
                                             std::string& why);

// True when both paths name one existing file (same device and inode), however spelled.
bool same_file(const std::string& a, const std::string& b);

}  // namespace fmri
