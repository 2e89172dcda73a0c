/*
 * Builds the console's working parts from the command line. It parses each --peer into a host and
 * port, then assembles the screen broadcaster, the desktop services and the controller with its
 * link, discovery, update and known-machine dependencies, and finally dials the direct peers.
 */
#include "app/ConsoleSetup.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app/ConsoleIdentity.hpp"
#include "app/NetPeerLink.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "net/PeerTransport.hpp"
#include "update/UpdateService.hpp"

namespace kalvora::app {

std::optional<DirectPeer> parseDirectPeer(const std::string& text) {
    // Starts from the default port, which stays when the text names none.
    DirectPeer peer{{}, net::PeerTransport::defaultPort};
    std::string portText;
    // A bracketed host may hold colons, and only ':PORT' may follow the ']'. For example,
    // "[fe80::1]:9000" gives host fe80::1 and port 9000, while "[fe80::1]x" is rejected.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        peer.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::nullopt;
            // "[::1]:" leaves portText empty, so the default port is kept.
            portText = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        peer.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        peer.host = text;
    }
    if (peer.host.empty())
        return std::nullopt;
    if (!portText.empty()) {
        char* end = nullptr;
        const long value = std::strtol(portText.c_str(), &end, 10);
        // The whole text must be digits in 1..65535: with "80x", strtol stops at 'x' and the port
        // fails, and "0" fails the range.
        if (*end != '\0' || value < 1 || value > 65535)
            return std::nullopt;
        peer.port = static_cast<std::uint16_t>(value);
    }
    return peer;
}

std::optional<std::vector<DirectPeer>> directPeersOf(const runtime::Arguments& arguments) {
    std::vector<DirectPeer> peers;
    // Index 0 is skipped as the program name. Each --peer consumes the next argument, so its value
    // is never read as a flag.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] != "--peer")
            continue;
        // A trailing --peer without a value invalidates every peer, as does any single malformed
        // one.
        if (i + 1 >= arguments.size())
            return std::nullopt;
        auto peer = parseDirectPeer(arguments[i + 1]);
        if (!peer)
            return std::nullopt;
        peers.push_back(std::move(*peer));
        ++i;
    }
    return peers;
}

Console makeConsole(runtime::MainLoop& loop, runtime::Executor toMain,
                    runtime::SettingsStore& settings, const runtime::Arguments& arguments,
                    const std::vector<DirectPeer>& peers) {
    Console console;
    // Before any link opens, so that every message the console sends is signed.
    ConsoleIdentity::start();
    capture::ScreenBroadcasterOptions capture;
    capture.captureService = platform::makeSystemScreenCapture(&settings);
    capture.mainThread = toMain;
    capture.timerLoop = &loop;
    capture.captureAllLocalAudio = runtime::hasFlag(arguments, "--capture-all-local-audio");
    console.broadcaster = capture::ScreenBroadcaster::create(std::move(capture));
    console.desktop = makeDesktopServices();
    // Dependencies not named here (test hooks) keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    TeacherViewModel::Dependencies dependencies{
        .loop = loop,
        .settings = settings,
        .links = std::make_shared<NetPeerLinkFactory>(toMain),
        .discovery = std::make_shared<NetPeerDiscovery>(),
        .arguments = arguments,
        .broadcaster = console.broadcaster,
        .wifi = console.desktop.wifi,
        .keepAlive = console.desktop.keepAlive,
        .updates =
            std::make_shared<update::UpdateService>(update::UpdateService::Options{loop, settings}),
        // The window and the headless console both quit in order on SIGTERM.
        .requestQuit = [] { ::kill(::getpid(), SIGTERM); },
        .knownMachines = std::make_shared<KnownMachines>(KnownMachines::standardFile())};
#pragma GCC diagnostic pop
    console.controller = TeacherViewModel::create(std::move(dependencies));
    for (const auto& peer : peers) {
        // IPv6 hosts are bracketed so the display name reads like the --peer form, e.g.
        // [fe80::1]:9000.
        const std::string name =
            (peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host) + ":" +
            std::to_string(peer.port);
        console.controller->connect(net::PeerTransport::endpoint(peer.host, peer.port), name,
                                    protocol::PeerNodeRole::student, peer.host, peer.port);
    }
    return console;
}

}  // namespace kalvora::app
