#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/StressTestManager.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "support/TempDir.hpp"

namespace kalvora::ops::testing {

// The console's controller as the stress test sees it; starting a broadcast succeeds unless a
// test says otherwise.
class FakeController : public StressTestController {
public:
    bool broadcastActive() const override { return active; }
    std::size_t rosterCount() const override { return roster; }
    std::size_t selectedCount() const override { return selected; }
    void selectAllStudents() override {
        ++selectAllCalls;
        selected = roster;
    }
    void startBroadcast() override {
        ++startCalls;
        if (startSucceeds) active = true;
        if (onStart) onStart();
    }
    void restartBroadcast() override { ++restartCalls; }
    void stopBroadcast() override {
        ++stopCalls;
        active = false;
    }
    void selectNoStudents() override { selected = 0; }

    // Runs inside startBroadcast, as the controller's own reactions would.
    std::function<void()> onStart;
    bool active = false;
    bool startSucceeds = true;
    std::size_t roster = 0;
    std::size_t selected = 0;
    int selectAllCalls = 0;
    int startCalls = 0;
    int restartCalls = 0;
    int stopCalls = 0;
};

// A manager on a virtual loop whose wall clock moves with the loop, starting at
// 2025-03-01 14:05:09.123 in a fixed +08:00 zone, so every time it prints is known.
class StressTestHarness : public ::testing::Test {
protected:
    static constexpr double loopStart = 1000.0;
    static constexpr double wallStart = 1740809109.123;  // 2025-03-01T06:05:09.123Z

    static void SetUpTestSuite() {
        // A POSIX zone rule needs no tz database on the machine.
        setenv("TZ", "CST-8", 1);
        tzset();
    }

    StressTestHarness() {
        manager = StressTestManager::create({
            .loop = loop,
            .monotonicClock = {},
            .wallClock = [this] { return wallStart + (loop.now() - loopStart); },
            .residentMemoryMB = [this] { return memoryMB; },
            .eventLogFile = logFile,
            .engageKeepAlive = [this] { ++keepAliveEngaged; },
            .releaseKeepAlive = [this] { ++keepAliveReleased; },
        });
        manager->bind(controller);
    }

    std::vector<std::string> eventMessages() const {
        std::vector<std::string> out;
        for (const auto& event : manager->recentEvents()) out.push_back(event.message);
        return out;
    }

    kalvora::testing::TempDir dir;
    std::filesystem::path logFile = dir / "state/Kalvora-StressTest.log";
    runtime::VirtualMainLoop loop{loopStart};
    std::optional<double> memoryMB = 42.0;
    int keepAliveEngaged = 0;
    int keepAliveReleased = 0;
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    std::shared_ptr<StressTestManager> manager;
};

}  // namespace kalvora::ops::testing
