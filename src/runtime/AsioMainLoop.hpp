#pragma once

#include <memory>

#include "runtime/MainLoop.hpp"

namespace boost::asio {
class io_context;
}

namespace kalvora::runtime {

// The main loop of the headless console and the node: one io_context run by the thread that
// calls run(). Timers use the steady clock.
class AsioMainLoop final : public MainLoop {
public:
    AsioMainLoop();
    ~AsioMainLoop() override;
    AsioMainLoop(const AsioMainLoop&) = delete;
    AsioMainLoop& operator=(const AsioMainLoop&) = delete;

    void post(Task task) override;
    TimerHandle postAfter(double seconds, Task task) override;
    TimerHandle repeatEvery(double intervalSeconds, Task task) override;
    double now() const override;

    // Runs tasks on the calling thread until stop(); returns at once if already stopped.
    void run();
    // The same, and SIGINT or SIGTERM (an orderly end: ^C, the service manager's stop) stops it.
    void runUntilTerminated();
    // Callable from any thread (and from a signal-handling task).
    void stop();
    boost::asio::io_context& context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kalvora::runtime
