#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DesktopServices.hpp"
#include "runtime/Executor.hpp"
#include "runtime/MainLoop.hpp"
#include "runtime/ProcessArguments.hpp"

namespace kalvora::runtime {
class SettingsStore;
}
namespace kalvora::capture {
class ScreenBroadcaster;
}

namespace kalvora::app {

class TeacherViewModel;

// A machine given with --peer: dialled directly, for networks without mDNS.
struct DirectPeer {
    std::string host;
    std::uint16_t port = 0;
};

// HOST, HOST:PORT, [V6]:PORT or a bare IPv6 literal; the default port when none is given.
std::optional<DirectPeer> parseDirectPeer(const std::string& text);
// Every --peer of the command line; nothing when one of them is malformed.
std::optional<std::vector<DirectPeer>> directPeersOf(const runtime::Arguments& arguments);

// The console's working parts, the same for the window and the headless console: the screen
// broadcaster and the controller on `loop`, talking to the real network, with the direct peers
// dialled. `toMain` posts onto `loop` and must stop delivering before the loop goes away.
struct Console {
    std::shared_ptr<capture::ScreenBroadcaster> broadcaster;
    std::shared_ptr<TeacherViewModel> controller;
    // The Wi-Fi name and keep-alive the controller uses, and the power-off observer (not started).
    DesktopServices desktop;
};
Console makeConsole(runtime::MainLoop& loop, runtime::Executor toMain,
                    runtime::SettingsStore& settings, const runtime::Arguments& arguments,
                    const std::vector<DirectPeer>& peers);

}  // namespace kalvora::app
