// File identity, so that no run ever writes over a file it reads or writes twice.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace fmri {

// A key naming the file a path refers to: its device and inode when it exists (links and
// spellings fold together), otherwise its absolute path with the existing folders resolved.
std::string file_key(const std::string& path);

// The same for many paths: folders already resolved are remembered, so that the thousands
// of names of a per-image stack cost one stat each.
class FileKeys {
public:
    std::string key(const std::string& path);

private:
    std::unordered_map<std::string, std::string> folders_;
};

struct NamedFile {
    std::string path;
    std::string role;  // e.g. "input stack", "physiological recording"
};

// Refuses, with a message naming both and status 1, a run in which a file it writes is
// the same file as one it reads, or as another file it writes. Call before opening
// anything for writing.
void refuse_overlaps(const std::vector<NamedFile>& reads, const std::vector<NamedFile>& writes);

}  // namespace fmri
