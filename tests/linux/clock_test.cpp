#include <gtest/gtest.h>

#include "linux_internal.h"

namespace
{

TEST(CalibrationClock, ScalesNanosecondsTo1193180PerSecond)
{
    struct Case {
        int64_t sec;
        long nsec;
        int64_t counts;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1193180},
        {0, 500000000, 596590},
        {0, 999999999, 1193179}, /* rounds down, never reaches the next second */
        {0, 250000000, 298295},
        {10LL * 365 * 86400, 0, 10LL * 365 * 86400 * 1193180}, /* ten years up: no overflow */
    };
    for (const auto &c : cases)
        EXPECT_EQ(linux_uclock_counts(c.sec, c.nsec), c.counts) << c.sec << " s " << c.nsec << " ns";
}

} // namespace
