/*
 * Implements a FileSystem that forwards calls to a real one but fails chosen paths. Each fault map
 * is keyed by absolute, link-resolved path, and find walks from a key up through its folders, so a
 * fault on a folder covers what lies below it. open and make_temp record each descriptor's key in
 * open_, and later pread, pwrite, close and fsync look faults up through that key. pwrite counts
 * bytes per key in taken_ to act as a device that fills up.
 */
#include "fault_files.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>

namespace testing_support {

// weakly_canonical resolves links for the existing prefix. If it fails, the absolute spelling is
// used instead. lexically_normal removes "." and "..", so that different spellings of one file
// match.
std::string FaultFiles::key(const std::string& path) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(path, ec);
    const auto canon = std::filesystem::weakly_canonical(abs, ec);
    return (ec ? abs : canon).lexically_normal().string();
}

// Returns everything before the last slash. The max with 1 keeps "/" for a top-level key such as
// "/a".
std::string FaultFiles::parent(const std::string& key) { return key.substr(0, std::max<std::size_t>(key.rfind('/'), 1)); }

template <class V>
const V* FaultFiles::find(const std::map<std::string, V>& faults, const std::string& key) {
    // Drops one component per round: "/t/d/f" checks "/t/d/f", then "/t/d", then "/t", and stops
    // before "/".
    for (std::string at = key;;) {
        if (const auto it = faults.find(at); it != faults.end()) return &it->second;
        const std::size_t slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0) return nullptr;
        at.resize(slash);
    }
}

int FaultFiles::open(const std::string& path, int flags, mode_t mode) {
    const std::string k = key(path);
    // Any mode other than read-only, O_RDWR included, counts as a write.
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    const int* err = nullptr;
    if (!writes) {
        err = find(read_denials_, k);
    } else if (const auto it = write_denials_.find(k); it != write_denials_.end()) {
        err = &it->second;
    } else if (flags & O_CREAT) {
        err = find(write_denials_, parent(k));
    }
    if (err) {
        errno = *err;
        return -1;
    }
    const int fd = real_.open(path, flags, mode);
    if (fd >= 0) {
        open_[fd] = k;
        opened_.push_back(path);
    }
    return fd;
}

std::int64_t FaultFiles::pread(int fd, void* buf, std::size_t n, std::int64_t offset) {
    // At or past the cut the read returns 0 (end of file); otherwise n is clipped. For example, at
    // 6, offset 4, n 8 gives 2 bytes.
    if (const std::int64_t* at = find(shorts_, open_[fd])) {
        if (offset >= *at) return 0;
        n = std::min<std::size_t>(n, static_cast<std::size_t>(*at - offset));
    }
    return real_.pread(fd, buf, n, offset);
}

std::int64_t FaultFiles::pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset) {
    const std::string& k = open_[fd];
    // With room 10 and taken 6, a write of 8 writes only 4; the next write fails with ENOSPC.
    if (const std::int64_t* room = find(full_, k)) {
        std::int64_t& taken = taken_[k];
        if (taken >= *room) {
            errno = ENOSPC;
            return -1;
        }
        n = std::min<std::size_t>(n, static_cast<std::size_t>(*room - taken));
        const std::int64_t r = real_.pwrite(fd, buf, n, offset);
        if (r > 0) taken += r;
        return r;
    }
    return real_.pwrite(fd, buf, n, offset);
}

int FaultFiles::close(int fd) {
    const std::string k = open_[fd];
    open_.erase(fd);
    // The real close runs first, so the descriptor is released even when a fault is reported.
    const int r = real_.close(fd);
    if (const int* err = find(closes_, k)) {
        errno = *err;
        return -1;
    }
    return r;
}

int FaultFiles::fsync(int fd) {
    const std::string& k = open_[fd];
    durability_.push_back("fsync " + k);
    const auto folder = folder_syncs_.find(k);
    // folder_syncs_ is matched exactly and takes precedence; otherwise syncs_ is searched upward.
    if (const int* err = folder != folder_syncs_.end() ? &folder->second : find(syncs_, k)) {
        errno = *err;
        return -1;
    }
    return real_.fsync(fd);
}

int FaultFiles::rename(const std::string& from, const std::string& to) {
    durability_.push_back("rename " + key(from) + " " + key(to));
    return real_.rename(from, to);
}

int FaultFiles::make_temp(std::string& path_template, int suffix_length) {
    // A temporary file counts as created in its template's folder, so a write denial there or
    // above fails it.
    if (const int* err = find(write_denials_, parent(key(path_template)))) {
        errno = *err;
        return -1;
    }
    const int fd = real_.make_temp(path_template, suffix_length);
    if (fd >= 0) {
        open_[fd] = key(path_template);
        opened_.push_back(path_template);
    }
    return fd;
}

}  // namespace testing_support
