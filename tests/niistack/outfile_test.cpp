/*
 * These tests check that OutFile writes to a second, pending file beside the target and leaves the
 * target untouched until commit, for both plain and gzip output. Dropping an unfinished file keeps
 * the old contents and removes the pending one. A commit replaces the target with the whole body.
 * Creating a file in a folder that does not exist fails, and the error names the path.
 */
#include "outfile.h"
#include "gunzip.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using testing_support::gunzip;
using testing_support::TempDir;

// A body larger than the writer's buffer, so that it is handed over in several pieces.
std::string big_body() {
    // Appends decimal counters and commas ("0,1,2,...") until the text reaches 1,500,000
    // characters, so the content also reveals any lost or repeated piece.
    std::string s;
    for (int i = 0; s.size() < 1500000; ++i) s += std::to_string(i) + ",";
    return s;
}

TEST(OutFile, AppearsOnlyWhenCommitted) {
    // Runs the whole scenario twice. The gzip pass reads the result back through gunzip, the plain
    // pass reads the raw bytes.
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        TempDir dir;
        const std::string path = dir / (gzip ? "out.nii.gz" : "out.img");
        // Gives the target prior contents so the test can tell whether it was replaced.
        testing_support::write_file(path, "old contents");
        const std::string body = big_body();
        {
            std::string error;
            auto f = fmri::niistack::OutFile::create(path, gzip, error);
            ASSERT_TRUE(f) << error;
            ASSERT_TRUE(f->write(body.data(), body.size()));
            // finish() alone publishes nothing: the target still reads "old contents", and a
            // second directory entry, the pending file, exists beside it.
            ASSERT_TRUE(f->finish());
            EXPECT_EQ(testing_support::read_file(path), "old contents");
            EXPECT_EQ(testing_support::entries(dir), 2u);
            // Dropped without commit: the old file stays, the temporary one goes.
        }
        EXPECT_EQ(testing_support::read_file(path), "old contents");
        EXPECT_EQ(testing_support::entries(dir), 1u);

        std::string error;
        auto f = fmri::niistack::OutFile::create(path, gzip, error);
        ASSERT_TRUE(f) << error;
        ASSERT_TRUE(f->write(body.data(), body.size()));
        // After commit, a single entry means no pending file is left behind.
        ASSERT_TRUE(f->commit()) << f->error();
        EXPECT_EQ(gzip ? gunzip(path) : testing_support::read_file(path), body);
        EXPECT_EQ(testing_support::entries(dir), 1u);
        // Masks the permissions down to the owner-read bit, so only that bit is checked.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_read,
                  std::filesystem::perms::owner_read);
    }
}

TEST(OutFile, AFolderThatCannotHoldItIsReported) {
    TempDir dir;
    std::string error;
    // The "missing" subfolder is never created, so create must return nothing and an error
    // mentioning that folder.
    auto f = fmri::niistack::OutFile::create(dir / "missing/out.img", false, error);
    EXPECT_FALSE(f);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

}  // namespace
