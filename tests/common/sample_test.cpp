/*
 * Tests to_sample for float and double input, which truncates toward zero, clamps to -32768..32767
 * and returns false for non-finite values, and the fatal error raised when a run-sized store
 * cannot be allocated.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include "run.h"
#include "sample.h"

using fmri::sample_t;
using fmri::to_sample;

TEST(SampleConversion, TruncatesTowardZeroAndSaturates) {
    // Run in both precisions: 32767.5 truncates to 32767, -32768.9 toward zero to -32768, and 3e9
    // or 1e30 clamp at the ends.
    struct Case { double in; sample_t want; } cases[] = {
        {0.0, 0},        {3.5, 3},        {-3.5, -3},       {49.99993, 49},
        {32766.9, 32766}, {32767.0, 32767}, {32767.5, 32767}, {40000.0, 32767},
        {-32768.0, -32768}, {-32768.9, -32768}, {-40000.0, -32768},
        {3e9, 32767},    {-3e9, -32768},  {1e30, 32767},    {-1e30, -32768},
    };
    for (const auto& c : cases) {
        sample_t got = 123;
        ASSERT_TRUE(to_sample(static_cast<float>(c.in), got)) << c.in;
        EXPECT_EQ(got, c.want) << "float " << c.in;
        got = 123;
        ASSERT_TRUE(to_sample(c.in, got)) << c.in;
        EXPECT_EQ(got, c.want) << "double " << c.in;
    }
}

TEST(SampleConversion, ReportsNonFiniteWithoutTouchingTheSample) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        // The sample is preset so the test can see that a false return leaves it untouched.
        sample_t got = 77;
        EXPECT_FALSE(to_sample(v, got));
        EXPECT_EQ(got, 77);
        // saturate_sample maps non-finite input to 0 instead of reporting it.
        EXPECT_EQ(fmri::saturate_sample(v), 0);
    }
}

TEST(RunSizedStores, AllocationFailureIsAClearFatalError) {
    testing::internal::CaptureStderr();
    // 2^42 floats need 2^44 bytes; make_store throws RunExit, the message naming the store reaches
    // stderr, and report_exit gives status 1.
    bool ended = false;
    try {
        // Far more than any machine has: the allocation fails instead of the process.
        auto v = fmri::make_store<float>(std::size_t{1} << 42, "the test store");
        (void)v;
    } catch (const fmri::RunExit& e) {
        ended = fmri::report_exit(e) == 1;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(err.find("Cannot allocate memory for the test store"), std::string::npos) << err;
}
