#include <gtest/gtest.h>

#include <string>

#include "stack.h"

using namespace fmri;

TEST(ByteOrder, SwapRulesOnThisHost) {
    ASSERT_FALSE(host_big_endian) << "the suite targets little-endian hosts";
    struct Case { SwapRule rule; bool bigin; bool want; } cases[] = {
        {SwapRule::when_order_differs, false, false},    {SwapRule::when_order_differs, true, true},
        {SwapRule::little_host_and_bigin, false, false}, {SwapRule::little_host_and_bigin, true, true},
        {SwapRule::big_host_only, false, false},         {SwapRule::big_host_only, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(must_swap(c.rule, c.bigin), c.want);
}

TEST(ImageNames, NumberFromOneWithAtLeastThreeDigits) {
    EXPECT_EQ(image_name("run", 0), "run.001");
    EXPECT_EQ(image_name("run", 41), "run.042");
    EXPECT_EQ(image_name("run", 998), "run.999");
    EXPECT_EQ(image_name("run", 999), "run.1000");
    const std::string long_base(500, 'x');
    EXPECT_EQ(image_name(long_base, 123455), long_base + ".123456");
}

TEST(FinishStatus, ZeroWhenCleanOtherwiseOneWithASummary) {
    TransferLog log;
    EXPECT_EQ(finish_status(log), 0);
    log.failed_reads = 2;
    log.failed_writes = 1;
    log.file_failed("x.retcof");
    log.file_failed("x.retcof");
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish_status(log), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Run incomplete: 2 image(s) could not be read, 1 image(s) could not be written; "
              "writes to x.retcof failed\n");
}
