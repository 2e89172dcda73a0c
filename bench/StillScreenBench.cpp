// What a broadcast of a still screen costs the console: a ScreenBroadcaster with the real X11
// capture and the real encoders on a private 1920x1080 Xvfb, started, let settle, then this
// process's CPU time over ten seconds in which nothing on the screen changes, as a percentage of
// one core. A teacher who pauses on a slide should not pay for the broadcast. Without Xvfb the
// figure is skipped with the reason.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <variant>

#include "SmokeRun.hpp"
#include "StillScreenMeasure.hpp"
#include "support/XvfbServer.hpp"

using kalvora::testing::XvfbServer;

namespace {

void BM_StillScreenBroadcastCpu(benchmark::State& state) {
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

    kalvora::bench::measureStillScreen(state, figure,
                                       [] { return kalvora::platform::makeSystemScreenCapture(); });
}
BENCHMARK(BM_StillScreenBroadcastCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
