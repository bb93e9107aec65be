/*
 * Builds keys that name a file the same way however its path is spelled, and uses them to refuse a
 * run whose outputs coincide with its inputs or with each other. An existing file is keyed by
 * device and inode. A path that does not exist yet is keyed by its folder, made absolute and
 * canonical, plus its own name, and each folder's result is cached in the FileKeys instance.
 * refuse_overlaps keys every read first, then checks each write against those and against earlier
 * writes.
 */
#include "identity.h"

#include <filesystem>
#include <sys/stat.h>
#include <unordered_map>

#include "run.h"

namespace fmri {

// A fresh FileKeys per call, so nothing is cached between calls.
std::string file_key(const std::string& path) { return FileKeys().key(path); }

std::string FileKeys::key(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return "inode:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Not there (yet): its folder resolved, then its own name.
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    std::error_code ec;
    // A path ending in a separator, . or .. has no usable own name, so the whole path is resolved
    // instead.
    if (name.empty() || name == "." || name == "..") {
        auto c = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
        // On any error the key falls back to the path as given.
        return "path:" + (ec ? path : c.string());
    }
    const std::string folder = p.parent_path().string();
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        // A bare name has an empty parent and is taken relative to the current folder.
        auto c = std::filesystem::weakly_canonical(std::filesystem::absolute(folder.empty() ? "." : folder, ec), ec);
        it = folders_.emplace(folder, ec ? folder : c.string()).first;
    }
    return "path:" + (std::filesystem::path(it->second) / name).string();
}

void refuse_overlaps(const std::vector<NamedFile>& reads, const std::vector<NamedFile>& writes) {
    FileKeys keys;
    std::unordered_map<std::string, const NamedFile*> read_keys;
    for (const auto& r : reads) read_keys.emplace(keys.key(r.path), &r);
    std::unordered_map<std::string, const NamedFile*> write_keys;
    for (const auto& w : writes) {
        const std::string key = keys.key(w.path);
        if (auto it = read_keys.find(key); it != read_keys.end())
            fatal("Refused: the %s %s is the same file as the %s %s; nothing was written\n",
                  w.role.c_str(), w.path.c_str(), it->second->role.c_str(), it->second->path.c_str());
        // emplace keeps the first entry, so a repeated output is reported against the earlier one.
        if (auto [it, fresh] = write_keys.emplace(key, &w); !fresh)
            fatal("Refused: the %s %s is the same file as the %s %s; nothing was written\n",
                  w.role.c_str(), w.path.c_str(), it->second->role.c_str(), it->second->path.c_str());
    }
}

}  // namespace fmri
