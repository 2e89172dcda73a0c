/*
 * Fakes of logind, the systemd user manager, the freedesktop screen saver and NetworkManager, each
 * on its own DBusConnection opened to the given bus address, so tests can drive code that talks to
 * these services. Each constructor registers a static handler, with this as userdata, through
 * serve(), which posts the registration to the connection, drains it and throws if it failed.
 * Handlers parse a call, record it under the object's mutex and reply; the test side reads those
 * records through accessors that take the same mutex. Changes a test makes, such as adding or
 * activating sessions or changing the SSID, build their signals while holding the lock and send
 * them after releasing it, through post() and drain().
 */
#include "support/FakeDesktopServices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace kalvora::testing {

using platform::DBusConnection;

namespace {

// Bus names, object paths and interfaces the fakes answer on.
constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";
constexpr const char* logindSession = "org.freedesktop.login1.Session";
constexpr const char* logindSessions = "/org/freedesktop/login1/session";
constexpr const char* logindSeats = "/org/freedesktop/login1/seat";
constexpr const char* logindUsers = "/org/freedesktop/login1/user/_";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* screenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* nmRoot = "/org/freedesktop/NetworkManager";
// A fixed topology: one wired and one wireless active connection, each with one device.
constexpr const char* wiredConnection = "/org/freedesktop/NetworkManager/ActiveConnection/1";
constexpr const char* wirelessConnection = "/org/freedesktop/NetworkManager/ActiveConnection/2";
constexpr const char* wiredDevice = "/org/freedesktop/NetworkManager/Devices/1";
constexpr const char* wirelessDevice = "/org/freedesktop/NetworkManager/Devices/2";

// Registers `handler` for `path` (and, as a fallback, every path below it) and takes `name`.
void serve(DBusConnection& bus, const char* name, const char* path, bool fallback,
           sd_bus_message_handler_t handler, void* userdata) {
    // Written inside the posted work and read after drain(); a failed drain() or a failed
    // registration both throw.
    bool ok = false;
    bus.post([&](sd_bus* b) {
        if (b == nullptr)
            return;
        const int r = fallback ? sd_bus_add_fallback(b, nullptr, path, handler, userdata)
                               : sd_bus_add_object(b, nullptr, path, handler, userdata);
        // The name is requested only when the registration succeeded, since && stops at the first
        // failure.
        ok = r >= 0 && sd_bus_request_name(b, name, 0) >= 0;
    });
    if (!bus.drain() || !ok)
        throw std::runtime_error(std::string("cannot serve ") + name);
}

// Sends one PropertiesChanged signal with a single property of D-Bus type type; value is text,
// parsed as a number for 'u' and 'y' and passed as a string otherwise, as for 'o'. Example: type
// 'y' with "40" appends the byte 40.
void emitPropertyChanged(DBusConnection& bus, const std::string& path, const char* interface,
                         const char* property, char type, const std::string& value) {
    // Captures path and value by copy, so the posted work does not depend on this call's locals.
    bus.post([=](sd_bus* b) {
        if (b == nullptr)
            return;
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_signal(b, &m, path.c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged") < 0)
            return;
        // A one-character signature for the variant, NUL-terminated.
        const char signature[2] = {type, '\0'};
        sd_bus_message_append(m, "s", interface);
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", property);
        sd_bus_message_open_container(m, 'v', signature);
        if (type == 'u') {
            const auto number = static_cast<std::uint32_t>(std::stoul(value));
            sd_bus_message_append_basic(m, 'u', &number);
        } else if (type == 'y') {
            const auto byte = static_cast<std::uint8_t>(std::stoul(value));
            sd_bus_message_append_basic(m, 'y', &byte);
        } else {
            sd_bus_message_append_basic(m, type, value.c_str());
        }
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        // An empty list of invalidated properties.
        sd_bus_message_append(m, "as", 0);
        sd_bus_send(b, m, nullptr);
        sd_bus_message_unref(m);
    });
    bus.drain();
}

// The uid the bus vouches for (from the daemon or the sender's /proc entry, never from the
// message), the way logind identifies a caller before it asks polkit.
std::optional<uid_t> senderEuid(sd_bus_message* m) {
    sd_bus_creds* creds = nullptr;
    // SD_BUS_CREDS_AUGMENT lets sd-bus fill in the euid from /proc when the bus daemon did not
    // attach it.
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &creds) < 0)
        return std::nullopt;
    uid_t euid = 0;
    const int r = sd_bus_creds_get_euid(creds, &euid);
    // Released before r is checked, so the creds are freed on both paths.
    sd_bus_creds_unref(creds);
    if (r < 0)
        return std::nullopt;
    return euid;
}

// Empty only when out of memory; the message it goes into then refuses it.
std::string encodedPath(const char* prefix, const std::string& id) {
    // sd_bus_path_encode escapes id into a single path element below prefix.
    char* path = nullptr;
    if (sd_bus_path_encode(prefix, id.c_str(), &path) < 0)
        return {};
    std::string result(path);
    std::free(path);
    return result;
}

std::string sessionState(const FakeLogind::Session& session) {
    // Only two states are modelled: "active" or "online".
    return session.active ? "active" : "online";
}

// The properties of org.freedesktop.login1.Session the fake serves, in logind's order.
constexpr std::string_view sessionProperties[] = {"Id",   "Name",   "User",    "Active",
                                                  "Type", "Class",  "Display", "Remote",
                                                  "Seat", "Leader", "State",   "Service"};

// Appends one property as a variant: > 0 done, 0 no such property, < 0 errno.
int appendSessionProperty(sd_bus_message* m, const FakeLogind::Session& session,
                          std::string_view name) {
    // The 'b' type is appended from an int, so the bools are widened first.
    const int active = session.active ? 1 : 0;
    const int remote = session.remote ? 1 : 0;
    int r = 0;
    if (name == "Id") {
        r = sd_bus_message_append(m, "v", "s", session.id.c_str());
    } else if (name == "Name") {
        r = sd_bus_message_append(m, "v", "s", session.userName.c_str());
    } else if (name == "User") {
        // The user's object path, e.g. uid 1000 gives "/org/freedesktop/login1/user/_1000".
        const std::string user = logindUsers + std::to_string(session.uid);
        r = sd_bus_message_append(m, "v", "(uo)", session.uid, user.c_str());
    } else if (name == "Active") {
        r = sd_bus_message_append(m, "v", "b", active);
    } else if (name == "Type") {
        r = sd_bus_message_append(m, "v", "s", session.type.c_str());
    } else if (name == "Class") {
        r = sd_bus_message_append(m, "v", "s", session.sessionClass.c_str());
    } else if (name == "Display") {
        r = sd_bus_message_append(m, "v", "s", session.display.c_str());
    } else if (name == "Remote") {
        r = sd_bus_message_append(m, "v", "b", remote);
    } else if (name == "Seat") {
        // A session without a seat reports an empty seat name with the root path "/".
        const std::string seat =
            session.seat.empty() ? "/" : encodedPath(logindSeats, session.seat);
        r = sd_bus_message_append(m, "v", "(so)", session.seat.c_str(), seat.c_str());
    } else if (name == "Leader") {
        r = sd_bus_message_append(m, "v", "u", session.leader);
    } else if (name == "State") {
        r = sd_bus_message_append(m, "v", "s", sessionState(session).c_str());
    } else if (name == "Service") {
        r = sd_bus_message_append(m, "v", "s", session.service.c_str());
    } else {
        return 0;
    }
    // Any success value from sd-bus is folded to 1, so callers can tell it from 0, an unknown
    // property.
    return r < 0 ? r : 1;
}

// Properties.Get and GetAll on a session, with the errors sd-bus gives for what it does not
// know.
int replySessionProperties(sd_bus_message* m, const FakeLogind::Session& session) {
    // One function serves Get and GetAll: GetAll reads one string argument, Get two.
    const bool getAll = sd_bus_message_is_method_call(m, propertiesInterface, "GetAll") > 0;
    const char* interface = nullptr;
    const char* property = nullptr;
    const int read = getAll ? sd_bus_message_read(m, "s", &interface)
                            : sd_bus_message_read(m, "ss", &interface, &property);
    if (read < 0)
        return read;
    const std::string_view wanted(interface);
    // GetAll with an empty interface name means every interface, here only the session's; Get with
    // a foreign interface falls through to the unknown-property error below.
    const bool ours = wanted == logindSession || (getAll && wanted.empty());
    if (!ours && getAll)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                          "Unknown interface '%s'.", interface);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0)
        return r;
    if (getAll) {
        r = sd_bus_message_open_container(reply, 'a', "{sv}");
        // After the first failure the remaining iterations do nothing and r carries the error out.
        for (const auto name : sessionProperties) {
            if (r >= 0)
                r = sd_bus_message_open_container(reply, 'e', "sv");
            if (r >= 0)
                r = sd_bus_message_append_basic(reply, 's', std::string(name).c_str());
            if (r >= 0)
                r = appendSessionProperty(reply, session, name);
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
    } else {
        // An unknown interface and an unknown property both append nothing, give r == 0 and lead
        // to one error reply.
        r = ours ? appendSessionProperty(reply, session, property) : 0;
        if (r == 0) {
            sd_bus_message_unref(reply);
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                              "Unknown interface %s or property %s.", interface,
                                              property);
        }
    }
    // A null bus makes sd_bus_send use the bus the reply belongs to.
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// What logind sends when a session's Active changes: the new Active and State.
std::function<void(sd_bus*)> sessionChanged(const FakeLogind::Session& session) {
    // Copies the path, Active and State now, while the caller holds the mutex, so the signal
    // describes the session as it was when the change was made even if it goes out later.
    return [path = FakeLogind::sessionPath(session.id), active = session.active,
            state = sessionState(session)](sd_bus* b) {
        sd_bus_message* m = nullptr;
        if (b == nullptr || sd_bus_message_new_signal(b, &m, path.c_str(), propertiesInterface,
                                                      "PropertiesChanged") < 0)
            return;
        const int activeValue = active ? 1 : 0;
        // Two changed properties, then an empty invalidated list.
        if (sd_bus_message_append(m, "sa{sv}as", logindSession, 2, "Active", "b", activeValue,
                                  "State", "s", state.c_str(), 0) >= 0)
            sd_bus_send(b, m, nullptr);
        sd_bus_message_unref(m);
    };
}

// SessionNew or SessionRemoved on the manager, carrying the id and its object path; member is kept
// as a pointer, so it must outlive the work, as the string literals passed in do.
std::function<void(sd_bus*)> managerSignal(const char* member, const std::string& id) {
    return [member, id, path = FakeLogind::sessionPath(id)](sd_bus* b) {
        if (b != nullptr)
            sd_bus_emit_signal(b, logindPath, logindManager, member, "so", id.c_str(),
                               path.c_str());
    };
}

}  // namespace

// --- logind ------------------------------------------------------------------------------------

FakeLogind::FakeLogind(const std::string& address) : bus_(DBusConnection::openAddress(address)) {
    // The manager object at logindPath; the sessions are served by a separate fallback below.
    serve(*bus_, logindName, logindPath, false, &FakeLogind::handle, this);
    // One handler below the sessions' prefix: "auto" and every session added later.
    bool ok = false;
    bus_->post([&](sd_bus* b) {
        ok = b != nullptr &&
             sd_bus_add_fallback(b, nullptr, logindSessions, &FakeLogind::handleSession, this) >= 0;
    });
    if (!bus_->drain() || !ok)
        throw std::runtime_error("cannot serve logind's sessions");
}

std::string FakeLogind::sessionPath(const std::string& id) {
    return encodedPath(logindSessions, id);
}

FakeLogind::~FakeLogind() {
    // Drops the connection before any other member is destroyed, whatever their declaration order.
    bus_.reset();
}

// Manager calls: PowerOff, Reboot, TerminateSession, ListSessions and Inhibit; any other call
// returns 0 so sd-bus handles it itself.
int FakeLogind::handle(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const bool powerOff = sd_bus_message_is_method_call(m, logindManager, "PowerOff") > 0;
    if (powerOff || sd_bus_message_is_method_call(m, logindManager, "Reboot") > 0) {
        int interactive = 0;
        if (sd_bus_message_read(m, "b", &interactive) < 0)
            return -EINVAL;
        const auto uid = senderEuid(m);
        bool refuse = false;
        std::function<void(const std::string&, std::optional<uid_t>)> observer;
        {
            std::lock_guard lock(self->mutex_);
            // Counted and recorded before any refusal, so a refused call still shows up in the
            // counts and the caller's uid.
            ++(powerOff ? self->powerOffCalls_ : self->rebootCalls_);
            self->lastInteractive_ = interactive != 0;
            self->lastCallerUid_ = uid;
            refuse = self->refuseWithAccessDenied_;
            observer = self->onPowerCall_;
        }
        // The observer is copied under the lock and called after it is released, so it may call
        // this object's accessors without taking the mutex twice.
        if (observer)
            observer(powerOff ? "PowerOff" : "Reboot", uid);
        if (refuse)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
        return sd_bus_reply_method_return(m, "");
    }
    if (sd_bus_message_is_method_call(m, logindManager, "TerminateSession") > 0) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "s", &id) < 0)
            return -EINVAL;
        const auto uid = senderEuid(m);
        bool refuse = false;
        std::function<void(const std::string&, std::optional<uid_t>)> observer;
        {
            std::lock_guard lock(self->mutex_);
            // Every request is recorded, known or not.
            self->terminated_.push_back({id, uid});
            observer = self->onPowerCall_;
            refuse = self->refuseWithAccessDenied_;
            // "auto" is the caller's own session, which the fake cannot tell: recorded only.
            const bool known = std::string_view(id) == "auto" ||
                               std::any_of(self->sessions_.begin(), self->sessions_.end(),
                                           [&](const Session& s) { return s.id == id; });
            // An unknown id is answered with logind's NoSuchSession error and no observer call,
            // unless every call is being refused, in which case access denied wins.
            if (!known && !refuse)
                return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession",
                                         "No session '%s' known", id);
        }
        if (observer)
            observer(std::string("TerminateSession session=") + id, uid);
        if (refuse)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
        return sd_bus_reply_method_return(m, "");
    }
    if (sd_bus_message_is_method_call(m, logindManager, "ListSessions") > 0) {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r < 0)
            return r;
        {
            std::lock_guard lock(self->mutex_);
            // Each entry is id, uid, user name, seat and object path, in the order the sessions
            // were added.
            r = sd_bus_message_open_container(reply, 'a', "(susso)");
            for (const auto& session : self->sessions_) {
                if (r < 0)
                    break;
                const std::string path = sessionPath(session.id);
                r = sd_bus_message_append(reply, "(susso)", session.id.c_str(), session.uid,
                                          session.userName.c_str(), session.seat.c_str(),
                                          path.c_str());
            }
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
    }
    // Inhibit hands the caller the write end of a fresh pipe and keeps the read end, so
    // lastInhibitorClosed() can see when every copy of the write end has closed.
    if (!sd_bus_message_is_method_call(m, logindManager, "Inhibit"))
        return 0;
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0)
        return -EINVAL;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -errno;
    runtime::UniqueFd readEnd(fds[0]);
    runtime::UniqueFd writeEnd(fds[1]);
    {
        std::lock_guard lock(self->mutex_);
        ++self->inhibitCalls_;
        self->lastArguments_ = {what, who, why, mode};
        // Replaces the read end kept from any earlier Inhibit; only the latest inhibitor can be
        // watched.
        self->lastReadEnd_ = std::move(readEnd);
    }
    // The reply carries a copy; ours closes here, so the caller's copy is the last one.
    return sd_bus_reply_method_return(m, "h", writeEnd.get());
}

// Serves every object below the sessions' prefix: decodes the id from the path, answers
// SetBrightness on a known session or "auto", and Properties.Get and GetAll on known sessions
// only.
int FakeLogind::handleSession(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char* path = sd_bus_message_get_path(m);
    char* decoded = nullptr;
    if (path == nullptr || sd_bus_path_decode(path, logindSessions, &decoded) <= 0)
        return 0;  // the prefix itself, or a path further down
    const std::string id(decoded);
    std::free(decoded);

    // Held for the rest of the call, covering the lookup, the refusal flag and the brightness
    // record.
    std::unique_lock lock(self->mutex_);
    const auto session = std::find_if(self->sessions_.begin(), self->sessions_.end(),
                                      [&](const Session& s) { return s.id == id; });
    // "auto" stands for the caller's own session; the fake only takes brightness on it.
    if (session == self->sessions_.end() && id != "auto")
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "Unknown object '%s'.",
                                          path);
    if (sd_bus_message_is_method_call(m, logindSession, "SetBrightness") > 0) {
        const char *subsystem = nullptr, *device = nullptr;
        std::uint32_t value = 0;
        if (sd_bus_message_read(m, "ssu", &subsystem, &device, &value) < 0)
            return -EINVAL;
        if (self->refuseWithAccessDenied_)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
        // The id is recorded as decoded, so a call on "auto" is recorded with id "auto".
        self->brightnessCalls_.push_back({subsystem, device, value, id});
        return sd_bus_reply_method_return(m, "");
    }
    // Property reads on "auto" are not served and fall through to return 0.
    if (session != self->sessions_.end() &&
        (sd_bus_message_is_method_call(m, propertiesInterface, "Get") > 0 ||
         sd_bus_message_is_method_call(m, propertiesInterface, "GetAll") > 0))
        return replySessionProperties(m, *session);
    return 0;
}

void FakeLogind::refuseWithAccessDenied(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseWithAccessDenied_ = refuse;
}

int FakeLogind::powerOffCalls() const {
    std::lock_guard lock(mutex_);
    return powerOffCalls_;
}

int FakeLogind::rebootCalls() const {
    std::lock_guard lock(mutex_);
    return rebootCalls_;
}

bool FakeLogind::lastInteractive() const {
    std::lock_guard lock(mutex_);
    return lastInteractive_;
}

std::optional<uid_t> FakeLogind::lastCallerUid() const {
    std::lock_guard lock(mutex_);
    return lastCallerUid_;
}

void FakeLogind::onPowerCall(
    std::function<void(const std::string& method, std::optional<uid_t> uid)> call) {
    std::lock_guard lock(mutex_);
    onPowerCall_ = std::move(call);
}

// Refuses an empty id, the reserved "auto" and "self", and an id already present.
bool FakeLogind::addSession(Session session) {
    if (session.id.empty() || session.id == "auto" || session.id == "self")
        return false;
    // An active session on a seat is announced, then takes the seat like activateSession().
    const bool takesSeat = session.active && !session.seat.empty();
    // Stored active only when it has no seat; an active session on a seat is activated below.
    // Example: adding B active on seat0 while A is active there sends SessionNew for B, then A's
    // change to online, then B's change to active.
    session.active = session.seat.empty();
    std::vector<Signal> signals;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : sessions_) {
            if (s.id == session.id)
                return false;
        }
        sessions_.push_back(session);
        signals.push_back(managerSignal("SessionNew", session.id));
        if (takesSeat) {
            for (auto& changed : activateLocked(session.id))
                signals.push_back(std::move(changed));
        }
    }
    // Signals go out after the mutex is released.
    emit(std::move(signals));
    return true;
}

bool FakeLogind::removeSession(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                        [&](const Session& s) { return s.id == id; });
        if (found == sessions_.end())
            return false;
        sessions_.erase(found);
    }
    // Only SessionRemoved is sent; removing an active session announces no change for the others
    // on its seat.
    emit({managerSignal("SessionRemoved", id)});
    return true;
}

bool FakeLogind::activateSession(const std::string& id) {
    std::vector<Signal> signals;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                        [&](const Session& s) { return s.id == id; });
        if (found == sessions_.end())
            return false;
        signals = activateLocked(id);
    }
    emit(std::move(signals));
    return true;
}

// Needs the mutex held and id present: target is dereferenced without a check, which is why both
// callers have the session in sessions_ first.
std::vector<FakeLogind::Signal> FakeLogind::activateLocked(const std::string& id) {
    std::vector<Signal> signals;
    auto target = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const Session& s) { return s.id == id; });
    // A seat has one active session at a time; sessions without a seat are always active.
    if (!target->seat.empty()) {
        for (auto& other : sessions_) {
            if (other.id != id && other.seat == target->seat && other.active) {
                other.active = false;
                signals.push_back(sessionChanged(other));
            }
        }
    }
    // No signal when the target is already active.
    if (!target->active) {
        target->active = true;
        signals.push_back(sessionChanged(*target));
    }
    return signals;
}

// Posts every signal, then drains once, so they leave in the order they were built.
void FakeLogind::emit(std::vector<Signal> signals) {
    for (auto& signal : signals)
        bus_->post(std::move(signal));
    bus_->drain();
}

std::vector<FakeLogind::Session> FakeLogind::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<FakeLogind::BrightnessCall> FakeLogind::brightnessCalls() const {
    std::lock_guard lock(mutex_);
    return brightnessCalls_;
}

int FakeLogind::inhibitCalls() const {
    std::lock_guard lock(mutex_);
    return inhibitCalls_;
}

std::vector<std::string> FakeLogind::lastInhibitArguments() const {
    std::lock_guard lock(mutex_);
    return lastArguments_;
}

bool FakeLogind::lastInhibitorClosed(double timeoutSeconds) const {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        // The fd is copied under the lock and polled without it, so handlers can still take the
        // mutex during the wait.
        fd = lastReadEnd_.get();
    }
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0)
        return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 0;
}

void FakeLogind::emitPrepareForShutdown(bool active) {
    emitPrepareForShutdownFrom(*bus_, active);
}

// Sends PrepareForShutdown from any connection, so a test can send it from one that does not own
// logind's name.
void FakeLogind::emitPrepareForShutdownFrom(DBusConnection& from, bool active) {
    from.post([active](sd_bus* b) {
        if (b != nullptr)
            sd_bus_emit_signal(b, logindPath, logindManager, "PrepareForShutdown", "b",
                               active ? 1 : 0);
    });
    from.drain();
}

// --- user service manager ----------------------------------------------------------------------

FakeServiceManager::FakeServiceManager(const std::string& address)
    : bus_(DBusConnection::openAddress(address)) {
    // Registered as a plain object, so only calls on the manager path reach the handler.
    serve(*bus_, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", false,
          &FakeServiceManager::handle, this);
}

FakeServiceManager::~FakeServiceManager() {
    bus_.reset();
}

// Records StartTransientUnit calls: unit name, mode and the uint32 PIDs from the property array,
// skipping every other property; the reply names a fixed job path.
int FakeServiceManager::handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeServiceManager*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager", "StartTransientUnit"))
        return 0;
    const char *name = nullptr, *mode = nullptr;
    if (sd_bus_message_read(m, "ss", &name, &mode) < 0 ||
        sd_bus_message_enter_container(m, 'a', "(sv)") < 0)
        return -EINVAL;
    Scope scope{name, mode, {}};
    // Each (sv) entry of the property array, until entering the next one reports the end.
    while (sd_bus_message_enter_container(m, 'r', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0)
            return -EINVAL;
        if (std::string_view(key) == "PIDs") {
            if (sd_bus_message_enter_container(m, 'v', "au") < 0 ||
                sd_bus_message_enter_container(m, 'a', "u") < 0)
                return -EINVAL;
            std::uint32_t pid = 0;
            // Reads until the array ends, when sd_bus_message_read returns 0.
            while (sd_bus_message_read(m, "u", &pid) > 0)
                scope.pids.push_back(pid);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return -EINVAL;
        }
        sd_bus_message_exit_container(m);
    }
    {
        std::lock_guard lock(self->mutex_);
        self->scopes_.push_back(std::move(scope));
    }
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

std::vector<FakeServiceManager::Scope> FakeServiceManager::scopes() const {
    std::lock_guard lock(mutex_);
    return scopes_;
}

// --- screen saver ----------------------------------------------------------------------------

FakeScreenSaver::FakeScreenSaver(const std::string& address)
    : bus_(DBusConnection::openAddress(address)) {
    serve(*bus_, screenSaverName, screenSaverPath, false, &FakeScreenSaver::handle, this);
}

FakeScreenSaver::~FakeScreenSaver() {
    bus_.reset();
}

// Inhibit hands out the next cookie from a counter and keeps it active until UnInhibit; an
// UnInhibit with an unknown cookie is still counted and answered.
int FakeScreenSaver::handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeScreenSaver*>(userdata);
    if (sd_bus_message_is_method_call(m, screenSaverName, "Inhibit")) {
        const char *who = nullptr, *why = nullptr;
        if (sd_bus_message_read(m, "ss", &who, &why) < 0)
            return -EINVAL;
        std::uint32_t cookie = 0;
        {
            std::lock_guard lock(self->mutex_);
            ++self->inhibitCalls_;
            cookie = self->nextCookie_++;
            self->active_.insert(cookie);
            // Only the most recent reason is kept.
            self->lastReason_ = why;
        }
        return sd_bus_reply_method_return(m, "u", cookie);
    }
    if (sd_bus_message_is_method_call(m, screenSaverName, "UnInhibit")) {
        std::uint32_t cookie = 0;
        if (sd_bus_message_read(m, "u", &cookie) < 0)
            return -EINVAL;
        {
            std::lock_guard lock(self->mutex_);
            ++self->unInhibitCalls_;
            self->active_.erase(cookie);
        }
        return sd_bus_reply_method_return(m, "");
    }
    return 0;
}

int FakeScreenSaver::inhibitCalls() const {
    std::lock_guard lock(mutex_);
    return inhibitCalls_;
}

int FakeScreenSaver::unInhibitCalls() const {
    std::lock_guard lock(mutex_);
    return unInhibitCalls_;
}

std::set<std::uint32_t> FakeScreenSaver::activeCookies() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::string FakeScreenSaver::lastReason() const {
    std::lock_guard lock(mutex_);
    return lastReason_;
}

// --- NetworkManager --------------------------------------------------------------------------

FakeNetworkManager::FakeNetworkManager(const std::string& address, std::string ssid)
    : ssid_(std::move(ssid)), bus_(DBusConnection::openAddress(address)) {
    serve(*bus_, nmName, nmRoot, true, &FakeNetworkManager::handle, this);
}

FakeNetworkManager::~FakeNetworkManager() {
    bus_.reset();
}

std::string FakeNetworkManager::accessPointPath() const {
    return "/org/freedesktop/NetworkManager/AccessPoint/" + std::to_string(accessPoint_);
}

// Answers only Properties.Get, from the fixed topology above plus the current access point; every
// Get is counted, even one for an unknown property.
int FakeNetworkManager::handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNetworkManager*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get"))
        return 0;
    const char *interface = nullptr, *property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) < 0)
        return -EINVAL;
    const std::string path = sd_bus_message_get_path(m);
    const std::string iface = interface, prop = property;
    // Held until the reply is built and sent, so the SSID and the access point number are read
    // together.
    std::lock_guard lock(self->mutex_);
    ++self->propertyReads_;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0)
        return r;
    auto objectPaths = [&](std::vector<std::string> paths) {
        sd_bus_message_open_container(reply, 'v', "ao");
        sd_bus_message_open_container(reply, 'a', "o");
        for (const auto& p : paths)
            sd_bus_message_append_basic(reply, 'o', p.c_str());
        sd_bus_message_close_container(reply);
        sd_bus_message_close_container(reply);
    };
    bool known = true;
    if (path == nmRoot && iface == nmName && prop == "PrimaryConnection") {
        sd_bus_message_append(reply, "v", "o", wiredConnection);
    } else if (path == nmRoot && iface == nmName && prop == "ActiveConnections") {
        objectPaths({wiredConnection, wirelessConnection});
    } else if (path == wiredConnection && prop == "Devices") {
        objectPaths({wiredDevice});
    } else if (path == wirelessConnection && prop == "Devices") {
        objectPaths({wirelessDevice});
    } else if ((path == wiredDevice || path == wirelessDevice) && prop == "DeviceType") {
        // 1 for the wired device and 2 for the wireless one, NetworkManager's device-type numbers
        // for Ethernet and Wi-Fi.
        sd_bus_message_append(reply, "v", "u", path == wirelessDevice ? 2u : 1u);
    } else if (path == wirelessDevice && prop == "ActiveAccessPoint") {
        const std::string ap = self->accessPointPath();
        sd_bus_message_append(reply, "v", "o", ap.c_str());
    } else if (path == self->accessPointPath() && prop == "Ssid") {
        sd_bus_message_open_container(reply, 'v', "ay");
        // The SSID goes out as a byte array, not a string, so it may hold any bytes.
        sd_bus_message_append_array(reply, 'y', self->ssid_.data(), self->ssid_.size());
        sd_bus_message_close_container(reply);
    } else {
        known = false;
    }
    if (!known) {
        sd_bus_message_unref(reply);
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "no %s",
                                          property);
    }
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// Moves to a new access point path by bumping its number, e.g. AccessPoint/1 to AccessPoint/2, and
// announces it as the device's ActiveAccessPoint, so a watcher must read Ssid again from the new
// path.
void FakeNetworkManager::setSsid(std::string ssidBytes) {
    std::string ap;
    {
        std::lock_guard lock(mutex_);
        ssid_ = std::move(ssidBytes);
        ++accessPoint_;
        ap = accessPointPath();
    }
    emitPropertyChanged(*bus_, wirelessDevice, "org.freedesktop.NetworkManager.Device.Wireless",
                        "ActiveAccessPoint", 'o', ap);
}

void FakeNetworkManager::emitStrengthChange() {
    std::string ap;
    {
        std::lock_guard lock(mutex_);
        ap = accessPointPath();
    }
    // Announces a Strength of 40 on the current access point, a change that leaves the SSID and
    // path as they were.
    emitPropertyChanged(*bus_, ap, "org.freedesktop.NetworkManager.AccessPoint", "Strength", 'y',
                        "40");
}

int FakeNetworkManager::propertyReads() const {
    std::lock_guard lock(mutex_);
    return propertyReads_;
}

// Every TerminateSession request in arrival order, with the caller's uid where the bus gave one.
std::vector<FakeLogind::Termination> FakeLogind::terminations() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

}  // namespace kalvora::testing
