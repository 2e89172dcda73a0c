#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/MainLoop.hpp"
#include "runtime/UniqueFd.hpp"
#include "runtime/WorkerThread.hpp"
#include "student/AgentMessages.hpp"
#include "student/MachineControls.hpp"
#include "node/ScreenWatcher.hpp"
#include "student/StudentScreen.hpp"

namespace kalvora::student {

// The session agent's end of the student service: it shows on the screen whatever state the
// service sends (lock, viewer, pictures, the teacher's link), answers the heartbeat from its
// main loop (so a wedged program stops answering and is replaced), starts the applications the
// teacher names in this session, and carries the administrator password typed at the lock.
//
// When the service goes away the screen stays as it was (a machine that was locked stays locked)
// and the link dials again every reconnectInterval. A service that closes a connection before
// saying anything on it has refused this agent: `refused` is called and nothing is retried.
//
// Created and used on its main loop; one reader thread of its own.
class ServiceLink : public std::enable_shared_from_this<ServiceLink> {
  public:
    static constexpr double reconnectInterval = 1.0;
    // The service restarts within a second or two; gone this long, it was stopped on purpose and
    // the agent ends (through `refused`).
    static constexpr double serviceGoneSeconds = 60.0;

    struct Options {
        runtime::MainLoop& loop;
        StudentScreen& screen;
        // Blocking: run on the reader's own worker, never on the main loop.
        std::function<MachineControls::Outcome(const std::string& identifier)> launch{};
        std::function<MachineControls::Outcome(const std::string& address)> openUrl{};
        std::function<void(const std::string& line)> log{};
        std::function<void()> refused{};
        agentwire::Hello hello{};
        // Captures this session's screen when the teacher watches; nothing: never watched.
        std::shared_ptr<node::ScreenWatcher> watcher{};
    };

    static std::shared_ptr<ServiceLink> create(Options options, std::filesystem::path socket);
    ~ServiceLink();

    // Connects and starts reading; false when the service cannot be reached now (it is tried
    // again).
    bool start();
    void stop();

    // For the lock window and the tray.
    StudentDesktopHooks hooks();
    bool connected() const;

  private:
    ServiceLink(Options options, std::filesystem::path socket);
    bool dial();
    void readLoop(int socket, int stopFd);
    // Main loop.
    void handle(const agentwire::ServiceMessage& message);
    void apply(const agentwire::ScreenState& state);
    void lost();
    void sendToService(const agentwire::AgentMessage& message);
    // Any thread: one picture for the teacher, in a sealed memfd.
    void sendFrame(const runtime::SharedBytes& message);

    Options options_;
    const std::filesystem::path socket_;
    runtime::UniqueFd stopEvent_;
    runtime::TimerHandle retryTimer_;

    // Main loop.
    agentwire::ScreenState shown_;
    bool everSpoke_ = false;  // on the current connection
    std::optional<double> goneSince_;
    bool stopped_ = false;
    std::function<void(bool, const std::string&)> pendingUnlock_;

    mutable std::mutex mutex_;  // guards fd_ and reader_
    runtime::UniqueFd fd_;
    std::thread reader_;

    runtime::WorkerThread launcher_{"kalvora.agent.launch"};
};

}  // namespace kalvora::student
