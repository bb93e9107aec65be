/*
 * Tests parse_efile, which fills an ExamHeader from exam file text, and readihdr, which reads that
 * text from a file first. Fixture text from EfileFields is edited with replaced so that each case
 * changes or breaks one key. The checks cover the return code, which names the first missing
 * required key, the fields filled before it, how slice lines with shared digits are told apart,
 * and that out-of-range values or an unreadable file end the run, as capture_end records.
 */
#include <gtest/gtest.h>

#include <functional>

#include "efile.h"
#include "fixtures.h"
#include "support.h"

using namespace fmri::nifticonv;
using nctest::EfileFields;
using nctest::replaced;

namespace {

// Every case passes the name E, which the messages of runs ended by a bad value must contain.
int parse(const std::string& text, ExamHeader& h) { return parse_efile(text, h, "E"); }

}  // namespace

TEST(NifticonvEfile, FillsEveryField) {
    ExamHeader h;
    ASSERT_EQ(parse(EfileFields{}.text(), h), 0);
    // Run number 42 is zero-padded to five digits in the image file name; wider numbers keep all
    // their digits.
    EXPECT_EQ(h.imgfile, "P00042.7.mag");
    EXPECT_EQ(h.nslc, 24);
    EXPECT_EQ(h.nframes, 150);
    // slspace is slice thickness plus skip: 4 + 1 = 5.
    EXPECT_EQ(h.slspace, 5.0f);
    EXPECT_EQ(h.tr, 2000.0f);
    EXPECT_EQ(h.npix, 64);
    EXPECT_EQ(h.pixsize, 3.75f);
    EXPECT_EQ(h.ob_plane, 2);
    EXPECT_EQ(h.start_loc, (Point{0, 0, 60}));
    EXPECT_EQ(h.gw_point1, (Point{0, 0, 0}));
    EXPECT_EQ(h.gw_point2, (Point{0, 10, 0}));
    EXPECT_EQ(h.gw_point3, (Point{10, 0, 0}));
    EXPECT_EQ(h.gw_point1_last, (Point{0, 0, 115}));  // after "slice =24", not "slice =2"
}

TEST(NifticonvEfile, KeysValuesAndCodes) {
    const std::string base = EfileFields{}.text();
    // Each case gives the edited text, the code parse must return and, where fields must still
    // hold certain values afterwards, a check on the header.
    struct Case {
        const char* what;
        std::string text;
        int code;
        std::function<void(const ExamHeader&)> check;
    } cases[] = {
        {"five-digit run", replaced(base, "runnum = 42", "runnum = 12345"), 0,
         [](const ExamHeader& h) { EXPECT_EQ(h.imgfile, "P12345.7.mag"); }},
        {"short run", replaced(base, "runnum = 42", "runnum = 7"), 0,
         [](const ExamHeader& h) { EXPECT_EQ(h.imgfile, "P00007.7.mag"); }},
        {"wide run", replaced(base, "runnum = 42", "runnum = 1234567"), 0,
         [](const ExamHeader& h) { EXPECT_EQ(h.imgfile, "P1234567.7.mag"); }},
        {"no blank before =", replaced(base, "runnum = 42", "runnum=5"), -1, nullptr},
        {"value on the next line, none before it",
         replaced(replaced(base, "runnum = 42", "runnum =\n  42"), "time/frame = 2000",
                  "time/frame =2000"),
         0,
         [](const ExamHeader& h) {
             // Whitespace, newline included, may come between the = and the value, and none is
             // needed; but the key itself must match exactly, so "runnum=5" is not found and gives
             // -1.
             EXPECT_EQ(h.imgfile, "P00042.7.mag");
             EXPECT_EQ(h.tr, 2000.0f);
         }},
        {"thickness plus gap",
         replaced(replaced(base, "slice thick = 4", "slice thick = 2.5"), "skip = 1", "skip = 0.5"), 0,
         [](const ExamHeader& h) { EXPECT_EQ(h.slspace, 3.0f); }},
        {"thickness that does not scan counts 0", replaced(base, "slice thick = 4", "slice thick = abc"), 0,
         [](const ExamHeader& h) { EXPECT_EQ(h.slspace, 1.0f); }},
        {"no ob_plane: earlier fields filled", replaced(base, "ob_plane = 2", "plane = 2"), -9,
         [](const ExamHeader& h) {
             // Codes run from -1 to -12 in the order keys are looked up, and the lookup stops at
             // the first missing one: ob_plane gives -9, every field before it is set, and
             // start_loc, looked up after it, stays at its default.
             EXPECT_EQ(h.nslc, 24);
             EXPECT_EQ(h.nframes, 150);
             EXPECT_EQ(h.slspace, 5.0f);
             EXPECT_EQ(h.npix, 64);
             EXPECT_EQ(h.tr, 2000.0f);
             EXPECT_EQ(h.pixsize, 3.75f);
             EXPECT_EQ(h.start_loc, (Point{}));
         }},
        {"no slquant", replaced(base, "slquant =", "slquant="), -2, nullptr},
        {"no frames", replaced(base, "num time frames", "num frames"), -3, nullptr},
        {"no thickness", replaced(base, "slice thick", "slice_thick"), -4, nullptr},
        {"no skip", replaced(base, "skip =", "gap ="), -5, nullptr},
        {"no imgsize", replaced(base, "imgsize", "matrix"), -6, nullptr},
        {"no time/frame", replaced(base, "time/frame", "time per frame"), -7, nullptr},
        {"no pixel size", replaced(base, "pixel size", "pixsize"), -8, nullptr},
        {"no start_loc", replaced(base, "start_loc=", "start_loc ="), -10, nullptr},
        {"slice =10 and =12 are not slice 1", replaced(base, "slice =1\n", "slice =100\n"), -11, nullptr},
        {"no last slice line", replaced(base, "slice =24\n", "slice = 24\n"), -12,
         [](const ExamHeader& h) { EXPECT_EQ(h.gw_point3, (Point{10, 0, 0})); }},
        {"corner points must follow the slice line directly",
         replaced(base, "slice =1\ngw_point1=", "slice =1\n gw_point1="), 0,
         [](const ExamHeader& h) {
             // A slice line not directly followed by gw_point1= leaves its corners unread, yet the
             // code is still 0.
             EXPECT_EQ(h.gw_point1, (Point{}));
             EXPECT_EQ(h.gw_point3, (Point{}));
         }},
        {"a short corner point leaves the rest as they were",
         replaced(base, "gw_point2= 0 10 0\n", "gw_point2= 3 10\n"), 0,
         [](const ExamHeader& h) {
             // gw_point2 keeps the two numbers it got, while gw_point3 stays unread; the code is
             // still 0.
             EXPECT_EQ(h.gw_point1, (Point{0, 0, 0}));
             EXPECT_EQ(h.gw_point2, (Point{3, 10, 0}));  // the third value stays 0
             EXPECT_EQ(h.gw_point3, (Point{}));
         }},
        {"numbers across lines", replaced(base, "start_loc= 0 0 60", "start_loc=\n1\n\t2   \n3"), 0,
         [](const ExamHeader& h) { EXPECT_EQ(h.start_loc, (Point{1, 2, 3})); }},
    };
    // A thickness that does not scan counts as 0, so slspace is 0 + 1 = 1; 2.5 + 0.5 gives 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExamHeader h;
        EXPECT_EQ(parse(c.text, h), c.code);
        if (c.check) c.check(h);
    }
}

TEST(NifticonvEfile, SliceLinesMatchOnlyWithTheirOwnNumber) {
    // Slices 10 and 12 listed before slice 1, and slice 2 (the last) after slice 24.
    const std::string text =
        "runnum = 1\nslquant = 2\nnum time frames = 3\nslice thick = 4\nskip = 0\nimgsize = 8\n"
        "time/frame = 1000\npixel size = 2\nob_plane = 1\nstart_loc= 0 0 0\n"
        "slice =10\ngw_point1= 9 9 9\ngw_point2= 9 9 9\ngw_point3= 9 9 9\n"
        "slice =12\ngw_point1= 8 8 8\n"
        "slice =1\ngw_point1= 1 2 3\ngw_point2= 4 5 6\ngw_point3= 7 8 9\n"
        "slice =24\ngw_point1= 7 7 7\n"
        "slice =2\ngw_point1= 1 2 13\n";
    // The expected corners are those under the line that is exactly "slice =1", and the last
    // corner is 1 2 13 from "slice =2"; the 9s, 8s and 7s under the other lines must go unused.
    ExamHeader h;
    ASSERT_EQ(parse(text, h), 0);
    EXPECT_EQ(h.gw_point1, (Point{1, 2, 3}));
    EXPECT_EQ(h.gw_point2, (Point{4, 5, 6}));
    EXPECT_EQ(h.gw_point3, (Point{7, 8, 9}));
    EXPECT_EQ(h.gw_point1_last, (Point{1, 2, 13}));
}

TEST(NifticonvEfile, SingleSliceNeedsNoLastSliceLine) {
    EfileFields s;
    s.nslc = 1;
    s.last = {5, 5, 5};  // never read
    ExamHeader h;
    // With one slice the fixture writes only "slice =1" and no last-slice corner is looked up, so
    // gw_point1_last stays zero.
    ASSERT_EQ(parse(s.text(), h), 0);
    EXPECT_EQ(h.nslc, 1);
    EXPECT_EQ(h.gw_point1_last, (Point{}));
}

TEST(NifticonvEfile, NumbersAFieldCannotHoldEndTheRun) {
    const std::string base = EfileFields{}.text();
    struct Case {
        std::string from, to, key;
    } cases[] = {
        {"slquant = 24", "slquant = 4294967320", "\"slquant =\""},
        {"runnum = 42", "runnum = -2147483649", "\"runnum =\""},
        {"num time frames = 150", "num time frames = 99999999999", "\"num time frames =\""},
        {"pixel size = 3.75", "pixel size = nan", "\"pixel size =\""},
        {"time/frame = 2000", "time/frame = inf", "\"time/frame =\""},
        {"skip = 1", "skip = 1e39", "\"skip =\""},
        {"start_loc= 0 0 60", "start_loc= 0 -Infinity 60", "\"start_loc=\""},
        {"gw_point3= 10 0 0", "gw_point3= 10 0 NaN", "\"slice =1\""},
        {"gw_point1= 0 0 115", "gw_point1= 0 0 1e400", "\"slice =24\""},
    };
    // Each value does not fit its field: 4294967320 is 2^32 + 24, -2147483649 is one below the
    // smallest 32-bit int, 1e39 exceeds the largest float, 1e400 the largest double. The run must
    // end with status 1 and a message naming the Efile and the key, or for a corner point the
    // slice line it follows.
    for (const auto& c : cases) {
        ExamHeader h;
        auto e = nctest::capture_end([&] { parse(replaced(base, c.from, c.to), h); });
        EXPECT_TRUE(e.ended) << c.to;
        EXPECT_EQ(e.status, 1) << c.to;
        EXPECT_NE(e.err.find("Efile E:"), std::string::npos) << e.err;
        EXPECT_NE(e.err.find(c.key), std::string::npos) << e.err;
    }
}

TEST(NifticonvEfile, ReadsTheWholeFileAndStopsAtANul) {
    testing_support::TempDir dir;
    // Far longer than a 10000-character buffer would hold.
    const std::string filler = std::string(50000, 'x') + "\n";
    testing_support::write_file(dir / "long", filler + EfileFields{}.text());
    ExamHeader h;
    // readihdr gives parse_efile's codes, so 0 shows every key after the 50001-byte line was
    // found.
    EXPECT_EQ(readihdr(dir / "long", h, fmri::system_files()), 0);
    EXPECT_EQ(h.gw_point1_last, (Point{0, 0, 115}));

    // The text is searched as a C string: keys after a NUL byte are never seen.
    testing_support::write_file(dir / "nul", std::string("runnum = 1\n") + '\0' + EfileFields{}.text());
    ExamHeader n;
    // Only runnum, before the NUL, is found; slquant is looked up next, hence -2.
    EXPECT_EQ(readihdr(dir / "nul", n, fmri::system_files()), -2);
    EXPECT_EQ(n.imgfile, "P00001.7.mag");
}

TEST(NifticonvEfile, UnreadableFileEndsTheRun) {
    testing_support::TempDir dir;
    for (const std::string& path : {dir / "missing", dir.path().string()}) {
        ExamHeader h;
        auto e = nctest::capture_end([&] { readihdr(path, h, fmri::system_files()); });
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err.rfind("Can't open Efile " + path + "!\n", 0), 0u) << e.err;
        // The message has exactly one more line after the "Can't open Efile" line.
        EXPECT_EQ(testing_support::count_of(e.err, "\n"), 2u) << e.err;
    }
}
