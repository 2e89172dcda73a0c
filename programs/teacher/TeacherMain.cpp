// kalvora-teacher: the teacher console. With a display it opens its window and tray; without
// one, or with --headless, it runs headless: the activity log goes to stdout and command lines
// are read from stdin.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/ConsoleClaim.hpp"
#include "app/ConsoleSetup.hpp"
#include "app/HeadlessConsole.hpp"
#include "app/LoginStartHandOff.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "net/PeerTransport.hpp"
#include "platform/dbus/PowerOffObserver.hpp"
#include "platform/linux/LoginStartManager.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "runtime/AsioMainLoop.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/ProcessSetup.hpp"
#include "runtime/SettingsStore.hpp"
#ifdef KALVORA_WITH_UI
#include "ui/DesktopConsole.hpp"
#endif

using namespace kalvora;

namespace {

constexpr std::string_view usage =
    "usage: kalvora-teacher [--headless] [--peer HOST[:PORT]]...\n"
    "                       [--classroom-pin PIN | --classroom-pin-file PATH]\n"
    "                       [--enable-tls | --disable-tls] [--autobroadcast] [--autochime]\n"
    "                       [--screen-log] [--login-start]\n";

// Hands stdin lines to the main loop; stops posting once the loop is gone.
struct InputBridge {
    std::mutex mutex;
    runtime::AsioMainLoop* loop = nullptr;  // guarded by mutex; null once the loop has stopped
    std::function<void(std::string)> onLine;
    std::function<void()> onEnd;
};

}  // namespace

int main(int argc, char** argv) {
    runtime::tuneAllocatorForMedia();
    runtime::setProcessArguments(argc, argv);
    const auto arguments = runtime::processArguments();
    if (runtime::hasFlag(arguments, "--help") || runtime::hasFlag(arguments, "-h")) {
        std::cout << usage;
        return 0;
    }
    const auto directPeers = app::directPeersOf(arguments);
    if (!directPeers) {
        std::cerr << "kalvora-teacher: --peer needs HOST[:PORT]\n" << usage;
        return 2;
    }
    // Running without the classroom's key would leave the class open to anyone.
    if (const auto problem = protocol::ClassroomAuth::pinFileProblem(arguments)) {
        std::cerr << "kalvora-teacher: " << *problem << "\n" << usage;
        return 2;
    }
    // The desktop's autostart entry: the login unit runs the console where a service manager can.
    if (runtime::hasFlag(arguments, platform::LoginStartManager::loginStartFlag)) {
        std::string line;
        if (app::handLoginStartToUnit(platform::LoginStartManager(), line)) {
            std::cerr << line << "\n";
            return 0;
        }
    }
    if (!runtime::hasFlag(arguments, "--headless")) {
#ifdef KALVORA_WITH_UI
        if (ui::displayAvailable()) return ui::runDesktopConsole(argc, argv);
        std::cerr << "kalvora-teacher: 找不到可用的顯示器（DISPLAY，或有 Qt Wayland 外掛時的 WAYLAND_DISPLAY），以無視窗模式執行（--headless）。\n";
#else
        std::cerr << "kalvora-teacher: 此版本未包含視窗介面，以無視窗模式執行（--headless）。\n";
#endif
    }

    // One headless console per user: a second would command the same class beside it.
    const auto claim = app::ConsoleClaim::make(false);
    if (!claim.line.empty())
        std::cerr << claim.line << "\n";
    if (claim.anotherRuns)
        return claim.exitStatus;

    runtime::AsioMainLoop loop;
    // Connection I/O runs on other threads and may still deliver while the loop goes away.
    runtime::ExecutorGate toMain(runtime::executorOf(loop));
    auto& settings = runtime::SettingsStore::standard();
    auto parts = app::makeConsole(loop, toMain.executor(), settings, arguments, *directPeers);
    auto& broadcaster = parts.broadcaster;
    auto& controller = parts.controller;

    app::HeadlessConsole console(
        controller, settings,
        [](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        },
        [&loop] { loop.stop(); });
    // Shut-down and restart pass the quit guard; the news arrives on a bus thread.
    if (parts.desktop.powerOff) {
        parts.desktop.powerOff->start([&loop, &console] { loop.post([&console] { console.powerOffAnnounced(); }); });
    }

    // A closing session ends its programs with SIGTERM or SIGHUP: both quit without asking.
    boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&loop](const boost::system::error_code& ec, int) {
        if (!ec) loop.stop();
    });

    auto bridge = std::make_shared<InputBridge>();
    bridge->loop = &loop;
    std::thread([bridge, &console] {
        for (std::string line; std::getline(std::cin, line);) {
            std::lock_guard lock(bridge->mutex);
            if (bridge->loop == nullptr) return;
            bridge->loop->post([&console, line] { console.execute(line); });
        }
        std::lock_guard lock(bridge->mutex);
        // End of input is an orderly quit, after the lines already read.
        if (bridge->loop != nullptr) bridge->loop->post([loop = bridge->loop] { loop->stop(); });
    }).detach();

    loop.run();
    // Allowed by the administrator's password: ended for good (see LoginStartManager).
    const int exitStatus = console.quitApprovedWithPassword()
                               ? platform::LoginStartManager::approvedQuitExitStatus
                               : 0;
    parts.desktop.powerOff.reset();  // no more news for a console about to go
    {
        std::lock_guard lock(bridge->mutex);
        bridge->loop = nullptr;
    }
    signals.cancel();
    toMain.close();
    controller.reset();
    broadcaster.reset();
    runtime::DiagLog::flush();
    return exitStatus;
}
