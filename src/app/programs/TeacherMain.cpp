// kalvora-teacher: the teacher console. Until the window exists it runs headless: the activity
// log goes to stdout and command lines are read from stdin.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/HeadlessConsole.hpp"
#include "app/NetPeerLink.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "net/PeerTransport.hpp"
#include "runtime/AsioMainLoop.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/ProcessSetup.hpp"
#include "runtime/SettingsStore.hpp"

using namespace kalvora;

namespace {

constexpr std::string_view usage =
    "usage: kalvora-teacher [--headless] [--peer HOST[:PORT]]... [--classroom-pin PIN]\n"
    "                       [--enable-tls | --disable-tls] [--autobroadcast] [--autochime]\n";

// HOST, HOST:PORT, [V6]:PORT or a bare IPv6 literal.
bool parsePeer(const std::string& text, std::string& host, std::uint16_t& port) {
    // The port keeps the transport default unless a port is given. Example: "[fe80::1]:9000" gives
    // host "fe80::1" and port 9000. "::1" has two colons, so the whole text is the host. "host:"
    // has empty port text and keeps the default.
    port = net::PeerTransport::defaultPort;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            // After ']' only ':' and a port may follow, so "[::1]x" is rejected.
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        host = text;
    }
    if (host.empty()) return false;
    if (!portText.empty()) {
        char* end = nullptr;
        const long value = std::strtol(portText.c_str(), &end, 10);
        // strtol must consume the whole text, and the value must be 1 to 65535. "80a", "0" and
        // "70000" all fail.
        if (*end != '\0' || value < 1 || value > 65535) return false;
        port = static_cast<std::uint16_t>(value);
    }
    return true;
}

// Hands stdin lines to the main loop; stops posting once the loop is gone.
struct InputBridge {
    // The reader thread posts while holding this mutex, and main clears loop under it. So no post
    // can reach the loop after run has returned.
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
    std::vector<std::pair<std::string, std::uint16_t>> directPeers;
    // Each --peer takes the argument after it as its value. A missing or malformed value ends the
    // program with status 2 and the usage text.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] != "--peer") continue;
        std::string host;
        std::uint16_t port = 0;
        if (i + 1 >= arguments.size() || !parsePeer(arguments[i + 1], host, port)) {
            std::cerr << "kalvora-teacher: --peer needs HOST[:PORT]\n" << usage;
            return 2;
        }
        directPeers.emplace_back(host, port);
        ++i;
    }
    if (!runtime::hasFlag(arguments, "--headless")) {
        std::cerr << "kalvora-teacher: 此版本尚無視窗介面，以無視窗模式執行（--headless）。\n";
    }

    runtime::AsioMainLoop loop;
    // Connection I/O runs on other threads and may still deliver while the loop goes away.
    runtime::ExecutorGate toMain(runtime::executorOf(loop));
    auto& settings = runtime::SettingsStore::standard();
    capture::ScreenBroadcasterOptions capture;
    capture.captureService = platform::makeSystemScreenCapture();
    capture.mainThread = toMain.executor();
    capture.timerLoop = &loop;
    capture.captureAllLocalAudio = runtime::hasFlag(arguments, "--capture-all-local-audio");
    auto broadcaster = capture::ScreenBroadcaster::create(std::move(capture));
    auto controller = app::TeacherViewModel::create({loop, settings,
                                                     std::make_shared<app::NetPeerLinkFactory>(toMain.executor()),
                                                     std::make_shared<app::NetPeerDiscovery>(), arguments, {}, nullptr,
                                                     broadcaster, nullptr});
    for (const auto& [host, port] : directPeers) {
        // IPv6 hosts are bracketed in the display name. Example: host "::1" with port 9000 becomes
        // "[::1]:9000".
        const std::string name = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
        controller->connect(net::PeerTransport::endpoint(host, port), name, protocol::PeerNodeRole::student, host, port);
    }

    // Each log line is written whole and flushed, so it appears at once even when stdout is a
    // pipe. The second callback stops the loop.
    app::HeadlessConsole console(
        controller, settings,
        [](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        },
        [&loop] { loop.stop(); });

    boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    // SIGINT or SIGTERM stops the loop. A wait that ends with an error, as after signals.cancel,
    // does nothing.
    signals.async_wait([&loop](const boost::system::error_code& ec, int) {
        if (!ec) loop.stop();
    });

    auto bridge = std::make_shared<InputBridge>();
    bridge->loop = &loop;
    // The reader is detached because getline may block indefinitely. It reaches the console only
    // through tasks posted to the loop, and it shares the bridge by shared_ptr.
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
    {
        // Cleared right after the loop returns, so a reader still blocked in getline posts nothing
        // once input arrives.
        std::lock_guard lock(bridge->mutex);
        bridge->loop = nullptr;
    }
    // Teardown runs after the loop has stopped. The diagnostic log is flushed last, so messages
    // written during teardown are kept.
    signals.cancel();
    toMain.close();
    controller.reset();
    broadcaster.reset();
    runtime::DiagLog::flush();
    return 0;
}
