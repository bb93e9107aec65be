// The temporary-then-rename output file, and creating over an existing file.
#include "atomic_file.h"
#include "fault_files.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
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

// Files that go together are all finished (their data synced) before any is renamed, and
// each folder entry is synced after its rename: a crash of the machine then leaves under
// each name the old file or the new one, complete.
TEST(AtomicFile, SyncsTheDataBeforeTheRenameAndTheFolderAfterIt) {
    TempDir dir;
    const std::string d = std::filesystem::weakly_canonical(dir.path()).string();
    testing_support::FaultFiles faults;
    std::string error;
    auto a = fmri::AtomicFile::create(faults, dir / "a", error);
    auto b = fmri::AtomicFile::create(faults, dir / "b", error);
    ASSERT_TRUE(a && b) << error;
    ASSERT_TRUE(a->write("A", 1) && b->write("B", 1));
    ASSERT_TRUE(a->finish() && b->finish());
    ASSERT_TRUE(a->commit() && b->commit()) << a->error() << b->error();
    const auto& calls = faults.durability_calls();
    ASSERT_EQ(calls.size(), 6u) << testing::PrintToString(calls);
    const auto is_temp_of = [&](const std::string& path, const std::string& name) {
        return path.starts_with(d + "/") && std::regex_match(path.substr(d.size() + 1),
                                                            std::regex("\\." + name + "\\.[A-Za-z0-9_]{6}\\.tmp"));
    };
    const std::string temp_a = calls[0].substr(6), temp_b = calls[1].substr(6);
    EXPECT_EQ(calls[0].substr(0, 6), "fsync ");
    EXPECT_TRUE(is_temp_of(temp_a, "a")) << temp_a;
    EXPECT_EQ(calls[1].substr(0, 6), "fsync ");
    EXPECT_TRUE(is_temp_of(temp_b, "b")) << temp_b;
    EXPECT_EQ(calls[2], "rename " + temp_a + " " + d + "/a");
    EXPECT_EQ(calls[3], "fsync " + d);
    EXPECT_EQ(calls[4], "rename " + temp_b + " " + d + "/b");
    EXPECT_EQ(calls[5], "fsync " + d);
    EXPECT_EQ(testing_support::read_file(dir / "a"), "A");
}

// A failed sync is a failed write: the old file stays under the name, and no temporary
// file is left. A folder that fails to sync comes after the rename, which stands.
TEST(AtomicFile, AFailedSyncIsAFailedWrite) {
    TempDir dir;
    testing_support::write_file(dir / "out.bin", "old");
    testing_support::FaultFiles faults;
    faults.failed_sync(dir.path().string(), EIO);
    std::string error;
    auto f = fmri::AtomicFile::create(faults, dir / "out.bin", error);
    ASSERT_TRUE(f) << error;
    ASSERT_TRUE(f->write("new", 3));
    EXPECT_FALSE(f->commit());
    EXPECT_EQ(f->error(), "cannot sync " + (dir / "out.bin") + ": Input/output error");
    f.reset();
    EXPECT_EQ(testing_support::read_file(dir / "out.bin"), "old");
    EXPECT_EQ(testing_support::entries(dir), 1u);

    // The folder alone fails: the file has its new contents, and the caller is told.
    testing_support::FaultFiles folder_faults;
    folder_faults.failed_folder_sync(dir.path().string(), EIO);
    auto g = fmri::AtomicFile::create(folder_faults, dir / "out.bin", error);
    ASSERT_TRUE(g) << error;
    ASSERT_TRUE(g->write("new", 3));
    EXPECT_FALSE(g->commit());
    EXPECT_EQ(g->error(), "cannot sync the folder of " + (dir / "out.bin") + ": Input/output error");
    g.reset();
    EXPECT_EQ(testing_support::read_file(dir / "out.bin"), "new");
    EXPECT_EQ(testing_support::entries(dir), 1u);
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
