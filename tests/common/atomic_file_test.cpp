// The temporary-then-rename output file, and creating over an existing file.
#include "atomic_file.h"
#include "fault_files.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

using testing_support::TempDir;

// Restores the umask a test changed.
struct UmaskGuard {
    mode_t old;
    explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
    ~UmaskGuard() { ::umask(old); }
};

TEST(AtomicFile, AppearsOnlyOnCommitWithTheUsualMode) {
    UmaskGuard mask(022);
    TempDir dir;
    testing_support::write_file(dir / "out.bin", "the old contents, longer than the new");
    std::string error;
    auto f = fmri::AtomicFile::create(fmri::system_files(), dir / "out.bin", error);
    ASSERT_TRUE(f) << error;
    const std::string big(700 * 1024, 'b');  // past the buffer, written directly
    ASSERT_TRUE(f->write("head:", 5));
    ASSERT_TRUE(f->write(big.data(), big.size()));
    ASSERT_TRUE(f->write_at("H", 1, 0));
    ASSERT_TRUE(f->write(":tail", 5));
    EXPECT_EQ(testing_support::read_file(dir / "out.bin"), "the old contents, longer than the new");
    ASSERT_TRUE(f->commit()) << f->error();
    EXPECT_EQ(testing_support::read_file(dir / "out.bin"), "Head:" + big + ":tail");
    struct stat st;
    ASSERT_EQ(::stat((dir / "out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testing_support::entries(dir), 1u);
}

TEST(AtomicFile, DroppedOrFailedLeavesNothing) {
    TempDir dir;
    std::string error;
    {
        auto f = fmri::AtomicFile::create(fmri::system_files(), dir / "out.bin", error);
        ASSERT_TRUE(f) << error;
        ASSERT_TRUE(f->write("x", 1));
    }
    EXPECT_EQ(testing_support::entries(dir), 0u);

    testing_support::FaultFiles faults;
    faults.full_disk(dir.path().string(), 10);
    auto f = fmri::AtomicFile::create(faults, dir / "out.bin", error);
    ASSERT_TRUE(f) << error;
    const std::string big(600 * 1024, 'b');
    EXPECT_FALSE(f->write(big.data(), big.size()));
    EXPECT_NE(f->error().find("No space left"), std::string::npos) << f->error();
    EXPECT_FALSE(f->commit());
    f.reset();
    EXPECT_EQ(testing_support::entries(dir), 0u);
}

TEST(FileSystemCreate, TruncatesALongerFile) {
    TempDir dir;
    testing_support::write_file(dir / "f", std::string(10000, 'x'));
    {
        fmri::FileHandle h = fmri::system_files().create(dir / "f");
        ASSERT_TRUE(h.is_open());
        ASSERT_EQ(h.write_at("short", 5, 0), 5u);
        ASSERT_TRUE(h.close());
    }
    EXPECT_EQ(testing_support::read_file(dir / "f"), "short");
}

}  // namespace
