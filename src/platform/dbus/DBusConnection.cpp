/*
 * Runs one sd-bus connection on its own thread, which alone touches the bus. post, call, subscribe
 * and unsubscribe queue tasks under the mutex and wake the thread through an eventfd. The thread
 * runs queued batches, processes bus traffic, then polls the eventfd and bus fd using the bus
 * timeout. State is shared by shared_ptr, so the thread keeps it alive even after a detach. drain
 * waits for a marker task to run, and the static readers parse reply and signal messages,
 * returning nullopt on any read error.
 */
#include "platform/dbus/DBusConnection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/DiagLog.hpp"
#include "runtime/ThreadName.hpp"

namespace kalvora::platform {

namespace {

// Deleter so unique_ptr drops its message reference with sd_bus_message_unref.
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Deleter so a stored slot is unref'd, which removes its match from the bus.
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// sd_bus_error owns its strings once filled.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error); }
    // Copying would free the same error strings twice.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
};

// sd-bus reports errors as negative errno values; for example -2 becomes strerror(2).
std::string errnoText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

// Uses the same monotonic clock that sd_bus_get_timeout reports against. For example, 3 s and
// 500000 ns give 3000500 µs.
std::uint64_t monotonicMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

struct DBusConnection::State {
    struct Handler {
        std::function<void(sd_bus_message*)> handler;
    };

    Kind kind = Kind::system;
    std::string address;

    std::mutex mutex;  // guards tasks, stopping, nextMark, doneMark
    std::condition_variable drained;
    std::deque<std::function<void(sd_bus*)>> tasks;
    bool stopping = false;
    std::uint64_t nextMark = 0;
    // nextMark supplies both drain marks and subscription ids, so the two never collide. doneMark
    // is the highest drain mark that has run.
    std::uint64_t doneMark = 0;

    runtime::UniqueFd wake;  // eventfd: a task was queued or the connection stops
    std::thread thread;

    // Touched only on the bus thread.
    sd_bus* bus = nullptr;
    // Keyed by subscription id. The slot is paired with its handler, and the handler sits on the
    // heap so the pointer passed as match userdata stays valid until the entry is erased.
    std::map<std::uint64_t, std::pair<SlotPtr, std::unique_ptr<Handler>>> subscriptions;

    // The eventfd write happens after the lock is released. Each write adds 1 to the counter and
    // makes poll return.
    void enqueue(std::function<void(sd_bus*)> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
    }
};

// label_ is only a readable name for the bus: a fixed text or the given address.
DBusConnection::DBusConnection(Kind kind, std::string address) : state_(std::make_shared<State>()) {
    state_->kind = kind;
    state_->address = std::move(address);
    switch (kind) {
        case Kind::system:
            label_ = "system bus";
            break;
        case Kind::session:
            label_ = "session bus";
            break;
        case Kind::address:
            label_ = state_->address;
            break;
    }
}

std::shared_ptr<DBusConnection> DBusConnection::openSystem() {
    // Created with new directly inside a shared_ptr, because subscribe relies on weak_from_this.
    std::shared_ptr<DBusConnection> c(new DBusConnection(Kind::system, {}));
    c->start();
    return c;
}

std::shared_ptr<DBusConnection> DBusConnection::openSession() {
    std::shared_ptr<DBusConnection> c(new DBusConnection(Kind::session, {}));
    c->start();
    return c;
}

std::shared_ptr<DBusConnection> DBusConnection::openAddress(std::string address) {
    std::shared_ptr<DBusConnection> c(new DBusConnection(Kind::address, std::move(address)));
    c->start();
    return c;
}

void DBusConnection::start() {
    // Non-blocking, because the loop reads it after every poll, including wakeups caused only by
    // bus traffic.
    state_->wake = runtime::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The thread captures the shared state rather than this, so it can outlive the handle when
    // detached.
    state_->thread = std::thread([state = state_] {
        runtime::setCurrentThreadName("kalvora.dbus");
        // The loop keeps running tasks after a stop request until the queue is empty, so that
        // releases queued at exit (closing an inhibitor, UnInhibit) still reach the bus.
        sd_bus* bus = nullptr;
        int r = 0;
        switch (state->kind) {
            case Kind::system:
                r = sd_bus_open_system(&bus);
                break;
            case Kind::session:
                r = sd_bus_open_user(&bus);
                break;
            case Kind::address:
                r = sd_bus_new(&bus);
                if (r >= 0)
                    r = sd_bus_set_address(bus, state->address.c_str());
                if (r >= 0)
                    r = sd_bus_set_bus_client(bus, 1);
                if (r >= 0)
                    r = sd_bus_negotiate_fds(bus, 1);
                if (r >= 0)
                    r = sd_bus_start(bus);
                break;
        }
        // If opening fails, bus stays null for the thread's whole life, and tasks then receive
        // nullptr, for which invoke answers "no bus connection".
        if (r < 0) {
            bus = sd_bus_unref(bus);
        }
        state->bus = bus;

        for (;;) {
            // The whole queue is swapped out under the lock and run without it, so tasks can
            // enqueue more.
            std::deque<std::function<void(sd_bus*)>> batch;
            bool stopping = false;
            {
                std::lock_guard lock(state->mutex);
                batch.swap(state->tasks);
                stopping = state->stopping;
            }
            for (auto& task : batch)
                task(state->bus);
            if (!batch.empty())
                continue;  // tasks may have queued more
            // A stop request is honoured only once a pass finds the queue empty.
            if (stopping)
                break;

            if (state->bus != nullptr) {
                for (;;) {
                    // Processes until sd-bus reports nothing left (0). On an error the connection
                    // is closed and never reopened by this loop.
                    const int p = sd_bus_process(state->bus, nullptr);
                    if (p < 0) {
                        // The bus went away (daemon restarted or stopped): calls fail from now.
                        state->subscriptions.clear();
                        state->bus = sd_bus_flush_close_unref(state->bus);
                        break;
                    }
                    if (p == 0)
                        break;
                }
            }

            pollfd fds[2] = {{state->wake.get(), POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 1;
            int timeoutMs = -1;
            if (state->bus != nullptr) {
                fds[1].fd = sd_bus_get_fd(state->bus);
                fds[1].events = static_cast<short>(sd_bus_get_events(state->bus));
                count = 2;
                std::uint64_t until = 0;
                if (sd_bus_get_timeout(state->bus, &until) >= 0 && until != UINT64_MAX) {
                    const std::uint64_t now = monotonicMicroseconds();
                    // For example, if the timeout is 1500 µs away, (1500+999)/1000 gives 2 ms; a
                    // past deadline gives 0, and waits are capped at 60000 ms.
                    timeoutMs = until <= now ? 0
                                             : static_cast<int>(std::min<std::uint64_t>(
                                                   (until - now + 999) / 1000, 60'000));
                }
            }
            ::poll(fds, count, timeoutMs);
            std::uint64_t value = 0;
            // Reading resets the eventfd counter so the next poll blocks again.
            [[maybe_unused]] auto read = ::read(state->wake.get(), &value, sizeof value);
        }
        // Matches are dropped before the bus is flushed and closed.
        state->subscriptions.clear();
        if (state->bus != nullptr)
            state->bus = sd_bus_flush_close_unref(state->bus);
    });
}

DBusConnection::~DBusConnection() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
    // A thread cannot join itself.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        // Dropped by a handler on its own thread: the loop ends by itself after this task.
        state_->thread.detach();
    } else if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

void DBusConnection::post(std::function<void(sd_bus*)> work) {
    state_->enqueue(std::move(work));
}

// Builds an org.freedesktop.DBus.Properties.Get call; its reply is a variant, read with the
// readVariant helpers.
DBusConnection::MethodCall DBusConnection::propertyGet(std::string destination, std::string path,
                                                       std::string interface,
                                                       std::string property) {
    return MethodCall{std::move(destination),
                      std::move(path),
                      "org.freedesktop.DBus.Properties",
                      "Get",
                      {std::move(interface), std::move(property)}};
}

// Both invoke and done run on the bus thread.
void DBusConnection::call(MethodCall call, std::function<void(const Reply&)> done) {
    post(
        [call = std::move(call), done = std::move(done)](sd_bus* bus) { invoke(bus, call, done); });
}

// Blocks the bus thread in sd_bus_call until the reply or timeout. Every path calls done once if
// it is set, with either reply.error or reply.message.
void DBusConnection::invoke(sd_bus* bus, const MethodCall& call,
                            const std::function<void(const Reply&)>& done) {
    Reply reply;
    if (bus == nullptr) {
        reply.error = "no bus connection";
        if (done)
            done(reply);
        return;
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, call.destination.c_str(), call.path.c_str(),
                                           call.interface.c_str(), call.member.c_str());
    MessagePtr message(raw);
    // After the first failed append, the remaining arguments are skipped and r carries the error.
    for (const auto& argument : call.arguments) {
        if (r < 0)
            break;
        if (const auto* s = std::get_if<std::string>(&argument)) {
            r = sd_bus_message_append_basic(message.get(), 's', s->c_str());
        } else if (const auto* u = std::get_if<std::uint32_t>(&argument)) {
            r = sd_bus_message_append_basic(message.get(), 'u', u);
        } else if (const auto* b = std::get_if<bool>(&argument)) {
            // sd-bus reads a 'b' value as an int.
            const int value = *b ? 1 : 0;
            r = sd_bus_message_append_basic(message.get(), 'b', &value);
        }
    }
    if (r >= 0 && call.appendMore)
        r = call.appendMore(message.get());
    if (r < 0) {
        reply.error = "cannot build " + call.member + ": " + errnoText(r);
        if (done)
            done(reply);
        return;
    }
    BusError error;
    sd_bus_message* rawReply = nullptr;
    // For example, a timeoutSeconds of 2.5 becomes 2500000 µs.
    const auto usec = static_cast<std::uint64_t>(call.timeoutSeconds * 1'000'000.0);
    r = sd_bus_call(bus, message.get(), usec, &error.error, &rawReply);
    MessagePtr answer(rawReply);
    if (r < 0) {
        // Prefers the D-Bus error name and appends its message when both exist; it falls back to
        // the errno text.
        reply.error = error.error.name == nullptr ? errnoText(r) : std::string(error.error.name);
        if (error.error.name != nullptr && error.error.message != nullptr) {
            reply.error += std::string(": ") + error.error.message;
        }
    } else {
        // Only borrowed: answer unrefs the reply once invoke returns, so done must read it before
        // returning.
        reply.message = answer.get();
    }
    if (done)
        done(reply);
}

namespace {
// userdata is the handler's std::function. Returning 0 lets other matches see the same message.
int dispatchSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* h = static_cast<std::function<void(sd_bus_message*)>*>(userdata);
    if (h != nullptr && *h)
        (*h)(m);
    return 0;
}
}  // namespace

// The id comes from nextMark right away, so the handle is returned before the match exists on the
// bus thread. If there is no bus or add_match fails, nothing is stored and a later unsubscribe
// erases nothing.
DBusConnection::Subscription DBusConnection::subscribe(
    std::string rule, std::function<void(sd_bus_message*)> handler) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = ++state_->nextMark;
    }
    post([state = state_, id, rule = std::move(rule),
          handler = std::move(handler)](sd_bus* bus) mutable {
        if (bus == nullptr)
            return;
        auto owned = std::make_unique<State::Handler>();
        owned->handler = std::move(handler);
        sd_bus_slot* slot = nullptr;
        // The heap-held handler keeps this address stable while the map entry moves.
        const int r = sd_bus_add_match(bus, &slot, rule.c_str(), dispatchSignal, &owned->handler);
        if (r < 0) {
            runtime::DiagLog::log("D-Bus 訂閱失敗（" + rule + "）: " + errnoText(r));
            return;
        }
        state->subscriptions.emplace(id, std::make_pair(SlotPtr(slot), std::move(owned)));
    });
    return Subscription(weak_from_this(), id);
}

void DBusConnection::Subscription::reset() {
    // Resetting twice is harmless; if the connection is already gone, only the handle is cleared.
    if (id_ == 0)
        return;
    if (auto c = connection_.lock())
        c->unsubscribe(id_);
    id_ = 0;
    connection_.reset();
}

void DBusConnection::unsubscribe(std::uint64_t id) {
    // Posted so the erase runs on the bus thread after the subscribe task queued before it.
    post([state = state_, id](sd_bus*) { state->subscriptions.erase(id); });
}

bool DBusConnection::drain(double timeoutSeconds) {
    // Waiting from the bus thread would block the loop that runs the marker, so it returns false
    // at once.
    if (state_->thread.get_id() == std::this_thread::get_id())
        return false;
    std::uint64_t mark = 0;
    {
        std::lock_guard lock(state_->mutex);
        mark = ++state_->nextMark;
    }
    // The queue runs in order, so once this marker runs, every task posted before it has run. It
    // returns true if that happens within the timeout.
    post([state = state_, mark](sd_bus*) {
        std::lock_guard lock(state->mutex);
        state->doneMark = std::max(state->doneMark, mark);
        state->drained.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    return state_->drained.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                    [&] { return state_->doneMark >= mark; });
}

// --- readers -------------------------------------------------------------------------------------

std::optional<std::string> DBusConnection::readString(sd_bus_message* m) {
    const char* text = nullptr;
    // read_basic returns 0 at the end of a container, which is treated like an error.
    if (m == nullptr || sd_bus_message_read_basic(m, 's', &text) <= 0 || text == nullptr)
        return std::nullopt;
    return std::string(text);
}

std::optional<std::uint32_t> DBusConnection::readUint32(sd_bus_message* m) {
    std::uint32_t value = 0;
    if (m == nullptr || sd_bus_message_read_basic(m, 'u', &value) <= 0)
        return std::nullopt;
    return value;
}

std::optional<bool> DBusConnection::readBool(sd_bus_message* m) {
    int value = 0;
    if (m == nullptr || sd_bus_message_read_basic(m, 'b', &value) <= 0)
        return std::nullopt;
    return value != 0;
}

std::optional<runtime::UniqueFd> DBusConnection::readFd(sd_bus_message* m) {
    int fd = -1;
    if (m == nullptr || sd_bus_message_read_basic(m, 'h', &fd) <= 0 || fd < 0)
        return std::nullopt;
    // The message owns its fd and closes it with the message.
    runtime::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own.valid())
        return std::nullopt;
    return own;
}

std::optional<std::string> DBusConnection::readVariantObjectPath(sd_bus_message* m) {
    const char* path = nullptr;
    // Reads a variant that must hold a single object path.
    if (m == nullptr || sd_bus_message_read(m, "v", "o", &path) <= 0 || path == nullptr)
        return std::nullopt;
    return std::string(path);
}

std::optional<std::vector<std::string>> DBusConnection::readVariantObjectPaths(sd_bus_message* m) {
    // Expects a variant holding an array of object paths. On any failure the message is left
    // partly read.
    if (m == nullptr || sd_bus_message_enter_container(m, 'v', "ao") <= 0)
        return std::nullopt;
    if (sd_bus_message_enter_container(m, 'a', "o") <= 0)
        return std::nullopt;
    std::vector<std::string> paths;
    const char* path = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read_basic(m, 'o', &path)) > 0)
        paths.emplace_back(path);
    if (r < 0)
        return std::nullopt;
    // Both the array and the variant are exited, in that order.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return paths;
}

std::optional<std::uint32_t> DBusConnection::readVariantUint32(sd_bus_message* m) {
    std::uint32_t value = 0;
    if (m == nullptr || sd_bus_message_read(m, "v", "u", &value) <= 0)
        return std::nullopt;
    return value;
}

std::optional<std::string> DBusConnection::readVariantBytes(sd_bus_message* m) {
    if (m == nullptr || sd_bus_message_enter_container(m, 'v', "ay") <= 0)
        return std::nullopt;
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(m, 'y', &data, &size) < 0)
        return std::nullopt;
    sd_bus_message_exit_container(m);
    // The bytes are copied, because data points into the message.
    return std::string(static_cast<const char*>(data), size);
}

// Collects only the keys of an a{sv} dictionary, such as the changed-properties argument, skipping
// every value.
std::optional<std::vector<std::string>> DBusConnection::readChangedPropertyNames(
    sd_bus_message* m) {
    if (m == nullptr || sd_bus_message_enter_container(m, 'a', "{sv}") <= 0)
        return std::nullopt;
    std::vector<std::string> names;
    int r = 0;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read_basic(m, 's', &name) <= 0 || name == nullptr)
            return std::nullopt;
        names.emplace_back(name);
        if (sd_bus_message_skip(m, "v") < 0)
            return std::nullopt;
        sd_bus_message_exit_container(m);
    }
    if (r < 0)
        return std::nullopt;
    sd_bus_message_exit_container(m);
    return names;
}

// entry returns a negative value to abort, 0 when it left the variant unread (it is then skipped),
// and a positive value when it consumed it. The result is an sd-bus code.
int DBusConnection::readDictionary(
    sd_bus_message* m, const std::function<int(const std::string& key, sd_bus_message* m)>& entry) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0)
            return r;
        if ((r = entry(key, m)) < 0)
            return r;
        if (r == 0 && (r = sd_bus_message_skip(m, "v")) < 0)
            return r;
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    // At the end of the array r is 0, so the array container is exited.
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

}  // namespace kalvora::platform
