/*
 * Tests the file-system layer's handles and how it reports errors, using a temporary folder.
 * Stingy wraps the real calls from system_files() and alters only pread and pwrite: every other
 * transfer call fails with EINTR, and each remaining call moves at most a set number of bytes.
 * FileHandle's write_at and read_at must therefore retry and continue until the whole request is
 * moved. The second test opens a folder and a missing name, then uses FaultFiles to deny a read
 * and to make a close fail with EDQUOT. It checks errno and the handle's state after each step.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_files.h"
#include "fsys.h"
#include "support.h"

using namespace fmri;
using testing_support::TempDir;

namespace {

// The system, made stingy: every call is first interrupted, then moves at most `most`
// bytes; the sizes asked of it are noted.
class Stingy final : public FileSystem {
public:
    // most_ caps the bytes any one transfer passes to the real system. asked records the size each
    // non-interrupted call was asked for, before the cap is applied.
    explicit Stingy(std::size_t most) : most_(most) {}
    std::vector<std::size_t> asked;

    // Every call except pread and pwrite forwards unchanged, so opening, closing, stat and sync
    // behave as on the real system.
    int open(const std::string& path, int flags, mode_t mode) override { return sys().open(path, flags, mode); }
    std::int64_t pread(int fd, void* buf, std::size_t n, std::int64_t offset) override {
        // Reads and writes share one toggle, so the first, third, fifth and later odd-numbered
        // transfer calls on this object move nothing. Those calls are not recorded in asked.
        if (interrupt()) return -1;
        asked.push_back(n);
        // With most_ at 100000, any larger request returns a short count, and the caller must send
        // the rest at a later offset.
        return sys().pread(fd, buf, std::min(n, most_), offset);
    }
    std::int64_t pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset) override {
        if (interrupt()) return -1;
        asked.push_back(n);
        return sys().pwrite(fd, buf, std::min(n, most_), offset);
    }
    int close(int fd) override { return sys().close(fd); }
    int fstat(int fd, struct stat& st) override { return sys().fstat(fd, st); }
    int stat(const std::string& path, struct stat& st) override { return sys().stat(path, st); }
    int lstat(const std::string& path, struct stat& st) override { return sys().lstat(path, st); }
    int fsync(int fd) override { return sys().fsync(fd); }
    int make_temp(std::string& path_template, int suffix_length) override {
        return sys().make_temp(path_template, suffix_length);
    }
    int fchmod(int fd, mode_t mode) override { return sys().fchmod(fd, mode); }
    int fchown(int fd, uid_t uid, gid_t gid) override { return sys().fchown(fd, uid, gid); }
    int rename(const std::string& from, const std::string& to) override { return sys().rename(from, to); }
    int unlink(const std::string& path) override { return sys().unlink(path); }
    std::string real_path(const std::string& name) override { return sys().real_path(name); }

private:
    static FileSystem& sys() { return system_files(); }
    // Flips the flag on each call and returns the new value, so interrupted calls alternate with
    // real ones. errno is set only on an interrupted turn.
    bool interrupt() {
        interrupted_ = !interrupted_;
        if (interrupted_) errno = EINTR;
        return interrupted_;
    }
    std::size_t most_;
    bool interrupted_ = false;
};

// Non-constant bytes (i * 31 mod 251) make a misplaced or repeated piece show up as a mismatch.
// For example, bytes 0, 1 and 2 are 0, 31 and 62.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 251);
    return s;
}

}  // namespace

// Interrupted calls and partial transfers go on to the whole request; writes reach the
// system in pieces below 1 MiB, whatever the request.
TEST(FileHandle, TransfersGoOnAfterInterruptionsAndPartialCounts) {
    TempDir dir;
    // 3 MiB plus 5 bytes, so the last piece of any power-of-two split is short.
    const std::string data = pattern((std::size_t{3} << 20) + 5);
    // The first cap (2^30) is far above the request, so only interruptions occur. The cap of
    // 100000 adds partial counts as well.
    for (std::size_t most : {std::size_t{1} << 30, std::size_t{100000}}) {
        SCOPED_TRACE(most);
        Stingy fs(most);
        FileHandle out = fs.create(dir / "f");
        ASSERT_TRUE(out.is_open());
        // Written at offset 7, so the file begins with 7 zero bytes, which the read-back check
        // below expects.
        EXPECT_EQ(out.write_at(data.data(), data.size(), 7), data.size());
        // Every size that reaches the system, including retried remainders, must be at most 512
        // KiB.
        for (std::size_t n : fs.asked) EXPECT_LE(n, std::size_t{512} << 10);
        EXPECT_TRUE(out.close());
        EXPECT_EQ(testing_support::read_file(dir / "f"), std::string(7, '\0') + data);

        fs.asked.clear();
        FileHandle in = fs.open_read(dir / "f");
        std::string back(data.size(), '\0');
        EXPECT_EQ(in.read_at(back.data(), back.size(), 7), data.size());
        EXPECT_EQ(back, data);
        // Past the end: what is there, and no more.
        EXPECT_EQ(in.read_at(back.data(), back.size(), static_cast<std::int64_t>(data.size())), 7u);
    }
}

TEST(FileSystem, OpenRefusalsAndFailedCloses) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    testing_support::write_file(dir / "f", "abc");
    FileSystem& fs = system_files();

    // Cleared first, so the EISDIR check cannot pass on a value left over from earlier code.
    errno = 0;
    EXPECT_FALSE(fs.open_read(dir / "folder").is_open());
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(fs.open_read(dir / "missing").is_open());
    EXPECT_EQ(errno, ENOENT);

    // FaultFiles injects failures by path: opening f for reading is denied, and closing g fails
    // with EDQUOT.
    testing_support::FaultFiles faults;
    faults.deny_reads(dir / "f");
    faults.failed_close(dir / "g", EDQUOT);
    EXPECT_FALSE(faults.open_read(dir / "f").is_open());
    EXPECT_EQ(errno, EACCES);
    FileHandle g = faults.create(dir / "g");
    ASSERT_TRUE(g.is_open());
    // The failed close still leaves the handle closed. A second close therefore has nothing to do
    // and reports success.
    EXPECT_FALSE(g.close());
    EXPECT_EQ(errno, EDQUOT);
    EXPECT_FALSE(g.is_open());
    EXPECT_TRUE(g.close()) << "closing twice closes nothing";
}
