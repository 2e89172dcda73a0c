/*
 * Keeps one Xvfb and one QApplication for a whole widget test program. The first call of
 * startDesktopTestDisplay starts the server, points DISPLAY and Qt at it and creates the
 * application; every later call gets the same cached result. Both live in a shared function-local
 * state that a gtest environment empties after the last test. waitFor spins the Qt event loop
 * until a condition holds. TrayPanel runs trayer on a given display for as long as the object
 * lives.
 */
#include "ui/DesktopTestDisplay.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <filesystem>
#include <memory>
#include <vector>

#include "support/XvfbServer.hpp"

extern char** environ;

namespace kalvora::testing {

namespace {

struct DisplayState {
    std::unique_ptr<XvfbServer> server;
    std::unique_ptr<QApplication> application;
};

DisplayState& state() {
    static DisplayState s;
    return s;
}

// Ends the application and then the X server after the last test.
class DisplayTeardown : public ::testing::Environment {
  public:
    void TearDown() override {
        auto& s = state();
        // The application goes first, so Qt closes its X connection while the server still runs.
        s.application.reset();
        s.server.reset();
    }
};
// Registered during static initialisation, so it is in place before any test runs; gtest takes
// ownership of the object.
[[maybe_unused]] auto* const teardown = ::testing::AddGlobalTestEnvironment(new DisplayTeardown);

}  // namespace

std::variant<XvfbServer*, std::string> startDesktopTestDisplay(const char* programName, int width,
                                                               int height) {
    // A function-local static, so the lambda runs only once. Later calls return the first result,
    // a failure included, and their width and height are ignored.
    static const std::variant<XvfbServer*, std::string> result =
        [&]() -> std::variant<XvfbServer*, std::string> {
        auto started = XvfbServer::start(width, height);
        if (auto* problem = std::get_if<std::string>(&started))
            return *problem;
        auto& s = state();
        s.server = std::move(std::get<std::unique_ptr<XvfbServer>>(started));
        // The environment is set before QApplication is built, so Qt picks the xcb platform on
        // this server rather than any Wayland session.
        s.server->exportDisplay();
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        std::string runtimeDir =
            (std::filesystem::temp_directory_path() / "kalvora-ui-runtime-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place. If it fails, XDG_RUNTIME_DIR keeps whatever value
        // it had.
        if (::mkdtemp(runtimeDir.data()) != nullptr)
            ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        // Static, because QApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static std::string name = programName;
        static char* argv[] = {name.data(), nullptr};
        s.application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return s.server.get();
    }();
    return result;
}

bool waitFor(const std::function<bool()>& condition, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before the timer, so one that already holds returns true even with
    // a limit of 0.
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TrayPanel::TrayPanel(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char program[] = "trayer";
    char* argv[] = {program, nullptr};
    // posix_spawnp searches PATH for trayer. On failure pid_ is -1, so the destructor does
    // nothing.
    if (posix_spawnp(&pid_, "trayer", nullptr, nullptr, argv, envp.data()) != 0)
        pid_ = -1;
}

TrayPanel::~TrayPanel() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace kalvora::testing
