#include "ui/DesktopConsole.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "admin/QuitGuard.hpp"
#include "app/ConsoleClaim.hpp"
#include "app/ConsoleSetup.hpp"
#include "app/HeadlessConsole.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "platform/dbus/PowerOffObserver.hpp"
#include "platform/linux/LoginStartManager.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/UniqueFd.hpp"
#include "ui/DesktopSession.hpp"
#include "ui/MainWindowScene.hpp"
#include "ui/QtMainLoop.hpp"
#include "ui/QuitGuardFlow.hpp"
#include "ui/TerminationSignals.hpp"
#include "ui/TrayMenu.hpp"

namespace kalvora::ui {

namespace {

// --script-stdin: the headless console's command lines on stdin drive the windowed console
// too (demos and scripted screenshots). Lines are handed to the main loop until it is gone.
struct ScriptInput {
    std::mutex mutex;
    runtime::Executor toMain;  // guarded by mutex; empty once the window has closed
};

void startScriptInput(const std::shared_ptr<ScriptInput>& input,
                      std::weak_ptr<app::HeadlessConsole> console,
                      std::function<void()> endOfInput) {
    std::thread([input, console, endOfInput = std::move(endOfInput)] {
        for (std::string line; std::getline(std::cin, line);) {
            std::lock_guard lock(input->mutex);
            if (!input->toMain)
                return;
            input->toMain([console, line] {
                if (auto c = console.lock())
                    c->execute(line);
            });
        }
        std::lock_guard lock(input->mutex);
        // End of input is an orderly quit, after the lines already read.
        if (input->toMain)
            input->toMain(endOfInput);
    }).detach();
}

}  // namespace

int runDesktopConsole(int argc, char** argv) {
    const auto arguments = runtime::processArguments();
    const auto peers = app::directPeersOf(arguments);
    if (!peers) {
        std::cerr << "kalvora-teacher: --peer needs HOST[:PORT]\n";
        return 2;
    }
    if (const auto problem = x11DisplayProblem()) {
        std::cerr << "kalvora-teacher: " << *problem << "\n";
        return 1;
    }
    // Before anything shows: a second console on this display only brings the first forward.
    auto claim = app::ConsoleClaim::make(true);
    if (!claim.line.empty())
        std::cerr << claim.line << "\n";
    if (claim.anotherRuns)
        return claim.exitStatus;
    // Our views draw their own controls; the Basic style follows the window's colours.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
        qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kalvora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kalvora 教師端"));
    // The window hides to the tray; only the quit guard ends the console.
    QApplication::setQuitOnLastWindowClosed(false);

    QtMainLoop loop;
    runtime::ExecutorGate toMain(runtime::executorOf(loop));
    auto& settings = runtime::SettingsStore::standard();
    auto console = app::makeConsole(loop, toMain.executor(), settings, arguments, *peers);

    // The window's icon is the tray's: the same glyph, so the two are recognisably one program.
    QApplication::setWindowIcon(TrayMenu::makeIcon(MainWindowScene::iconFontFamily()));

    int exitCode = 0;
    {
        MainWindowScene scene(
            {console.controller, settings, loop, [] { QCoreApplication::quit(); }});
        if (auto error = scene.load()) {
            std::cerr << "kalvora-teacher: " << error->toStdString() << "\n";
            runtime::DiagLog::log("[UI] " + error->toStdString());
            exitCode = 1;
        } else {
            // A signal is the system (or the session) ending the console: no prompt.
            TerminationSignals terminationSignals([&scene] { scene.quitGuard().authorizeAndQuit(); });

            if (runtime::hasFlag(arguments, "--report-first-frame")) {
                auto* window = scene.window();
                auto connection = std::make_shared<QMetaObject::Connection>();
                *connection =
                    QObject::connect(window, &QQuickWindow::frameSwapped, window, [connection] {
                        QObject::disconnect(*connection);
                        std::fputs("first-frame\n", stdout);
                        std::fflush(stdout);
                    });
            }
            scene.installTray();
            if (claim.instance)
                scene.acceptShowRequests(*claim.instance);
            // logind announcing a shut-down or restart: the termination that follows (SIGTERM
            // from the session) passes the guard without a prompt.
            if (console.desktop.powerOff) {
                console.desktop.powerOff->start(
                    [&loop] { loop.post([] { admin::QuitGuard::authorizeQuit(); }); });
            }
            scene.window()->show();
            armDisplayLossExit("[UI] 與顯示伺服器的連線中斷，教師端結束（由自動啟動服務重新開啟）");

            std::shared_ptr<app::HeadlessConsole> script;
            auto scriptInput = std::make_shared<ScriptInput>();
            if (runtime::hasFlag(arguments, "--script-stdin")) {
                auto authorizeAndQuit = [&scene] { scene.quitGuard().authorizeAndQuit(); };
                script = std::make_shared<app::HeadlessConsole>(
                    console.controller, settings,
                    [](const std::string& line) {
                        std::fwrite(line.data(), 1, line.size(), stdout);
                        std::fputc('\n', stdout);
                        std::fflush(stdout);
                    },
                    authorizeAndQuit);
                scriptInput->toMain = toMain.executor();
                startScriptInput(scriptInput, script, authorizeAndQuit);
            }

            exitCode = QApplication::exec();
            // A quit the administrator's password allowed is final: the login unit must not
            // start the console again (a signal, a crash or the display's loss still restart it).
            const bool approved = scene.quitGuard().approvedWithPassword() ||
                                  (script && script->quitApprovedWithPassword());
            if (exitCode == 0 && approved)
                exitCode = platform::LoginStartManager::approvedQuitExitStatus;
            {
                std::lock_guard lock(scriptInput->mutex);
                scriptInput->toMain = nullptr;
            }
            script.reset();
            console.desktop.powerOff.reset();  // no more news for a console about to go
            disarmDisplayLossExit();
        }
    }
    disarmDisplayLossExit();
    toMain.close();
    console.controller.reset();
    console.broadcaster.reset();
    runtime::DiagLog::flush();
    return exitCode;
}

}  // namespace kalvora::ui
