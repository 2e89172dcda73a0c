#include "ui/student/StudentDesktop.hpp"

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "runtime/DiagLog.hpp"
#include "ui/DesktopSession.hpp"
#include "ui/QtMainLoop.hpp"
#include "ui/TerminationSignals.hpp"
#include "ui/student/QtStudentScreen.hpp"
#include "ui/student/StudentTray.hpp"

namespace kalvora::ui {

int runStudentDesktop(int& argc, char** argv,
                      std::function<bool(runtime::MainLoop&, student::StudentScreen&)> start,
                      std::function<void()> stop, student::StudentDesktopHooks hooks) {
    if (!displayAvailable()) {
        std::cerr << "kalvora-student: 沒有可用的顯示伺服器（未設定 DISPLAY 或 WAYLAND_DISPLAY）\n";
        return 1;
    }
    if (const auto problem = x11DisplayProblem()) {
        std::cerr << "kalvora-student: " << *problem << "\n";
        runtime::DiagLog::log("[UI] " + *problem);
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kalvora"));
    QApplication::setApplicationDisplayName(QString::fromUtf8(StudentTray::appNameText));
    // Closing a window (the viewer, a dialog) never ends the program; only the tray's quit with
    // the administrator password or the session does.
    QApplication::setQuitOnLastWindowClosed(false);

    QtMainLoop loop;
    bool started = false;
    bool ending = false;
    // Every way out of a started program: the agent stops while the loop still runs, so what it
    // posts on the way (goodbyes, releasing the lock) is carried out below before the loop goes.
    auto end = [&](int code) {
        if (ending)
            return;
        ending = true;
        if (started && stop)
            stop();
        QCoreApplication::exit(code);
    };

    int exitCode = 0;
    {
        QtStudentScreen screen(std::move(hooks), [&end] { end(0); });
        if (!screen.tray().install())
            runtime::DiagLog::log("[UI] 桌面目前沒有系統匣，圖示會在系統匣出現後顯示");
        // A signal is the session (or the unit's stop) ending the program: no password.
        TerminationSignals terminationSignals([&end] {
            runtime::DiagLog::log("[UI] 收到結束訊號，學生端結束");
            end(0);
        });
        loop.post([&] {
            if (ending)
                return;
            if (start && start(loop, screen)) {
                started = true;
                return;
            }
            runtime::DiagLog::log("[UI] 學生端無法啟動，結束");
            ending = true;
            QCoreApplication::exit(1);
        });
        armDisplayLossExit("[UI] 與顯示伺服器的連線中斷，學生端結束（由自動啟動服務重新開啟）");
        exitCode = QApplication::exec();
        disarmDisplayLossExit();
        // What the agent posted while stopping.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    runtime::DiagLog::flush();
    return exitCode;
}

}  // namespace kalvora::ui
