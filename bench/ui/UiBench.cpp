// kalvora_ui_bench: the window's cost with a full class. The console's real window, bridge and
// controller on the Qt main loop, 48 students and 2 relays on in-process links (no network), the
// real broadcaster on a stand-in capture service (so previews flow without the encoder's cost),
// under a private Xvfb with Qt Quick's software renderer.
//
// Prints one JSON object of figures on stdout:
//   ui.frame_ms_p99_50students   p99 of frame times (afterAnimating → frameSwapped) while a
//                                broadcast updates the preview, the log gets 20 lines a second and
//                                every latency changes twice a second
//   ui.rss_mb                    resident memory after that, window open, 50 machines
//   ui.cpu_pct_idle_50students   CPU of the process over 10 s with the window open and nothing
//                                happening but the console's own timers (pings, standby preview)
//   delivery.console_cpu_pct_reports_50
//                                CPU the 48 students' reports cost while a broadcast runs: each
//                                reports once a second (as they do while watching); the process's
//                                CPU over 10 s with them minus over 10 s without
//   delivery.state_shown_ms_p50  a student's report of a new lock state arriving to the first
//                                frame of the window drawn after the console took it in
// --smoke: a short run that shows the program still works; its figures mean nothing.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "app/TeacherViewModel.hpp"
#include "protocol/StudentState.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "platform/FakeScreenCapture.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/RecordingEncoder.hpp"
#include "support/XvfbServer.hpp"
#include "ui/MainWindowScene.hpp"
#include "ui/QtMainLoop.hpp"
#include "ProcessFigures.hpp"

using namespace kalvora;
using kalvora::bench::cpuSeconds;
using kalvora::bench::residentMB;
using kalvora::bench::runFor;

namespace {

// A machine that answers at once: hello is acknowledged, pings are answered on request.
class LocalLink : public app::PeerLink {
  public:
    void setEvents(app::PeerLinkEvents e) override { events = std::move(e); }
    void clearConnectionLost() override { events.onConnectionLost = nullptr; }
    void start() override {}
    void send(const protocol::CommandMessage&) override {}
    void close() override { closed = true; }
    bool isClosedState() const override { return closed; }
    bool isEncrypted() const override { return false; }
    app::PeerLinkEvents events;
    bool closed = false;
};

class LocalLinks : public app::PeerLinkFactory {
  public:
    std::shared_ptr<app::PeerLink> connect(const net::PeerEndpoint&) override {
        links.push_back(std::make_shared<LocalLink>());
        return links.back();
    }
    std::vector<std::shared_ptr<LocalLink>> links;
};

class LocalDiscovery : public app::PeerDiscovery {
  public:
    void start(std::function<void(Found)> found, std::function<void(net::PeerEndpoint)>) override {
        onFound = std::move(found);
    }
    void stop() override {}
    std::function<void(Found)> onFound;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const double loadSeconds = smoke ? 1.5 : 12.0;
    const double idleSeconds = smoke ? 1.0 : 10.0;

    auto started = testing::XvfbServer::start(1920, 1080);
    if (auto* problem = std::get_if<std::string>(&started)) {
        std::cerr << "kalvora_ui_bench: no private X server: " << *problem << "\n";
        return 77;
    }
    auto server = std::move(std::get<std::unique_ptr<testing::XvfbServer>>(started));
    server->exportDisplay();
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
    char home[] = "/tmp/kalvora-ui-bench-XXXXXX";
    if (::mkdtemp(home) == nullptr)
        return 1;
    ::setenv("XDG_STATE_HOME", home, 1);
    ::setenv("XDG_RUNTIME_DIR", home, 1);

    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    {
        ui::QtMainLoop loop;
        runtime::SettingsStore settings(std::filesystem::path(home) / "settings.json");
        auto links = std::make_shared<LocalLinks>();
        auto discovery = std::make_shared<LocalDiscovery>();
        auto capture = std::make_shared<platform::FakeScreenCapture>();
        capture->displays = {{1, "SCREEN-1", 0, 0, 1920, 1080, true}};
        auto encodes = std::make_shared<testing::RecordingEncoder::Log>();
        capture::ScreenBroadcasterOptions options;
        options.captureService = capture;
        options.mainThread = runtime::executorOf(loop);
        options.timerLoop = &loop;
        options.makeEncoder = [encodes](bool) -> std::unique_ptr<capture::VideoEncoder> {
            return std::make_unique<testing::RecordingEncoder>(encodes, [] { return 0.0; });
        };
        auto broadcaster = capture::ScreenBroadcaster::create(options);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        app::TeacherViewModel::Dependencies dependencies{.loop = loop,
                                                         .settings = settings,
                                                         .links = links,
                                                         .discovery = discovery,
                                                         .arguments = {"kalvora-teacher"},
                                                         .broadcaster = broadcaster};
#pragma GCC diagnostic pop
        auto controller = app::TeacherViewModel::create(std::move(dependencies));
        runFor(0.1);

        ui::MainWindowScene scene({controller, settings, loop, [] {}});
        if (auto error = scene.load()) {
            std::cerr << "kalvora_ui_bench: " << error->toStdString() << "\n";
            return 1;
        }
        QQuickWindow* window = scene.window();
        window->resize(1280, 820);
        window->show();

        // The class: two relays and 48 students, all online and selected.
        for (int i = 0; i < 50; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, i < 2 ? "R-%d" : "PC-%02d", i < 2 ? i + 1 : i - 1);
            const auto role =
                i < 2 ? protocol::PeerNodeRole::relay : protocol::PeerNodeRole::student;
            discovery->onFound(
                {net::ServiceEndpoint{name, "_classroom-ctrl._tcp", "local", 2, "veth0"}, name,
                 role});
            runFor(0.005);
            auto& link = *links->links.back();
            link.events.onReady("10.254.0." + std::to_string(10 + i), 4477);
            link.events.onCommand(
                protocol::CommandMessage::helloAck(role, std::string("node-") + name, name));
        }
        runFor(0.2);
        controller->selectAll(true);
        controller->startBroadcast();
        runFor(0.5);

        // Load: 30 captured frames a second, 20 log lines a second, every latency twice a second.
        QTimer frames, logLines, pongs;
        int frame = 0;
        QObject::connect(&frames, &QTimer::timeout,
                         [&] { capture->deliver(static_cast<std::uint8_t>(frame++ % 200 + 30)); });
        int line = 0;
        QObject::connect(&logLines, &QTimer::timeout, [&] {
            controller->appendLog(line % 3 == 0
                                      ? "已下發鎖定指令（50 台學生端）"
                                      : "學生端 PC-" + std::to_string(line % 48) + " 重連中");
            ++line;
        });
        int round = 0;
        QObject::connect(&pongs, &QTimer::timeout, [&] {
            ++round;
            for (std::size_t i = 0; i < links->links.size(); ++i) {
                const double rttSeconds =
                    (5.0 +
                     static_cast<double>((i * 7 + static_cast<std::size_t>(round) * 3) % 80)) /
                    1000.0;
                // Pong payloads echo the ping's time: seconds since 2001-01-01.
                const double wall = std::chrono::duration<double>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() -
                                    978307200.0;
                links->links[i]->events.onCommand(protocol::CommandMessage(
                    protocol::CommandType::pong, "", "", std::to_string(wall - rttSeconds)));
            }
        });
        frames.start(33);
        logLines.start(50);
        pongs.start(500);

        std::vector<double> frameMs;
        QElapsedTimer clock;
        clock.start();
        qint64 frameStart = -1;
        bool measuring = false;
        QObject::connect(
            window, &QQuickWindow::afterAnimating, window,
            [&] { frameStart = clock.nsecsElapsed(); }, Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [&] {
                if (measuring && frameStart >= 0)
                    frameMs.push_back(static_cast<double>(clock.nsecsElapsed() - frameStart) / 1e6);
                frameStart = -1;
            },
            Qt::DirectConnection);
        runFor(smoke ? 0.3 : 2.0);  // warm-up: caches, first layouts
        measuring = true;
        runFor(loadSeconds);
        measuring = false;
        const double rss = residentMB();

        frames.stop();
        logLines.stop();
        pongs.stop();
        controller->stopBroadcast();
        runFor(smoke ? 0.5 : 3.0);
        const double cpuBefore = cpuSeconds();
        QElapsedTimer idle;
        idle.start();
        runFor(idleSeconds);
        const double cpuPct =
            100.0 * (cpuSeconds() - cpuBefore) / (static_cast<double>(idle.nsecsElapsed()) / 1e9);

        // Reports: a broadcast runs (no captured frames, so only the reports differ), pongs come
        // every 3 s as in a class; then every student also reports once a second, spread over
        // the second as independent machines are.
        controller->startBroadcast();
        runFor(smoke ? 0.5 : 2.0);
        pongs.start(3000);
        const auto measureCpu = [&](double seconds) {
            const double before = cpuSeconds();
            QElapsedTimer span;
            span.start();
            runFor(seconds);
            return 100.0 * (cpuSeconds() - before) / (static_cast<double>(span.nsecsElapsed()) / 1e9);
        };
        const double quietPct = measureCpu(idleSeconds);
        const std::size_t studentCount = links->links.size() - 2;
        std::vector<bool> lockedNow(links->links.size(), false);
        const auto reportFrom = [&](std::size_t i) {
            protocol::StudentState state;
            state.lock = lockedNow[i] ? protocol::StudentState::Lock::locked
                                      : protocol::StudentState::Lock::unlocked;
            state.streaming = true;
            state.via = protocol::StudentState::Via::multicast;
            state.picturesLastSecond = 30;
            state.lastPictureAgeMs = 12;
            state.datagramsRepaired = 3;
            const std::string name = "PC-" + std::to_string(i);
            links->links[i]->events.onCommand(protocol::CommandMessage(
                protocol::CommandType::studentState, "node-" + name, name, state.encoded()));
        };
        QTimer reports;
        std::size_t next = 0;
        QObject::connect(&reports, &QTimer::timeout, [&] {
            reportFrom(2 + next % studentCount);
            ++next;
        });
        reports.start(static_cast<int>(1000 / studentCount));
        runFor(smoke ? 0.3 : 2.0);
        const double reportingPct = measureCpu(idleSeconds);

        // A new lock state reported to the first frame drawn after the console took it in.
        std::vector<double> shownMs;
        qint64 reportedAt = -1;
        bool taken = false;
        auto takenIn = controller->statesChanged.connect([&] { taken = reportedAt >= 0; });
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [&] {
                if (taken && reportedAt >= 0) {
                    shownMs.push_back(static_cast<double>(clock.nsecsElapsed() - reportedAt) / 1e6);
                    reportedAt = -1;
                    taken = false;
                }
            },
            Qt::DirectConnection);
        for (int sample = 0; sample < (smoke ? 3 : 30); ++sample) {
            const std::size_t i = 2 + static_cast<std::size_t>(sample) % studentCount;
            lockedNow[i] = !lockedNow[i];
            reportedAt = clock.nsecsElapsed();
            reportFrom(i);
            runFor(0.3);
        }
        controller->statesChanged.disconnect(takenIn);
        reports.stop();
        pongs.stop();
        controller->stopBroadcast();

        std::printf(
            "{\"ui.frame_ms_p99_50students\": %.2f, \"ui.frame_ms_p50_50students\": %.2f, "
            "\"ui.frames_measured\": %zu, "
            "\"ui.rss_mb\": %.1f, \"ui.cpu_pct_idle_50students\": %.2f, "
            "\"delivery.console_cpu_pct_reports_50\": %.2f, \"delivery.state_shown_ms_p50\": %.1f, "
            "\"delivery.state_shown_ms_max\": %.1f, \"delivery.state_samples\": %zu}\n",
            percentile(frameMs, 0.99), percentile(frameMs, 0.5), frameMs.size(), rss, cpuPct,
            std::max(0.0, reportingPct - quietPct), percentile(shownMs, 0.5),
            percentile(shownMs, 1.0), shownMs.size());
        std::fflush(stdout);
        controller.reset();
        broadcaster.reset();
    }
    runtime::DiagLog::flush();
    std::filesystem::remove_all(home);
    return 0;
}
