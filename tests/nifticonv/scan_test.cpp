// The Efile's numbers are read the way "%d" and "%f" read them; the library's own sscanf is
// the reference wherever it gives a usable value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scan.h"

using namespace fmri::nifticonv;

namespace {

// Shared inputs for both library comparisons. They cover leading whitespace, signs, partial
// exponents, hexadecimal floats, cut-short "inf" and "nan" spellings, empty text and values near
// the float limits, so each one is checked against whatever sscanf does with it.
const char* const number_texts[] = {
    "42", "  \n\t 7", "-15", "+8", "00012", "-0", "12abc", "100ergs", "1e5x", "1e+x", "1.5e",
    "1e+-5", "9e-", "1E+5", "0.5e+3x", "1.", ".5", "-.5", "+.5", ".5e", "0.e5", "1..2", "1.2.3",
    "1e5e3", "1,5", "3.75", "1999.9", "-1e-3", "1e-50", "0e99999999999", "1e-99999999999",
    "0x1.8p3", "0X1P-2", "0x1p", "0x1p+", "0x1p-x", "0x1p1f", "0x1e3", "0x1e+5", "0xe+5",
    "0x1.8e", "0x.8", "0x.", "0x1.", "-0x1", "-0x1p", "00x1", "0x0x1", "0.x", "0xAbC.dEp1",
    "0x", "0xg", "0xp3", "0xx", "-0x", "+0x", ".", "-.", "+.e1", "e5", "-", "+", "- 5", "+-1",
    "in", "inx", "infin", "infinit", "-in", "na", "", "   ", "x1", "16777217", "0.1",
    "340282346638528859811704183484516925440", "1.17549435e-38", "1e-45",
};

}  // namespace

TEST(NifticonvScan, RealMatchesTheLibraryWhereverItGivesAFiniteValue) {
    for (const char* text : number_texts) {
        float want = -777.0f;
        int used = -1;
        // %n stores how many characters sscanf consumed, and only when the %f before it succeeded,
        // so `used` is read only on the n == 1 path.
        int n = std::sscanf(text, "%f%n", &want, &used);
        RealScan got = scan_real(text);
        // sscanf gives 0 or EOF when nothing converts, as with "" or "x1"; in either case
        // scan_real must report no_match, whatever the value.
        if (n != 1) {
            EXPECT_EQ(got.status, ScanStatus::no_match) << "'" << text << "'";
            continue;
        }
        // This is a precondition on the inputs: every library success in this list is finite, and
        // non-finite results are tested as unusable further down.
        ASSERT_TRUE(std::isfinite(want)) << text;
        ASSERT_EQ(got.status, ScanStatus::ok) << "'" << text << "'";
        // memcmp compares bit patterns, so "-0" read as +0 fails here, although == on floats would
        // accept it.
        EXPECT_EQ(std::memcmp(&got.value, &want, sizeof want), 0)
            << "'" << text << "' gives " << got.value << ", the library " << want;
        // The count of characters taken must also agree, so partial forms such as "1.5e" or "0x1p"
        // have to stop where the library stops.
        EXPECT_EQ(got.end - text, used) << "characters taken from '" << text << "'";
    }
}

TEST(NifticonvScan, IntMatchesTheLibraryInsideTheIntRange) {
    for (const char* text : number_texts) {
        int want = -777, used = -1;
        // The same comparison for %d; `used` again counts the characters consumed.
        int n = std::sscanf(text, "%d%n", &want, &used);
        IntScan got = scan_int(text);
        if (n != 1) {
            EXPECT_EQ(got.status, ScanStatus::no_match) << "'" << text << "'";
            continue;
        }
        // strtoll sets errno only on error, so a stale ERANGE left by an earlier call would
        // otherwise misclassify the text.
        errno = 0;
        const long long wide = std::strtoll(text, nullptr, 10);
        // Example: "340282346638528859811704183484516925440" overflows long long, giving ERANGE.
        // Text that fits long long but not int takes the same branch, while "16777217" stays on
        // the ok path.
        if (errno == ERANGE || wide < INT_MIN || wide > INT_MAX) {
            EXPECT_EQ(got.status, ScanStatus::unusable) << text;  // the library would wrap it
            continue;
        }
        ASSERT_EQ(got.status, ScanStatus::ok) << "'" << text << "'";
        EXPECT_EQ(got.value, want) << text;
        EXPECT_EQ(got.end - text, used) << text;
    }
}

TEST(NifticonvScan, ValuesAFieldCannotHoldAreUnusableNotWrapped) {
    // Each int limit is paired with one step past it. INT_MIN is written as -2147483647 - 1
    // because the literal 2147483648 is not an int.
    struct Case { const char* text; ScanStatus status; int value; } ints[] = {
        {"2147483647", ScanStatus::ok, 2147483647},
        {"-2147483648", ScanStatus::ok, -2147483647 - 1},
        {"2147483648", ScanStatus::unusable, 0},
        {"-2147483649", ScanStatus::unusable, 0},
        {"4294967320", ScanStatus::unusable, 0},  // the library's %d makes this 24
        {"99999999999999999999999999", ScanStatus::unusable, 0},
    };
    for (const auto& c : ints) {
        IntScan s = scan_int(c.text);
        EXPECT_EQ(s.status, c.status) << c.text;
        if (c.status == ScanStatus::ok) {
            EXPECT_EQ(s.value, c.value) << c.text;
        }
    }
    // Results that read as NaN or infinity, and results that overflow float (1e39, 0x1p128), must
    // come back unusable rather than ok with a non-finite value. Each of them must also name the
    // offending item.
    for (const char* text : {"nan", "-NaN", "nanx", "nan(12)", "inf", "-Infinity", "infinityx",
                             "+INF", "1e39", "-1e400", "0x1p128",
                             "340282356779733661637539395458142568448"}) {
        RealScan s = scan_real(text);
        EXPECT_EQ(s.status, ScanStatus::unusable) << text;
        EXPECT_FALSE(s.item.empty()) << text;
    }
}

TEST(NifticonvScan, FormatStoresEachConversionAsItSucceedsAndStopsAtTheFirstFailure) {
    struct Case {
        const char* text;
        int assigned;
        bool unusable;
        float a, b, c;
    } cases[] = {
        {"start_loc= 1 2 3", 3, false, 1, 2, 3},
        {"start_loc=1\n\n2\t3", 3, false, 1, 2, 3},
        {"start_loc= 1e 2 3", 3, false, 1, 2, 3},  // "1e" is taken whole and reads 1
        {"start_loc= 1 2x 3", 2, false, 1, 2, -1},
        {"start_loc= 1 x 3", 1, false, 1, -1, -1},
        {"start_loc=", 0, false, -1, -1, -1},
        {"start_loc= 1 nan 3", 1, true, 1, -1, -1},
        {"start_loc = 1 2 3", 0, false, -1, -1, -1},  // the literal must match
    };
    for (const auto& c : cases) {
        float v[3] = {-1, -1, -1};
        // Each %f in the format gets one pair, and its second member receives the float; the first
        // member is left null here.
        FormatScan s = scan_format(c.text, "start_loc= %f %f %f",
                                   {{nullptr, &v[0]}, {nullptr, &v[1]}, {nullptr, &v[2]}});
        EXPECT_EQ(s.assigned, c.assigned) << c.text;
        EXPECT_EQ(s.unusable, c.unusable) << c.text;
        EXPECT_EQ(v[0], c.a) << c.text;
        EXPECT_EQ(v[1], c.b) << c.text;
        EXPECT_EQ(v[2], c.c) << c.text;
        // The library comparison is skipped for unusable text, because sscanf would store NaN
        // where scan_format stores nothing.
        if (!c.unusable) {
            float w[3] = {-1, -1, -1};
            int n = std::sscanf(c.text, "start_loc= %f %f %f", &w[0], &w[1], &w[2]);
            // sscanf returns EOF (-1) for "start_loc=", where input ends before the first
            // conversion; max maps that to the 0 that scan_format reports.
            EXPECT_EQ(std::max(n, 0), c.assigned) << c.text;  // EOF when nothing was read
            // The comparison covers the -1 sentinels too, so a slot written after the first
            // failure shows up here.
            EXPECT_EQ(std::memcmp(v, w, sizeof v), 0) << c.text;
        }
    }
}
