// The engine's worker helper: every job once, the failure of the lowest index.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/parallel.h"

using namespace orvane;

TEST(RunParallel, EveryJobOnce) {
    // Thread counts of 0, 1, 2 and 7 are crossed with job counts from none to far more than
    // threads, so every pairing must run each index exactly once.
    for (unsigned threads : {0u, 1u, 2u, 7u}) {
        for (size_t count : {0u, 1u, 3u, 100u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " jobs");
            // Atomic counters because jobs may run at the same time; a count of 2 shows a repeated
            // index and 0 a skipped one.
            std::vector<std::atomic<int>> runs(count);
            run_parallel(count, [&](size_t i) { ++runs[i]; }, threads);
            for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        }
    }
}

TEST(RunParallel, TheFailureOfTheLowestIndexIsRethrown) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::atomic<int> started{0};
        try {
            run_parallel(
                50,
                [&](size_t i) {
                    ++started;
                    // Two indices fail; with four threads job 31 can fail first in time, yet the
                    // rethrown message must still name job 30.
                    if (i == 30 || i == 31) throw std::runtime_error("job " + std::to_string(i));
                },
                threads);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 30");
        }
        // Every job handed out before the first failure ran.
        EXPECT_GE(started.load(), 31);
        // With one thread the jobs run in index order and stop at the failure, so exactly indices
        // 0 to 30 start, which makes 31 starts.
        if (threads == 1) EXPECT_EQ(started.load(), 31);
    }
}
