/*
 * Keeps a current list of logind's sessions and picks the local graphical one among them. watch()
 * builds the watcher, and start() subscribes to logind's SessionNew, SessionRemoved and session
 * PropertiesChanged signals; each signal posts a reread to the bus thread, and start() posts the
 * first one itself. reread() calls ListSessions and then GetAll for each session on the bus thread
 * and stores the list under mutex_. When the list is the first or differs from the last one,
 * reread() calls `changed` under callbackMutex_. Weak pointers let queued work skip a watcher that
 * is already destroyed.
 */
#include "platform/dbus/LoginSessions.hpp"

#include <systemd/sd-bus.h>

namespace kalvora::platform {

namespace {

constexpr const char* logind = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

// Only the id and object path from ListSessions; every other field comes from that session's
// GetAll.
struct Listed {
    std::string id;
    std::string path;
};

std::vector<Listed> readList(sd_bus_message* m) {
    std::vector<Listed> out;
    // ListSessions returns a(susso), each entry holding id, uid, user name, seat id and object
    // path; a reply of another shape gives an empty list.
    if (sd_bus_message_enter_container(m, 'a', "(susso)") < 0)
        return out;
    const char* id = nullptr;
    std::uint32_t uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    // Stops when the array ends (read returns 0) or a read fails. The strings point into the
    // message, so they are copied into std::string at once.
    while (sd_bus_message_read(m, "(susso)", &id, &uid, &user, &seat, &path) > 0)
        out.push_back({id, path});
    return out;
}

// One property of a session from a GetAll reply, the message standing at its variant.
int readProperty(LoginSession& s, const std::string& key, sd_bus_message* m) {
    const char* text = nullptr;
    int flag = 0;
    std::uint32_t number = 0;
    int r = 0;
    // Returns 1 for a key that was read and 0 for an unknown key, so that readDictionary skips it;
    // a known key whose variant holds another type returns the negative sd-bus error.
    if (key == "Name" || key == "Type" || key == "Class" || key == "Display") {
        if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0)
            return r;
        (key == "Name"    ? s.user
         : key == "Type"  ? s.type
         : key == "Class" ? s.sessionClass
                          : s.display) = text;
        return 1;
    }
    if (key == "Active" || key == "Remote") {
        // D-Bus booleans are read into an int, hence flag != 0.
        if ((r = sd_bus_message_read(m, "v", "b", &flag)) < 0)
            return r;
        (key == "Active" ? s.active : s.remote) = flag != 0;
        return 1;
    }
    if (key == "Leader") {
        if ((r = sd_bus_message_read(m, "v", "u", &number)) < 0)
            return r;
        s.leader = static_cast<pid_t>(number);
        return 1;
    }
    if (key == "User") {
        const char* path = nullptr;
        // User is a (uo) pair; only the uid is kept and the object path is dropped.
        if ((r = sd_bus_message_read(m, "v", "(uo)", &number, &path)) < 0)
            return r;
        s.uid = static_cast<uid_t>(number);
        return 1;
    }
    if (key == "Seat") {
        const char* path = nullptr;
        // Seat is a (so) pair; only the seat id is kept.
        if ((r = sd_bus_message_read(m, "v", "(so)", &text, &path)) < 0)
            return r;
        s.seat = text;
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<LoginSession> activeDeskSession(const std::vector<LoginSession>& sessions) {
    // Returns the first match in list order. An active local x11 session of class user on seat0
    // qualifies, while an active tty session, or a greeter on seat0, does not.
    for (const auto& s : sessions)
        if (s.active && !s.remote && s.seat == "seat0" && s.sessionClass == "user" &&
            (s.type == "x11" || s.type == "wayland"))
            return s;
    return std::nullopt;
}

std::shared_ptr<LoginSessions> LoginSessions::watch(std::shared_ptr<DBusConnection> systemBus,
                                                    Changed changed) {
    // Made with new because the constructor is private; start() must follow construction, since
    // weak_from_this needs the owning shared_ptr to exist.
    std::shared_ptr<LoginSessions> watcher(
        new LoginSessions(std::move(systemBus), std::move(changed)));
    watcher->start();
    return watcher;
}

LoginSessions::LoginSessions(std::shared_ptr<DBusConnection> bus, Changed changed)
    : bus_(std::move(bus)), changed_(std::move(changed)) {}

LoginSessions::~LoginSessions() {
    stop();
}

// Clearing the subscriptions ends them, so no new signal queues a reread. Taking callbackMutex_
// then waits out a running `changed`, and stopped_ bars later calls.
void LoginSessions::stop() {
    subscriptions_.clear();
    std::lock_guard lock(callbackMutex_);
    stopped_ = true;
}

std::vector<LoginSession> LoginSessions::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

void LoginSessions::start() {
    std::weak_ptr<LoginSessions> weak = weak_from_this();
    // Each hop locks the weak pointer again, so a watcher destroyed between the signal and the
    // posted task is skipped.
    const auto again = [weak](sd_bus_message*) {
        if (auto self = weak.lock())
            self->bus_->post([weak](sd_bus* bus) {
                if (auto alive = weak.lock())
                    alive->reread(bus);
            });
    };
    // Only logind itself can make us read again: each rule names it as the sender.
    for (const char* member : {"SessionNew", "SessionRemoved"})
        subscriptions_.push_back(bus_->subscribe(std::string("type='signal',sender='") + logind +
                                                     "',interface='" + managerInterface +
                                                     "',member='" + member + "'",
                                                 again));
    // path_namespace limits this rule to PropertiesChanged on logind's session objects.
    subscriptions_.push_back(bus_->subscribe(
        std::string("type='signal',sender='") + logind +
            "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
            "path_namespace='/org/freedesktop/login1/session'",
        again));
    // The first read is posted, so the first call of `changed` comes from the bus thread like
    // every later one.
    bus_->post([weak](sd_bus* bus) {
        if (auto self = weak.lock())
            self->reread(bus);
    });
}

void LoginSessions::reread(sd_bus* bus) {
    std::vector<LoginSession> sessions;
    // A null bus (no connection) leaves the list empty, and that empty list still counts as a
    // first read and is reported.
    if (bus != nullptr) {
        std::vector<Listed> listed;
        // The handlers capture locals by reference, relying on invoke to run them before it
        // returns.
        DBusConnection::invoke(bus, {logind, managerPath, managerInterface, "ListSessions", {}},
                               [&](const DBusConnection::Reply& reply) {
                                   if (reply.ok())
                                       listed = readList(reply.message);
                               });
        for (const auto& l : listed) {
            LoginSession s;
            s.id = l.id;
            s.path = l.path;
            bool ok = false;
            DBusConnection::invoke(bus,
                                   {logind,
                                    l.path,
                                    "org.freedesktop.DBus.Properties",
                                    "GetAll",
                                    {std::string(sessionInterface)}},
                                   [&](const DBusConnection::Reply& reply) {
                                       // A failed GetAll, or a reply that does not hold a
                                       // dictionary, leaves ok false and drops the session.
                                       ok = reply.ok() &&
                                            DBusConnection::readDictionary(
                                                reply.message,
                                                [&](const std::string& key, sd_bus_message* m) {
                                                    return readProperty(s, key, m);
                                                }) >= 0;
                                   });
            // A session that went between the list and the read is simply not there.
            if (ok)
                sessions.push_back(std::move(s));
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Compares whole lists with the defaulted operator==, so a change that alters nothing read
        // here causes no call. read_ makes the first list, even an empty one, always reported.
        if (read_ && sessions == sessions_)
            return;
        read_ = true;
        sessions_ = sessions;
    }
    // `changed` runs under a lock separate from mutex_, so it can call sessions() without
    // deadlock, and stop() waits on this lock.
    std::lock_guard lock(callbackMutex_);
    if (changed_ && !stopped_)
        changed_(sessions);
}

}  // namespace kalvora::platform
