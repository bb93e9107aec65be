/*
 * These are table-driven tests of slice_times and parse_sidecar. slice_times turns a Sidecar's
 * SliceTiming and SliceEncodingDirection, plus a slice count and TR, into one time per slice or an
 * error. parse_sidecar reads JSON text into a Sidecar and rejects the wrong shapes or types. Each
 * timing case fills only the two timing fields. An empty expected list means only a non-empty
 * error is checked. Otherwise the error must be empty, the times must match to the last bit, and
 * the sequential flag must match.
 */
#include "slicetimes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fmri::niistack::Sidecar;

struct TimesCase {
    const char* name;
    // Unset means the sidecar has no SliceTiming, which is the case where sequential times are
    // expected.
    std::optional<std::vector<double>> timing;
    std::string direction;
    // Number of slices in the stack, passed to slice_times as its count.
    std::int64_t nslc;
    double tr;
    std::vector<double> want;  // empty: an error is expected
    // Whether slice_times must report that it made up sequential times itself.
    bool sequential;
};

TEST(SliceTimes, FromSidecarValues) {
    const double tr = 2.0;
    const std::vector<double> interleaved = {0.0, 1.0, 0.25, 1.25, 0.5};
    // Examples from the table: "k-" reverses the list, so {0,1,0.25,1.25,0.5} becomes
    // {0.5,1.25,0.25,1.0,0.0}. Sequential times are i*tr/nslc, so nslc 2 and tr 1.0 give {0, 0.5}.
    // A time equal to tr (2.0) or below zero (-0.1) is refused, as is a list longer or shorter
    // than nslc.
    const TimesCase cases[] = {
        {"taken as given", interleaved, "", 5, tr, interleaved, false},
        {"k is the stack's own order", interleaved, "k", 5, tr, interleaved, false},
        {"k- runs from the last slice", interleaved, "k-", 5, tr, {0.5, 1.25, 0.25, 1.0, 0.0}, false},
        // The same double expression the tools' sequential order uses, bit for bit.
        {"sequential without SliceTiming", std::nullopt, "", 3, 2.1, {0.0, 1 * 2.1 / 3, 2 * 2.1 / 3}, true},
        {"sequential ignores k-", std::nullopt, "k-", 2, 1.0, {0.0, 0.5}, true},
        {"i refused", interleaved, "i", 5, tr, {}, false},
        {"j- refused", interleaved, "j-", 5, tr, {}, false},
        {"i refused even without times", std::nullopt, "i", 5, tr, {}, false},
        {"too few times", interleaved, "k", 6, tr, {}, false},
        {"too many times", interleaved, "k", 4, tr, {}, false},
        {"a time at TR", std::vector<double>{0.0, 2.0}, "", 2, tr, {}, false},
        {"a negative time", std::vector<double>{0.0, -0.1}, "", 2, tr, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sidecar s;
        s.slice_timing = c.timing;
        s.slice_encoding_direction = c.direction;
        auto st = fmri::niistack::slice_times(s, c.nslc, c.tr);
        // When an error is expected, the returned times and flag are not looked at.
        if (c.want.empty()) {
            EXPECT_FALSE(st.error.empty());
            continue;
        }
        EXPECT_EQ(st.error, "");
        EXPECT_EQ(st.times, c.want);  // exact: these times are printed with every digit
        EXPECT_EQ(st.sequential, c.sequential);
    }
}

TEST(Sidecar, FieldsAndTheirTypes) {
    // ok says whether parsing must succeed.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"RepetitionTime": 0.8, "SliceTiming": [0, 0.4], "SliceEncodingDirection": "k-",
            "EchoTime": 0.03})", true},
        {"{}", true},
        {"not json", false},
        {"[0.8]", false},
        {R"({"RepetitionTime": "0.8"})", false},
        {R"({"RepetitionTime": 0})", false},
        {R"({"RepetitionTime": -1})", false},
        {R"({"SliceTiming": 0.4})", false},
        {R"({"SliceTiming": [0, "0.4"]})", false},
        {R"({"SliceEncodingDirection": 3})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto s = fmri::niistack::parse_sidecar(c.text, error);
        // Success and the error text must agree: either a value and no message, or no value and a
        // message.
        EXPECT_EQ(s.has_value(), c.ok);
        EXPECT_EQ(error.empty(), c.ok);
    }
    // Parses the first, complete case again to check that each value lands in its own field.
    std::string error;
    auto s = fmri::niistack::parse_sidecar(cases[0].text, error);
    ASSERT_TRUE(s);
    // An exact compare is fine because the JSON 0.8 and the literal 0.8 parse to the same double.
    EXPECT_EQ(s->repetition_time, 0.8);
    EXPECT_EQ(s->slice_timing, (std::vector<double>{0, 0.4}));
    EXPECT_EQ(s->slice_encoding_direction, "k-");
}

}  // namespace
