#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmdline.h"
#include "run.h"

using namespace fmri::cli;

namespace {

struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

std::string letters_of(const std::vector<Option>& opts) {
    std::string s;
    for (const auto& o : opts) s += std::string(1, o.letter) + "=" + o.value + ";";
    return s;
}

}  // namespace

TEST(ScanOptions, TakesLeadingOptionsOnlyAndNeverReorders) {
    struct Case { std::vector<std::string> words; std::string want; } cases[] = {
        {{"prog", "-b", "-N", "32", "in", "out"}, "b=;N=32;"},
        {{"prog", "-N32", "-bB", "in", "-e"}, "N=32;b=;B=;"},  // -e after a word is positional
        {{"prog", "in", "-b"}, ""},
        {{"prog", "-b", "--", "-B", "x"}, "b=;"},
        {{"prog", "-N", "8", "-N", "16", "x"}, "N=8;N=16;"},  // the caller keeps the last
        {{"prog", "-t", "-5", "x"}, "t=-5;"},
    };
    for (auto& c : cases) {
        Argv a(c.words);
        EXPECT_EQ(letters_of(scan_options(a.argc(), a.argv(), "bBN:et:")), c.want) << c.words[1];
        EXPECT_EQ(a.words, c.words) << "the words must not be permuted";
    }
}

TEST(ScanOptions, UnknownLetterOrMissingValuePrintsTurkeyAndEndsWithStatus1) {
    for (std::vector<std::string> words : {std::vector<std::string>{"prog", "-x", "in"},
                                           std::vector<std::string>{"prog", "-b", "-N"}}) {
        Argv a(words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            scan_options(a.argc(), a.argv(), "bN:");
            ADD_FAILURE() << "no exit for " << words[1];
        } catch (const fmri::RunExit& e) {
            EXPECT_EQ(e.status, 1);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "U turkey!  Poopoo switches or args.  Try again.\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the library's own diagnostics are off";
    }
}

TEST(LenientNumbers, IntegersTakeTheLeadingDecimalPrefix) {
    struct Case { const char* word; std::optional<int> want; } cases[] = {
        {"12", 12},           {"  -7x", -7},           {"+5", 5},
        {"abc", 0},           {"", 0},                 {"3.9", 3},
        {"0x1F", 0},          {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"4294967320", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient_int(c.word), c.want) << "'" << c.word << "'";
}

TEST(LenientNumbers, RealsAreFiniteDecimalNumbersStoredAsFloat) {
    struct Case { const char* word; std::optional<float> want; } cases[] = {
        {"2.5", 2.5f},   {"2", 2.0f},     {".5", 0.5f},     {" 2.5s", 2.5f}, {"-1.25", -1.25f},
        {"1e3", 1000.f}, {"1e", 1.0f},    {"1e+", 1.0f},    {"abc", 0.0f},   {"", 0.0f},
        {"0.1", 0.1f},   {"1999.9", 1999.9f},
        {"nan", std::nullopt}, {"-inf", std::nullopt}, {"Infinity", std::nullopt},
        {"0x10", std::nullopt}, {"1e39", std::nullopt}, {"-1e400", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient_real(c.word), c.want) << "'" << c.word << "'";
}

TEST(LenientNumbers, CheckedFormsRefuseWithAMessage) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(int_word("5000000000", "nframes"), fmri::RunExit);
    EXPECT_THROW(real_word("nan", "time/frm(s)"), fmri::RunExit);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nframes '5000000000'"), std::string::npos) << err;
    EXPECT_NE(err.find("time/frm(s) 'nan'"), std::string::npos) << err;
    EXPECT_EQ(int_word("abc", "nslc"), 0);
}
