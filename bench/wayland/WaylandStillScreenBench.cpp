// The still-screen figure on a Wayland desktop: the same measurement as the X11 one
// (StillScreenMeasure.hpp) with the capture going through the desktop portal and PipeWire, on
// the headless sway of scripts/wayland-session (scripts/bench-wayland starts it). Outside that
// session the figure is skipped with the reason.
#include <benchmark/benchmark.h>

#include "StillScreenMeasure.hpp"
#include "platform/wayland/PortalScreenCapture.hpp"
#include "support/WaylandSession.hpp"

namespace {

using kalvora::testing::WaylandSession;

void BM_PortalStillScreenBroadcastCpu(benchmark::State& state) {
    constexpr const char* figure = "capture.portal_still_screen_cpu_pct";
    if (!WaylandSession::present()) {
        state.SkipWithError(WaylandSession::absentReason().c_str());
        return;
    }
    auto service = kalvora::platform::makeSystemScreenCapture();
    auto* portal = dynamic_cast<kalvora::platform::PortalScreenCapture*>(service.get());
    if (portal == nullptr) {
        state.SkipWithError("the session did not choose the portal capture");
        return;
    }
    portal->requestPermission();
    if (!portal->waitForRequest(30.0) || !portal->preflightPermission()) {
        state.SkipWithError(
            ("the portal granted no screen: " + portal->permissionProblem()).c_str());
        return;
    }
    // The same kind of picture as the X11 figure's: a desktop behind an editor-dark backdrop.
    kalvora::bench::measureStillScreen(
        state, figure, [service] { return service; },
        [] { WaylandSession::setBackground(0x2d4f6c); });
}
BENCHMARK(BM_PortalStillScreenBroadcastCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
