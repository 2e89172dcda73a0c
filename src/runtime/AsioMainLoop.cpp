/*
 * Implements MainLoop on one Boost.Asio io_context. post hands tasks straight to the context.
 * postAfter and repeatEvery build a reference-counted AsioTimer and post its arming, so the
 * steady_timer is only touched on the loop thread. Each timer shares a TimerState with the handle
 * returned to the caller: cancel only sets a flag, which the wait handler checks when the deadline
 * arrives, and the handler marks the state finished once the timer ends. The work guard keeps
 * run() from returning while idle until stop() drops it.
 */
#include "runtime/AsioMainLoop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "runtime/Clocks.hpp"

namespace kalvora::runtime {

namespace asio = boost::asio;

struct AsioMainLoop::Impl {
    asio::io_context io;
    // Without the guard, io.run() would return as soon as nothing is queued.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

namespace {

// Negative delays clamp to zero, so a past deadline fires on the next turn of the loop. For
// example, 0.25 becomes 250 ms in steady_clock ticks, truncated toward zero.
std::chrono::steady_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
}

// Owns its steady_timer; each wait holds the struct alive until the handler has run.
struct AsioTimer : std::enable_shared_from_this<AsioTimer> {
    AsioTimer(asio::io_context& io, std::shared_ptr<TimerState> s, MainLoop::Task t, double every)
        : timer(io), state(std::move(s)), task(std::move(t)), interval(every) {}

    void arm(std::chrono::steady_clock::time_point due) {
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // A cancelled timer's wait still completes at its deadline. The handler then only
            // marks it finished and never runs the task; an error code ends it the same way.
            if (ec || self->state->cancelled) {
                self->state->finished = true;
                return;
            }
            if (self->interval > 0) {
                // Deadlines advance from the previous deadline so a repeating timer does not drift.
                self->arm(self->timer.expiry() + toDuration(self->interval));
                self->task();
            } else {
                // Finished is set before the task runs, so isActive() already reports false from
                // inside the task.
                self->state->finished = true;
                self->task();
            }
        });
    }

    asio::steady_timer timer;
    std::shared_ptr<TimerState> state;
    MainLoop::Task task;
    double interval;
};

}  // namespace

AsioMainLoop::AsioMainLoop() : impl_(std::make_unique<Impl>()) {}
AsioMainLoop::~AsioMainLoop() = default;

void AsioMainLoop::post(Task task) { asio::post(impl_->io, std::move(task)); }

TimerHandle AsioMainLoop::postAfter(double seconds, Task task) {
    auto state = std::make_shared<TimerState>();
    auto timer = std::make_shared<AsioTimer>(impl_->io, state, std::move(task), 0.0);
    // The deadline is taken at call time, not when the posted arm runs, so a busy queue does not
    // lengthen the wait.
    const auto due = std::chrono::steady_clock::now() + toDuration(seconds);
    // Timer objects are not thread-safe: arm them on the loop itself.
    asio::post(impl_->io, [timer, due] { timer->arm(due); });
    return TimerHandle(state);
}

TimerHandle AsioMainLoop::repeatEvery(double intervalSeconds, Task task) {
    auto state = std::make_shared<TimerState>();
    // An interval of zero or below would make the timer one-shot (see interval > 0 in arm) or spin
    // it, so it is raised to 1 µs.
    const double interval = intervalSeconds > 1e-6 ? intervalSeconds : 1e-6;
    auto timer = std::make_shared<AsioTimer>(impl_->io, state, std::move(task), interval);
    const auto due = std::chrono::steady_clock::now() + toDuration(interval);
    asio::post(impl_->io, [timer, due] { timer->arm(due); });
    return TimerHandle(state);
}

double AsioMainLoop::now() const { return Clocks::mediaSeconds(); }

void AsioMainLoop::run() { impl_->io.run(); }

void AsioMainLoop::runUntilTerminated() {
    // The signal set lives on this frame and stays registered only while run() blocks below.
    boost::asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    run();
}

void AsioMainLoop::stop() {
    // Dropping the guard and then stopping makes run() return even with tasks still queued. The
    // context is never restarted, so a later run() returns at once.
    impl_->guard.reset();
    impl_->io.stop();
}

asio::io_context& AsioMainLoop::context() { return impl_->io; }

}  // namespace kalvora::runtime
