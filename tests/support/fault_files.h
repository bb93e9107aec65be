// A file system that passes every call to the real one except those a test told it to
// fail: the faults a full disk, a failing device or a permission would cause, made the
// same way for every user (root included) and on every machine.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fsys.h"

namespace testing_support {

class FaultFiles final : public fmri::FileSystem {
public:
    explicit FaultFiles(fmri::FileSystem& real = fmri::system_files()) : real_(real) {}

    // Files are named as the run names them, relative to the working folder or not, links
    // followed; a fault on a folder also applies to everything in it.

    // Reads of the file find its end at byte `at`.
    void short_read(const std::string& path, std::int64_t at) { shorts_[key(path)] = at; }
    // Writes fail with ENOSPC once the file has taken `bytes` bytes (0: at the first one).
    void full_disk(const std::string& path, std::int64_t bytes) { full_[key(path)] = bytes; }
    // Closing the file fails with `err` (the file is closed all the same).
    void failed_close(const std::string& path, int err = EIO) { closes_[key(path)] = err; }
    // Opening the file for reading fails with `err`.
    void deny_reads(const std::string& path, int err = EACCES) { read_denials_[key(path)] = err; }
    // Opening the file for writing, or creating a file in the folder or below it, fails
    // with `err`.
    void deny_writes(const std::string& path, int err = EACCES) { write_denials_[key(path)] = err; }

    // Syncing the file (or a folder: the folder itself too) fails with `err`.
    void failed_sync(const std::string& path, int err = EIO) { syncs_[key(path)] = err; }
    // Syncing the folder itself fails with `err`; the files in it sync.
    void failed_folder_sync(const std::string& path, int err = EIO) { folder_syncs_[key(path)] = err; }

    // Every path the run opened, in order (one entry per successful open).
    const std::vector<std::string>& opened() const { return opened_; }
    // The syncs and renames, in order, with absolute link-free paths: "fsync PATH" and
    // "rename FROM TO", whether they succeeded or not.
    const std::vector<std::string>& durability_calls() const { return durability_; }

    int open(const std::string& path, int flags, mode_t mode) override;
    std::int64_t pread(int fd, void* buf, std::size_t n, std::int64_t offset) override;
    std::int64_t pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset) override;
    int close(int fd) override;
    int fstat(int fd, struct stat& st) override { return real_.fstat(fd, st); }
    int stat(const std::string& path, struct stat& st) override { return real_.stat(path, st); }
    int lstat(const std::string& path, struct stat& st) override { return real_.lstat(path, st); }
    int fsync(int fd) override;
    int make_temp(std::string& path_template, int suffix_length) override;
    int fchmod(int fd, mode_t mode) override { return real_.fchmod(fd, mode); }
    int fchown(int fd, uid_t uid, gid_t gid) override { return real_.fchown(fd, uid, gid); }
    int rename(const std::string& from, const std::string& to) override;
    int unlink(const std::string& path) override { return real_.unlink(path); }
    std::string real_path(const std::string& name) override { return real_.real_path(name); }

private:
    // The absolute, link-free spelling of a path, for as much of it as exists.
    static std::string key(const std::string& path);
    static std::string parent(const std::string& key);
    // The fault set for the path or the nearest folder holding it.
    template <class V>
    static const V* find(const std::map<std::string, V>& faults, const std::string& key);

    fmri::FileSystem& real_;
    std::map<std::string, std::int64_t> shorts_, full_;
    std::map<std::string, int> closes_, read_denials_, write_denials_, syncs_, folder_syncs_;
    std::map<int, std::string> open_;           // descriptor -> key
    std::map<std::string, std::int64_t> taken_;  // bytes written, per key
    std::vector<std::string> opened_;
    std::vector<std::string> durability_;
};

}  // namespace testing_support
