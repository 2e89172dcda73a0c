#include "platform/dbus/PowerOffObserver.hpp"

#include "platform/dbus/DBusConnection.hpp"

namespace kalvora::platform {

// The signal handler runs on the bus thread and may race the observer's destruction: the hook
// holds the callback so that clearing it ends the deliveries.
struct PowerOffObserver::Hook {
    std::mutex mutex;
    std::function<void()> onPowerOff;  // guarded by mutex
};

struct PowerOffObserver::Subscription {
    DBusConnection::Subscription subscription;
};

PowerOffObserver::PowerOffObserver(std::shared_ptr<DBusConnection> systemBus)
    : systemBus_(std::move(systemBus)), hook_(std::make_shared<Hook>()) {}

PowerOffObserver::~PowerOffObserver() {
    {
        std::lock_guard lock(hook_->mutex);
        hook_->onPowerOff = nullptr;
    }
    std::lock_guard lock(mutex_);
    subscription_.reset();
}

void PowerOffObserver::start(std::function<void()> onPowerOff) {
    {
        std::lock_guard lock(hook_->mutex);
        hook_->onPowerOff = std::move(onPowerOff);
    }
    std::lock_guard lock(mutex_);
    if (subscription_ || !systemBus_)
        return;
    subscription_ = std::make_unique<Subscription>();
    subscription_->subscription =
        systemBus_->subscribe(std::string(matchRule), [hook = hook_](sd_bus_message* signal) {
            // PrepareForShutdown(true) before the shut-down or restart, (false) if it was
            // cancelled; only the first means anything here.
            if (DBusConnection::readBool(signal) != true)
                return;
            std::function<void()> callback;
            {
                std::lock_guard hookLock(hook->mutex);
                callback = hook->onPowerOff;
            }
            if (callback)
                callback();
        });
}

bool PowerOffObserver::waitReady(double timeoutSeconds) {
    return systemBus_ ? systemBus_->drain(timeoutSeconds) : true;
}

}  // namespace kalvora::platform
