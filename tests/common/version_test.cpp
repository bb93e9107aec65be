// --version as the only word: every installed program names itself and the suite's version.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "version.h"

namespace {

// Own name and built path of every program, named as the user installs and calls them.
const std::vector<std::pair<std::string, std::string>> programs = {
    {"physregr-a", PROGRAM_PHYSREGR_A},   {"physregr-b", PROGRAM_PHYSREGR_B},
    {"phasecorr-a", PROGRAM_PHASECORR_A}, {"phasecorr-b", PROGRAM_PHASECORR_B},
    {"nifticonv", PROGRAM_NIFTICONV},     {"spiralmerge", PROGRAM_SPIRALMERGE},
    {"onefsplit", PROGRAM_ONEFSPLIT},     {"fmri-simulate", PROGRAM_FMRI_SIMULATE},
    {"fmri-stackstat", PROGRAM_FMRI_STACKSTAT},
#ifdef PROGRAM_NIISTACK
    {"niistack", PROGRAM_NIISTACK},
#endif
#ifdef PROGRAM_PHYSCONV
    {"physconv", PROGRAM_PHYSCONV},
#endif
};

TEST(Version, TheOnlyWordPrintsTheOwnNameAndVersion) {
    EXPECT_EQ(std::string(fmri::suite_version), "1.1.0");
    for (const auto& [name, path] : programs) {
        const auto r = testing_support::run({path, "--version"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, name + " 1.1.0\n") << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

// Among other words it is what it always was: here a word too few, so the usage text.
TEST(Version, AmongOtherWordsChangesNothing) {
    const auto r = testing_support::run({PROGRAM_PHYSREGR_A, "--version", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
}

}  // namespace
