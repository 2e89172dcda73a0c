#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/DBusConnection.hpp"

namespace kalvora::platform {

// A login session as logind describes it.
struct LoginSession {
    std::string id;
    std::string path;  // logind's object path for it
    uid_t uid = 0;
    std::string user;
    std::string type;          // "x11", "wayland", "tty", …
    std::string sessionClass;  // "user", "greeter", …
    std::string display;       // X11: ":0"; otherwise empty
    std::string seat;          // "seat0", or empty for a session without a seat
    bool active = false;
    bool remote = false;
    pid_t leader = 0;
    bool operator==(const LoginSession&) const = default;
};

// The session a student service serves: the active, local, graphical user session on seat0.
// Remote and greeter sessions never count: nobody at this desk works in them.
std::optional<LoginSession> activeDeskSession(const std::vector<LoginSession>& sessions);

// Follows logind's sessions on the system bus: the list is read again whenever logind announces
// a session coming or going or a session's properties changing, and `changed` is called (on the
// bus thread) with the first list and then with each that differs. Without logind the list is
// empty.
class LoginSessions : public std::enable_shared_from_this<LoginSessions> {
  public:
    using Changed = std::function<void(const std::vector<LoginSession>& sessions)>;

    static std::shared_ptr<LoginSessions> watch(std::shared_ptr<DBusConnection> systemBus,
                                                Changed changed);
    ~LoginSessions();
    // No call of `changed` starts after this returns, and none is still running. Not from
    // `changed` itself.
    void stop();

    std::vector<LoginSession> sessions() const;

  private:
    LoginSessions(std::shared_ptr<DBusConnection> bus, Changed changed);
    void start();
    // On the bus thread: lists the sessions and reads each one's properties.
    void reread(sd_bus* bus);

    const std::shared_ptr<DBusConnection> bus_;
    const Changed changed_;
    std::vector<DBusConnection::Subscription> subscriptions_;
    mutable std::mutex mutex_;  // guards sessions_
    std::vector<LoginSession> sessions_;
    bool read_ = false;
    std::mutex callbackMutex_;  // held while `changed` runs; guards stopped_
    bool stopped_ = false;
};

}  // namespace kalvora::platform
