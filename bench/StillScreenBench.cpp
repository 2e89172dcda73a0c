// What a broadcast of a still screen costs the console: a ScreenBroadcaster with the real X11
// capture and the real encoders on a private 1920x1080 Xvfb, started, let settle, then this
// process's CPU time over ten seconds in which nothing on the screen changes, as a percentage of
// one core. A teacher who pauses on a slide should not pay for the broadcast. Without Xvfb the
// figure is skipped with the reason.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "SmokeRun.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "runtime/AsioMainLoop.hpp"
#include "support/XvfbServer.hpp"

using kalvora::testing::XvfbServer;

namespace {

using namespace std::chrono_literals;

double processCpuSeconds() {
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
    kalvora::runtime::AsioMainLoop& loop() { return loop_; }

  private:
    kalvora::runtime::AsioMainLoop loop_;
    std::thread thread_;
};

void BM_StillScreenBroadcastCpu(benchmark::State& state) {
    const auto window = kalvora::bench::measuredOr<std::chrono::seconds>(10s, 1s);
    constexpr const char* figure = "capture.still_screen_cpu_pct";
    auto started = XvfbServer::start(1920, 1080);
    if (auto* reason = std::get_if<std::string>(&started)) {
        state.SkipWithError(("no X server for the still-screen figure: " + *reason).c_str());
        return;
    }
    XvfbServer& xvfb = *std::get<std::unique_ptr<XvfbServer>>(started);
    // A desktop-like picture with a text editor in front; the pointer rests outside it.
    xvfb.createWindow(0, 0, 1920, 1080, 0x2d4f6c);
    const xcb_window_t editor = xvfb.createWindow(300, 150, 1200, 800, 0x1e1e1e);
    for (int line = 0; line < 35; ++line)
        xvfb.fillRectangle(editor, 20, 20 + line * 20, 200 + (line * 137) % 900, 10, 0x9cdcfe);
    xvfb.warpPointer(1800, 1000);
    xvfb.sync();
    // The system capture service finds its server through $DISPLAY, as the console does.
    xvfb.exportDisplay();

    double percent = 0;
    std::int64_t packetsWhileStill = 0;
    for (auto _ : state) {
        LoopThread loop;
        kalvora::capture::ScreenBroadcasterOptions options;
        options.captureService = kalvora::platform::makeSystemScreenCapture();
        options.mainThread = kalvora::runtime::executorOf(loop.loop());
        options.timerLoop = &loop.loop();
        auto broadcaster = kalvora::capture::ScreenBroadcaster::create(options);
        std::atomic<std::int64_t> packets{0};
        broadcaster->setOnFrame([&packets](const kalvora::runtime::SharedBytes&) { ++packets; });
        broadcaster->setQuality(kalvora::capture::BroadcastQuality::automatic);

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
        // The first picture and its refinement come at once; the still screen starts after.
        std::this_thread::sleep_for(kalvora::bench::measuredOr<std::chrono::seconds>(2s, 1s));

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
BENCHMARK(BM_StillScreenBroadcastCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
