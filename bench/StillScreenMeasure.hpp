// The still-screen figure's measurement, shared by the X11 and the Wayland capture: a
// ScreenBroadcaster with the real capture and encoders, started, let settle, then this process's
// CPU time over ten seconds in which nothing on the screen changes, as a percentage of one core.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "SmokeRun.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "runtime/AsioMainLoop.hpp"

namespace kalvora::bench {

inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the loop on a thread of its own for as long as this object lives.
class LoopThread {
  public:
    LoopThread() : thread_([this] { loop_.run(); }) {}
    ~LoopThread() {
        loop_.stop();
        thread_.join();
    }
    runtime::AsioMainLoop& loop() { return loop_; }

  private:
    runtime::AsioMainLoop loop_;
    std::thread thread_;
};

// `makeService` gives the capture service; `afterStart` (optional) runs once the broadcast runs,
// before it settles (a compositor that sends pictures only on a change gets one there).
inline void measureStillScreen(
    benchmark::State& state, const char* figure,
    const std::function<std::shared_ptr<platform::ScreenCaptureService>()>& makeService,
    const std::function<void()>& afterStart = {}) {
    using namespace std::chrono_literals;
    const auto window = measuredOr<std::chrono::seconds>(10s, 1s);
    double percent = 0;
    std::int64_t packetsWhileStill = 0;
    for (auto _ : state) {
        LoopThread loop;
        capture::ScreenBroadcasterOptions options;
        options.captureService = makeService();
        options.mainThread = runtime::executorOf(loop.loop());
        options.timerLoop = &loop.loop();
        auto broadcaster = capture::ScreenBroadcaster::create(options);
        std::atomic<std::int64_t> packets{0};
        broadcaster->setOnFrame([&packets](const runtime::SharedBytes&) { ++packets; });
        broadcaster->setQuality(capture::BroadcastQuality::automatic);

        auto result = std::make_shared<std::promise<std::string>>();
        broadcaster->start(
            1, false, [result] { result->set_value(""); },
            [result](const std::string& error) { result->set_value(error); });
        auto future = result->get_future();
        if (future.wait_for(30s) != std::future_status::ready) {
            state.SkipWithError("the broadcast did not start within 30 s");
            broadcaster->stop();
            return;
        }
        if (const std::string error = future.get(); !error.empty()) {
            state.SkipWithError(("the broadcast did not start: " + error).c_str());
            broadcaster->stop();
            return;
        }
        if (afterStart)
            afterStart();
        // The first picture and its refinement come at once; the still screen starts after.
        std::this_thread::sleep_for(measuredOr<std::chrono::seconds>(2s, 1s));

        const std::int64_t packetsBefore = packets.load();
        const double cpuBefore = processCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const double cpu = processCpuSeconds() - cpuBefore;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        percent = cpu / wall * 100;
        packetsWhileStill = packets.load() - packetsBefore;
        broadcaster->stop();
        broadcaster.reset();
    }
    state.counters[figure] = percent;
    state.counters["still_packets"] = static_cast<double>(packetsWhileStill);
    state.SetLabel(std::string("figure=") + figure);
}

}  // namespace kalvora::bench
