/*
 * Routes SIGTERM and SIGINT through a non-blocking pipe. The signal handler only writes the signal
 * number as one byte. A QSocketNotifier on the read end then wakes the Qt event loop, which drains
 * the pipe and runs the callback on the GUI thread. Separately, an atexit hook holds a reason
 * string: while one is set, a later exit() is logged and cut short with _exit(1).
 */
#include "ui/TerminationSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/DiagLog.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::ui {

namespace {

// The write end the handler uses. It stays -1 while no instance owns a pipe, so a signal arriving
// then is dropped; it is atomic because the handler reads it.
std::atomic<int> signalPipeWrite{-1};

void onTerminationSignal(int signalNumber) {
    const int fd = signalPipeWrite.load();
    if (fd < 0)
        return;
    // The handler does only one write. With O_NONBLOCK a full pipe drops the byte rather than
    // blocking, and the bytes already queued still wake the loop.
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
}

std::atomic<const char*> displayLossReason{nullptr};

// Returns at once while disarmed, so an ordinary exit runs as usual. Logs and stdio are flushed by
// hand because _exit skips that and every remaining atexit handler and static destructor.
void onUnexpectedExit() {
    const char* reason = displayLossReason.load();
    if (reason == nullptr)
        return;
    runtime::DiagLog::log(reason);
    runtime::DiagLog::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

struct TerminationSignals::Pipe {
    runtime::UniqueFd readEnd;
    runtime::UniqueFd writeEnd;
};

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : pipe_(std::make_unique<Pipe>()), onSignal_(std::move(onSignal)) {
    int fds[2];
    // On failure no handler is installed and no notifier exists; the destructor then returns
    // early.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    pipe_->readEnd.reset(fds[0]);
    pipe_->writeEnd.reset(fds[1]);
    signalPipeWrite = pipe_->writeEnd.get();
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets slow system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_->readEnd.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char byte = 0;
        // Reads until the non-blocking pipe is empty, so several signals queued before the loop
        // runs give one callback.
        while (::read(pipe_->readEnd.get(), &byte, 1) == 1) {
        }
        if (onSignal_)
            onSignal_();
    });
}

TerminationSignals::~TerminationSignals() {
    if (!pipe_->writeEnd.valid())
        return;
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signalPipeWrite = -1;
    notifier_.reset();
}

void armDisplayLossExit(const char* reason) {
    static std::once_flag registered;
    // call_once registers the hook a single time; arming again only replaces the reason.
    std::call_once(registered, [] { std::atexit(onUnexpectedExit); });
    displayLossReason = reason;
}

void disarmDisplayLossExit() {
    displayLossReason = nullptr;
}

}  // namespace kalvora::ui
