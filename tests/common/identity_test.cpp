/*
 * Tests file identity. file_key must give equal keys for two names of one file: symbolic and hard
 * links, spellings with . and .., and not-yet-existing names that resolve to the same place.
 * refuse_overlaps must reject any write target that is the same file as a read, or as an earlier
 * write target, and it must do so before anything is written. overlap_message runs refuse_overlaps
 * with stderr captured and returns the printed text, or an empty string on acceptance.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "identity.h"
#include "run.h"
#include "support.h"

using namespace fmri;
using testing_support::TempDir;

namespace {

// Empty when the files are accepted, otherwise the message printed.
std::string overlap_message(const std::vector<NamedFile>& reads, const std::vector<NamedFile>& writes) {
    testing::internal::CaptureStderr();
    try {
        refuse_overlaps(reads, writes);
    } catch (const RunExit& e) {
        // A refusal throws RunExit, and report_exit prints its message to stderr and must give
        // status 1.
        EXPECT_EQ(fmri::report_exit(e), 1);
    }
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(FileIdentity, LinksAndSpellingsOfOneFileAreTheSameFile) {
    TempDir dir;
    testing_support::write_file(dir / "phys", "1 -9999");
    std::filesystem::create_symlink(dir / "phys", dir / "link");
    std::filesystem::create_hard_link(dir / "phys", dir / "hard");
    std::filesystem::create_directory(dir / "sub");
    const std::string phys = dir / "phys";
    struct Case { std::string a, b; bool same; } cases[] = {
        {phys, dir / "link", true},
        {phys, dir / "hard", true},
        {phys, (dir / "sub") + "/../phys", true},
        {phys, (dir / ".") + "/phys", true},
        {dir / "new.img", (dir / "sub") + "/../new.img", true},  // neither exists yet
        {dir / "new.img", dir / "other.img", false},
        {phys, dir / "new.img", false},
    };
    // Only equality of keys is compared, never their contents.
    for (const auto& c : cases) EXPECT_EQ(file_key(c.a) == file_key(c.b), c.same) << c.a << " vs " << c.b;
}

TEST(FileIdentity, OverlapsAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    testing_support::write_file(dir / "phys", "1 -9999");
    testing_support::write_file(dir / "in.img", "xx");
    std::filesystem::create_symlink(dir / "phys", dir / "out-link");
    const std::vector<NamedFile> reads{{dir / "in.img", "input stack"}, {dir / "phys", "physiological recording"}};

    EXPECT_EQ(overlap_message(reads, {{dir / "out.img", "output stack"}, {dir / "phys.rvhr", "series file"}}), "");
    // out-link is a symlink to phys. The message names the output as spelled and the input under
    // its own name, then states that nothing was written.
    EXPECT_EQ(overlap_message(reads, {{dir / "out-link", "output stack"}}),
              "Refused: the output stack " + (dir / "out-link") + " is the same file as the physiological recording " +
                  (dir / "phys") + "; nothing was written\n");
    // Two write targets naming one file: the later target is reported against the earlier one.
    EXPECT_NE(overlap_message(reads, {{dir / "w.img", "weight file"}, {(dir / ".") + "/w.img", "output stack"}})
                  .find("the output stack " + (dir / ".") + "/w.img is the same file as the weight file"),
              std::string::npos);
    // phys still holds its original 7 bytes ("1 -9999"), so the refusal came before anything
    // opened it for writing.
    EXPECT_EQ(std::filesystem::file_size(dir / "phys"), 7u);
}
