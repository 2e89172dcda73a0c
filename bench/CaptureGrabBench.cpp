// The capture cost of one frame at 1080p: an MIT-SHM grab of a 1920x1080 monitor, the cursor
// drawn in, and the BGRX to NV12 conversion, through the same path a capture stream takes, on a
// private Xvfb. Without Xvfb the figure is skipped with the reason.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "SmokeRun.hpp"
#include "platform/x11/X11ScreenCapture.hpp"
#include "support/XvfbServer.hpp"

using kalvora::platform::CaptureConfiguration;
using kalvora::platform::CaptureError;
using kalvora::platform::ShareableContent;
using kalvora::platform::SharedPixelBuffer;
using kalvora::platform::X11ScreenCapture;
using kalvora::testing::XvfbServer;

namespace {

// Started once for every run of the benchmark function, ended when the program exits.
std::variant<std::unique_ptr<XvfbServer>, std::string>& desktop() {
    static std::variant<std::unique_ptr<XvfbServer>, std::string> server = [] {
        auto started = XvfbServer::start(1920, 1080);
        if (auto* xvfb = std::get_if<std::unique_ptr<XvfbServer>>(&started)) {
            // A desktop-like picture: a backdrop, a few windows, and the pointer over one of them.
            XvfbServer& x = **xvfb;
            x.createWindow(0, 0, 1920, 1080, 0x2d4f6c);
            x.createWindow(120, 80, 1100, 760, 0xf4f4f4);
            const xcb_window_t editor = x.createWindow(700, 300, 1000, 650, 0x1e1e1e);
            for (int line = 0; line < 30; ++line)
                x.fillRectangle(editor, 20, 20 + line * 20, 200 + (line * 137) % 700, 10, 0x9cdcfe);
            x.setSolidCursor(editor, 0xffffff, 16);
            x.warpPointer(960, 540);
        }
        return started;
    }();
    return server;
}

void BM_CaptureGrabConvert1080p(benchmark::State& state) {
    auto& server = desktop();
    if (auto* reason = std::get_if<std::string>(&server)) {
        state.SkipWithError(("no X server for the capture figure: " + *reason).c_str());
        return;
    }
    X11ScreenCapture capture(std::get<std::unique_ptr<XvfbServer>>(server)->displayName());
    auto content = capture.shareableContent();
    if (auto* error = std::get_if<CaptureError>(&content)) {
        state.SkipWithError(error->description.c_str());
        return;
    }
    const std::uint32_t display = std::get<ShareableContent>(content).displays.at(0).id;
    CaptureConfiguration configuration;
    configuration.width = 1920;
    configuration.height = 1080;
    configuration.showsCursor = true;
    constexpr const char* figure = "capture.grab_convert_ms_1080p";
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto frame = capture.grabFrame(display, configuration);
        spent += std::chrono::steady_clock::now() - begin;
        if (auto* error = std::get_if<CaptureError>(&frame)) {
            state.SkipWithError(error->description.c_str());
            return;
        }
        benchmark::DoNotOptimize(std::get<SharedPixelBuffer>(frame)->planes[0]);
    }
    // The figure's name ends in its resolution, not its unit, so it is a counter of that name.
    state.counters[figure] =
        std::chrono::duration<double, std::milli>(spent).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetLabel(std::string("figure=") + figure);
}
BENCHMARK(BM_CaptureGrabConvert1080p)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kalvora::bench::measuredOr(2.0, 0.01));

}  // namespace
