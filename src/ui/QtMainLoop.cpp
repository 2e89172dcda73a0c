#include "ui/QtMainLoop.hpp"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "runtime/Clocks.hpp"

namespace kalvora::ui {

namespace {

int toMilliseconds(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 2'000'000'000.0));
}

}  // namespace

QtMainLoop::QtMainLoop() : context_(std::make_unique<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(Task task) {
    // Thread-safe: the call is queued to the context's (GUI) thread, and dropped if the context
    // is destroyed before it runs.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

runtime::TimerHandle QtMainLoop::postAfter(double seconds, Task task) {
    auto state = std::make_shared<runtime::TimerState>();
    const int ms = toMilliseconds(seconds);
    QObject* context = context_.get();
    // Timers belong to the thread that starts them: arm on the GUI thread.
    post([context, ms, state, task = std::move(task)]() mutable {
        if (state->cancelled) {
            state->finished = true;
            return;
        }
        QTimer::singleShot(ms, Qt::PreciseTimer, context, [state, task = std::move(task)] {
            state->finished = true;
            if (!state->cancelled)
                task();
        });
    });
    return runtime::TimerHandle(state);
}

runtime::TimerHandle QtMainLoop::repeatEvery(double intervalSeconds, Task task) {
    auto state = std::make_shared<runtime::TimerState>();
    const int ms = std::max(1, toMilliseconds(intervalSeconds));
    QObject* context = context_.get();
    post([context, ms, state, task = std::move(task)]() mutable {
        if (state->cancelled) {
            state->finished = true;
            return;
        }
        auto* timer = new QTimer(context);  // owned by the context until it stops itself
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(ms);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, state, task = std::move(task)] {
            if (state->cancelled) {
                state->finished = true;
                timer->stop();
                timer->deleteLater();
                return;
            }
            task();
        });
        timer->start();
    });
    return runtime::TimerHandle(state);
}

double QtMainLoop::now() const {
    return runtime::Clocks::mediaSeconds();
}

}  // namespace kalvora::ui
