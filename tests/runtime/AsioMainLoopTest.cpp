#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/AsioMainLoop.hpp"
#include "runtime/SerialQueue.hpp"

using kalvora::runtime::AsioMainLoop;
using kalvora::runtime::SerialQueue;

// The real loop is exercised end to end: posts from another thread, a one-shot and a repeating
// timer, cancellation, and stop from inside a task. Timing is not asserted beyond ordering.
TEST(AsioMainLoop, RunsPostsAndTimersUntilStopped) {
    AsioMainLoop loop;
    std::atomic<int> ticks{0};
    std::atomic<bool> cancelledRan{false};
    std::vector<int> order;
    auto cancelled = loop.postAfter(0.01, [&] { cancelledRan = true; });
    cancelled.cancel();
    auto repeating = loop.repeatEvery(0.005, [&] { ++ticks; });
    std::thread poster([&] { loop.post([&] { order.push_back(1); }); });
    poster.join();
    loop.postAfter(0.05, [&] {
        order.push_back(2);
        repeating.cancel();
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(ticks.load(), 1);
    EXPECT_FALSE(cancelledRan.load());
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
    SerialQueue queue("kalvora.test.serial");
    std::vector<int> seen;  // touched only on the queue
    std::atomic<int> concurrent{0}, maxConcurrent{0};
    for (int i = 0; i < 200; ++i) {
        queue.post([&, i] {
            const int now = ++concurrent;
            if (now > maxConcurrent) maxConcurrent = now;
            seen.push_back(i);
            --concurrent;
        });
    }
    bool onQueue = false;
    queue.sync([&] { onQueue = queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(seen.size(), 200U);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(maxConcurrent.load(), 1);
    EXPECT_EQ(queue.label(), "kalvora.test.serial");
}
