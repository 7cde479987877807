// JobQueue: every posted job runs once, no more than the most workers at a time, a job posted
// while others run starts beside them, and finish returns after the last one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "update/JobQueue.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(5);

TEST(JobQueue, EachJobRunsOnceAtMostTheMostAtATimeAndFinishWaitsForAll) {
    constexpr size_t kJobs = 64, kWorkers = 3;
    std::vector<std::atomic<int>> runs(kJobs);
    std::atomic<int> running{0}, most{0};
    {
        JobQueue queue(kWorkers);
        for (size_t i = 0; i < kJobs; ++i)
            queue.post([&, i] {
                const int now = ++running;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                ++runs[i];
                --running;
            });
        queue.finish();
        for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i], 1) << "job " << i;
    }
    EXPECT_LE(most, int(kWorkers));
}

// The first job waits for the second: with one worker busy, the second must get a worker of its
// own rather than wait behind the first.
TEST(JobQueue, AJobPostedWhileAnotherRunsStartsBesideIt) {
    std::promise<void> secondRan;
    std::future<void> second = secondRan.get_future();
    std::atomic<bool> firstSawSecond{false};
    JobQueue queue(2);
    queue.post([&] { firstSawSecond = second.wait_for(kLimit) == std::future_status::ready; });
    queue.post([&] { secondRan.set_value(); });
    queue.finish();
    EXPECT_TRUE(firstSawSecond);
}

TEST(JobQueue, NothingPostedFinishesAtOnceAndTheDestructorFinishes) {
    std::atomic<int> ran{0};
    {
        JobQueue empty(4);
        empty.finish();
        JobQueue queue(4);
        queue.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 1);
}

}  // namespace
