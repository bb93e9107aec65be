// Output names checked against the inputs, each other and what already stands there.
#include "outputs.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using testing_support::TempDir;

// One check: the input and output paths given to check_outputs and the exact refusal text
// expected.
struct Case {
    const char* what;
    std::vector<std::string> inputs, outputs;
    std::string refusal;  // empty: accepted
};

TEST(CheckOutputs, RefusesInputsOtherOutputsAndSpecialFiles) {
    TempDir dir;
    testing_support::write_file(dir / "in.nii", "image");
    testing_support::write_file(dir / "old.img", "an earlier output");
    // A hard link, a relative symlink, a dangling symlink, a FIFO and a folder give each kind of
    // name the checks must see through or refuse.
    ASSERT_EQ(::link((dir / "in.nii").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(::symlink("in.nii", (dir / "soft").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);

    // P builds a path in the temporary folder. refused builds the expected message, which names
    // the output exactly as spelled in the list.
    const auto P = [&](const char* name) { return dir / name; };
    const auto refused = [&](const char* out, const std::string& why) {
        return "refusing to write " + P(out) + ": " + why;
    };
    // Accepted: new names, replacing an existing regular file, and a missing input. Refused: an
    // output that resolves to an input through any spelling or link in either direction, and an
    // output naming the same not-yet-made file as an earlier output. Also refused: an existing
    // dangling link, FIFO or folder, each reported by its kind.
    const std::vector<Case> cases = {
        {"new names", {P("in.nii")}, {P("a.img"), P("a.img.json")}, ""},
        {"an earlier output is replaced", {P("in.nii")}, {P("old.img")}, ""},
        {"a missing input", {P("gone.nii")}, {P("gone.img")}, ""},
        {"the input itself", {P("in.nii")}, {P("in.nii")}, refused("in.nii", "it is the input " + P("in.nii"))},
        {"the input spelled otherwise", {P("in.nii")}, {P("sub/../in.nii")},
         refused("sub/../in.nii", "it is the input " + P("in.nii"))},
        {"a hard link to the input", {P("in.nii")}, {P("hard")}, refused("hard", "it is the input " + P("in.nii"))},
        {"a link to the input", {P("in.nii")}, {P("soft")}, refused("soft", "it is the input " + P("in.nii"))},
        {"an input that links to the output", {P("soft")}, {P("in.nii")},
         refused("in.nii", "it is the input " + P("soft"))},
        {"one output twice, not yet made", {P("in.nii")}, {P("a.img"), P("b"), P("sub/../a.img")},
         refused("sub/../a.img", "it is also the output " + P("a.img"))},
        {"a dangling link", {P("in.nii")}, {P("dangling")}, refused("dangling", "it exists and is a symbolic link")},
        {"a FIFO", {P("in.nii")}, {P("b"), P("fifo")}, refused("fifo", "it exists and is a FIFO")},
        {"a folder", {P("in.nii")}, {P("sub")}, refused("sub", "it exists and is a folder")},
    };
    // Runs against the real file system, and the returned string must match the case exactly.
    for (const auto& c : cases)
        EXPECT_EQ(fmri::check_outputs(fmri::system_files(), c.inputs, c.outputs), c.refusal) << c.what;
}

TEST(NonRegularKind, NamesWhatAnInputIsWithoutOpeningIt) {
    TempDir dir;
    testing_support::write_file(dir / "f", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it would wait for a writer
    // A symlink to the FIFO is reported as a FIFO, so the kind is taken from the link's target.
    ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
    auto& fs = fmri::system_files();
    EXPECT_EQ(fmri::non_regular_kind(fs, dir / "f"), "");
    // A missing name gives an empty result, the same as a regular file.
    EXPECT_EQ(fmri::non_regular_kind(fs, dir / "missing"), "");
    EXPECT_EQ(fmri::non_regular_kind(fs, dir / "fifo"), "a FIFO");
    EXPECT_EQ(fmri::non_regular_kind(fs, dir / "to-fifo"), "a FIFO");
    // /dev/zero is a character device on Unix-like systems.
    EXPECT_EQ(fmri::non_regular_kind(fs, "/dev/zero"), "a character device");
    EXPECT_EQ(fmri::non_regular_kind(fs, dir.path().string()), "a folder");
}

}  // namespace
