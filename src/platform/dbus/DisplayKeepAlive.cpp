/*
 * Counts holds on keeping the display awake. The first engage() becomes one backend begin(), and
 * the release() that empties the count becomes one end(), both under one mutex so that begin and
 * end alternate. The D-Bus backend sends two Inhibit calls without waiting: logind's on the system
 * bus and the screen saver's on the session bus. Each reply handler stores its result in a shared
 * State on that bus's thread, and end() posts its give-back to the same threads. A per-begin
 * Attempt collects both answers so that one log line records when neither service granted a hold.
 */
#include "platform/dbus/DisplayKeepAlive.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "platform/dbus/DBusConnection.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

// --- the count ---------------------------------------------------------------------------------

std::shared_ptr<DisplayKeepAlive> DisplayKeepAlive::shared() {
    // Never destroyed: holders in other singletons may release it during exit.
    static auto* instance = new std::shared_ptr<DisplayKeepAlive>(
        std::make_shared<DisplayKeepAlive>(std::make_shared<DBusKeepAliveBackend>(
            DBusConnection::openSystem(), DBusConnection::openSession())));
    return *instance;
}

DisplayKeepAlive::DisplayKeepAlive(std::shared_ptr<KeepAliveBackend> backend)
    : backend_(std::move(backend)) {}

// Ends a hold still taken whatever the count is, under the lock so that no engage() or release()
// on another thread interleaves with it.
DisplayKeepAlive::~DisplayKeepAlive() {
    std::lock_guard lock(mutex_);
    if (held_)
        backend_->end();
}

void DisplayKeepAlive::engage() {
    std::lock_guard lock(mutex_);
    // Every engage counts, but only the step from not held to held calls begin(): three engages
    // give refCount_ 3 and one begin().
    ++refCount_;
    if (!held_) {
        held_ = true;
        backend_->begin();
    }
}

void DisplayKeepAlive::release() {
    std::lock_guard lock(mutex_);
    // The count stops at zero, and end() fires when the count was 1 before: a release from 1 gives
    // 0 and ends the hold, while a surplus release from 0 stays 0 and, with held_ already false,
    // does nothing.
    const int before = refCount_;
    refCount_ = std::max(refCount_ - 1, 0);
    if (before <= 1 && held_) {
        held_ = false;
        backend_->end();
    }
}

int DisplayKeepAlive::refCount() const {
    std::lock_guard lock(mutex_);
    return refCount_;
}

bool DisplayKeepAlive::isHeld() const {
    std::lock_guard lock(mutex_);
    return held_;
}

// --- the D-Bus inhibitors ------------------------------------------------------------------------

namespace {
constexpr const char* logindService = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";
constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";
// Idle sleep covers blanking and suspend on idle; "block" holds until the fd is closed.
constexpr const char* inhibitWhat = "idle:sleep";
constexpr const char* inhibitMode = "block";
}  // namespace

// Each bus's part lives on that bus's thread: the inhibitor fd only on the system bus thread,
// the cookie only on the session bus thread. Only the outcome of a begin() is shared.
struct DBusKeepAliveBackend::State {
    runtime::UniqueFd inhibitor;          // system bus thread
    std::optional<std::uint32_t> cookie;  // session bus thread
    // Atomic because holdsLogindInhibitor() and holdsScreenSaverCookie() read these from any
    // thread while the bus threads write them.
    std::atomic<bool> holdsInhibitor{false};
    std::atomic<bool> holdsCookie{false};
    // Set by the first attempt in which neither service held, so the log line appears at most once
    // per backend.
    std::atomic<bool> unavailableLogged{false};

    // One begin()'s two answers: when both services failed the log gets its one line.
    struct Attempt {
        // One answer is expected from each bus; when a bus is absent, begin() itself answers for
        // it at once with false.
        std::atomic<int> pending{2};
        std::atomic<bool> anyHeld{false};
    };
    void answered(const std::shared_ptr<Attempt>& attempt, bool held) {
        if (held)
            attempt->anyHeld = true;
        // Only the decrement that reaches zero is the last answer, and a success sets anyHeld
        // before its own decrement. If logind holds and the screen saver fails, pending goes 2→1
        // with anyHeld true, then 1→0, and nothing is logged.
        if (--attempt->pending == 0 && !attempt->anyHeld && !unavailableLogged.exchange(true)) {
            runtime::DiagLog::log(std::string(DBusKeepAliveBackend::unavailableLog));
        }
    }
};

DBusKeepAliveBackend::DBusKeepAliveBackend(std::shared_ptr<DBusConnection> systemBus,
                                           std::shared_ptr<DBusConnection> sessionBus)
    : systemBus_(std::move(systemBus)),
      sessionBus_(std::move(sessionBus)),
      state_(std::make_shared<State>()) {}

DBusKeepAliveBackend::~DBusKeepAliveBackend() {
    // The connections run what was queued (a last end()) before they close.
}

void DBusKeepAliveBackend::begin() {
    // Shared by both handlers, whose captures keep it alive until the later answer arrives.
    auto attempt = std::make_shared<State::Attempt>();
    const std::string why(DisplayKeepAlive::reason);
    const std::string who(DisplayKeepAlive::applicationName);
    if (systemBus_) {
        systemBus_->call({logindService,
                          logindPath,
                          logindManager,
                          "Inhibit",
                          {inhibitWhat, who, why, inhibitMode}},
                         [state = state_, attempt](const DBusConnection::Reply& reply) {
                             auto fd =
                                 reply.ok() ? DBusConnection::readFd(reply.message) : std::nullopt;
                             const bool held = fd.has_value();
                             // A failed reply or one without an fd leaves the inhibitor empty;
                             // assigning a new UniqueFd drops any fd kept from before.
                             state->inhibitor = held ? std::move(*fd) : runtime::UniqueFd();
                             state->holdsInhibitor = held;
                             state->answered(attempt, held);
                         });
    } else {
        state_->answered(attempt, false);
    }
    if (sessionBus_) {
        sessionBus_->call(
            {screenSaverService, screenSaverPath, screenSaverInterface, "Inhibit", {who, why}},
            [state = state_, attempt](const DBusConnection::Reply& reply) {
                // The cookie is written only here and read only in end()'s task, both on the
                // session bus thread.
                state->cookie =
                    reply.ok() ? DBusConnection::readUint32(reply.message) : std::nullopt;
                state->holdsCookie = state->cookie.has_value();
                state->answered(attempt, state->cookie.has_value());
            });
    } else {
        state_->answered(attempt, false);
    }
}

void DBusKeepAliveBackend::end() {
    if (systemBus_) {
        // Posted so that the fd is closed on the system bus thread, the only thread that touches
        // inhibitor.
        systemBus_->post([state = state_](sd_bus*) {
            // Closing our end of the inhibitor is what gives it back.
            state->inhibitor.reset();
            state->holdsInhibitor = false;
        });
    }
    if (sessionBus_) {
        sessionBus_->post([state = state_](sd_bus* bus) {
            // Without a cookie the screen saver's Inhibit failed or an end() already gave it back,
            // so UnInhibit is sent only for a cookie actually received.
            if (!state->cookie)
                return;
            const std::uint32_t cookie = *state->cookie;
            // Cleared before the call, so a second end() finds no cookie and cannot send UnInhibit
            // for it again.
            state->cookie.reset();
            state->holdsCookie = false;
            // invoke because this task already runs on the bus thread; nothing here reads the
            // reply.
            DBusConnection::invoke(
                bus,
                {screenSaverService, screenSaverPath, screenSaverInterface, "UnInhibit", {cookie}},
                nullptr);
        });
    }
}

void DBusKeepAliveBackend::settle() {
    // Drains the buses in turn, so that afterwards the answers to earlier begin() and end() calls
    // are stored, unless a drain exceeds its default 10 seconds; the result of drain is not
    // checked.
    if (systemBus_)
        systemBus_->drain();
    if (sessionBus_)
        sessionBus_->drain();
}

bool DBusKeepAliveBackend::holdsLogindInhibitor() const {
    return state_->holdsInhibitor;
}

bool DBusKeepAliveBackend::holdsScreenSaverCookie() const {
    return state_->holdsCookie;
}

}  // namespace kalvora::platform
