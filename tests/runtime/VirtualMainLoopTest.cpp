#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/VirtualMainLoop.hpp"

using kalvora::runtime::TimerHandle;
using kalvora::runtime::VirtualMainLoop;

TEST(VirtualMainLoop, FiresDueTimersInOrderOfDueTimeThenScheduling) {
    VirtualMainLoop loop;
    std::vector<std::string> fired;
    loop.postAfter(2.0, [&] { fired.push_back("b@2"); });
    loop.postAfter(1.0, [&] { fired.push_back("a@1"); });
    loop.postAfter(2.0, [&] { fired.push_back("c@2"); });
    loop.post([&] { fired.push_back("now"); });

    loop.advance(1.5);
    EXPECT_EQ(fired, (std::vector<std::string>{"now", "a@1"}));
    loop.advance(0.5);
    EXPECT_EQ(fired, (std::vector<std::string>{"now", "a@1", "b@2", "c@2"}));
}

TEST(VirtualMainLoop, RepeatingTimerTicksEveryIntervalAndSeesItsDueTime) {
    VirtualMainLoop loop(0.0);
    std::vector<double> ticks;
    loop.repeatEvery(3.0, [&] { ticks.push_back(loop.now()); });
    loop.advance(10.0);
    EXPECT_EQ(ticks, (std::vector<double>{3.0, 6.0, 9.0}));
    EXPECT_DOUBLE_EQ(loop.now(), 10.0);
}

TEST(VirtualMainLoop, CancelledTimersNeverRunAndATimerCanCancelItself) {
    VirtualMainLoop loop(0.0);
    int oneShot = 0, repeating = 0;
    TimerHandle once = loop.postAfter(1.0, [&] { ++oneShot; });
    TimerHandle every;
    every = loop.repeatEvery(1.0, [&] {
        if (++repeating == 2) every.cancel();
    });
    EXPECT_TRUE(once.isActive());
    once.cancel();
    loop.advance(5.0);
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(repeating, 2);
    EXPECT_FALSE(every.isActive());
    EXPECT_EQ(loop.pendingCount(), 0U);
}

TEST(VirtualMainLoop, TasksScheduledByTasksRunWithinTheSameAdvanceWhenDue) {
    VirtualMainLoop loop(0.0);
    std::vector<double> times;
    loop.postAfter(1.0, [&] {
        times.push_back(loop.now());
        loop.postAfter(0.5, [&] { times.push_back(loop.now()); });
        loop.postAfter(5.0, [&] { times.push_back(loop.now()); });
    });
    loop.advance(2.0);
    EXPECT_EQ(times, (std::vector<double>{1.0, 1.5}));
    loop.advance(4.0);
    EXPECT_EQ(times, (std::vector<double>{1.0, 1.5, 6.0}));
}
