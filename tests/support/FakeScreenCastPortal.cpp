/*
 * Serves a scripted ScreenCast portal on one D-Bus connection: the constructor registers handle as
 * a fallback for every object under the portal path and claims the portal's well-known name.
 * handle dispatches each call by interface and member and records what it saw in seen_ under
 * mutex_. Request calls go on to respond, which replies with the request path and then, when the
 * test's Answers hold a code, emits Request.Response with that code and any results. CreateSession
 * stores the session path that respond, closeSession and Session.Close later read or clear.
 */
#include "support/FakeScreenCastPortal.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kalvora::testing {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";

// Keys the caller leaves out stay empty or unset; SelectSources then records 0 for both modes.
struct Options {
    std::string handleToken;
    std::string sessionHandleToken;
    std::string restoreToken;
    std::optional<std::uint32_t> persistMode;
    std::optional<std::uint32_t> cursorMode;
};

// The callback returns 1 for each key it takes and 0 for any other key. It returns a negative
// sd-bus error when a taken key's variant does not hold the expected string or unsigned type.
int readOptions(sd_bus_message* m, Options& options) {
    return platform::DBusConnection::readDictionary(
        m, [&options](const std::string& key, sd_bus_message* v) {
            const char* text = nullptr;
            std::uint32_t number = 0;
            int r = 0;
            if (key == "handle_token" || key == "session_handle_token" || key == "restore_token") {
                if ((r = sd_bus_message_read(v, "v", "s", &text)) < 0)
                    return r;
                (key == "handle_token"           ? options.handleToken
                 : key == "session_handle_token" ? options.sessionHandleToken
                                                 : options.restoreToken) = text;
                return 1;
            }
            if (key == "persist_mode" || key == "cursor_mode") {
                if ((r = sd_bus_message_read(v, "v", "u", &number)) < 0)
                    return r;
                (key == "persist_mode" ? options.persistMode : options.cursorMode) = number;
                return 1;
            }
            return 0;
        });
}

// ":1.42" as request and session paths spell it.
std::string senderPart(sd_bus_message* m) {
    std::string sender =
        sd_bus_message_get_sender(m) != nullptr ? sd_bus_message_get_sender(m) : "";
    // A sender of ":1.42" loses its colon and gets underscores, giving "1_42"; a message with no
    // sender gives an empty part.
    if (!sender.empty() && sender.front() == ':')
        sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.')
            c = '_';
    return sender;
}

}  // namespace

FakeScreenCastPortal::FakeScreenCastPortal(const std::string& address)
    : bus_(platform::DBusConnection::openAddress(address)) {
    bool ok = false;
    bus_->post([&](sd_bus* b) {
        ok =
            b != nullptr &&
            sd_bus_add_fallback(b, nullptr, portalPath, &FakeScreenCastPortal::handle, this) >= 0 &&
            sd_bus_request_name(b, portalName, 0) >= 0;
    });
    // drain is called before ok is read. Construction throws if drain reports failure or if either
    // the fallback registration or the name request failed.
    if (!bus_->drain() || !ok)
        throw std::runtime_error("cannot serve the fake screen-cast portal");
}

FakeScreenCastPortal::~FakeScreenCastPortal() {
    // Drops this object's reference to the connection in the body, before mutex_ and the other
    // fields are destroyed.
    bus_.reset();
}

void FakeScreenCastPortal::setAnswers(Answers answers) {
    std::lock_guard lock(mutex_);
    answers_ = answers;
}

FakeScreenCastPortal::Seen FakeScreenCastPortal::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void FakeScreenCastPortal::closeSession() {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        // The path is copied under the lock and captured by value, so the posted emission never
        // touches mutex_. When no session is open, because none was created or Session.Close
        // cleared it, nothing is emitted.
        path = sessionPath_;
    }
    bus_->post([path](sd_bus* b) {
        if (b != nullptr && !path.empty())
            sd_bus_emit_signal(b, path.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}",
                               0);
    });
    bus_->drain();
}

int FakeScreenCastPortal::respond(sd_bus_message* call, const std::string& request,
                                  std::optional<std::uint32_t> code, const std::string& results) {
    // The method reply always carries the request path. With no code the call returns here, so the
    // caller's request never receives a Response.
    int r = sd_bus_reply_method_return(call, "o", request.c_str());
    if (r < 0 || !code)
        return r;
    sd_bus_message* signal = nullptr;
    r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), &signal, request.c_str(),
                                  "org.freedesktop.portal.Request", "Response");
    if (r < 0)
        return r;
    sd_bus_message_append(signal, "u", *code);
    sd_bus_message_open_container(signal, 'a', "{sv}");
    // Any non-zero code, or an empty results kind, sends an empty results dictionary.
    if (*code == 0 && results == "session") {
        std::lock_guard lock(mutex_);
        sd_bus_message_append(signal, "{sv}", "session_handle", "s", sessionPath_.c_str());
    } else if (*code == 0 && results == "streams") {
        std::string token;
        {
            std::lock_guard lock(mutex_);
            // Each granted Start bumps tokensGiven_, so the first gives "fake-token-1" and the
            // second "fake-token-2".
            token = "fake-token-" + std::to_string(++tokensGiven_);
        }
        // streams holds one entry: node, with position (0,0) and size 1920x1080. Each opened
        // container is closed in reverse order before restore_token joins the outer dictionary.
        sd_bus_message_open_container(signal, 'e', "sv");
        sd_bus_message_append(signal, "s", "streams");
        sd_bus_message_open_container(signal, 'v', "a(ua{sv})");
        sd_bus_message_open_container(signal, 'a', "(ua{sv})");
        sd_bus_message_open_container(signal, 'r', "ua{sv}");
        sd_bus_message_append(signal, "u", node);
        sd_bus_message_append(signal, "a{sv}", 2, "position", "(ii)", 0, 0, "size", "(ii)", 1920,
                              1080);
        sd_bus_message_close_container(signal);
        sd_bus_message_close_container(signal);
        sd_bus_message_close_container(signal);
        sd_bus_message_close_container(signal);
        sd_bus_message_append(signal, "{sv}", "restore_token", "s", token.c_str());
    }
    sd_bus_message_close_container(signal);
    // With a null bus, the signal goes out on the bus it was created for, which is the call's own
    // bus.
    r = sd_bus_send(nullptr, signal, nullptr);
    sd_bus_message_unref(signal);
    return r;
}

int FakeScreenCastPortal::handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeScreenCastPortal*>(userdata);
    // Example: sender ":1.42" with handle_token "t1" gives request path
    // "/org/freedesktop/portal/desktop/request/1_42/t1".
    const std::string requests = std::string(portalPath) + "/request/" + senderPart(m) + "/";
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
        const char *interface = nullptr, *property = nullptr;
        if (sd_bus_message_read(m, "ss", &interface, &property) < 0)
            return -EINVAL;
        const std::string name = property;
        // AvailableCursorModes answers 3, version answers 4, and any other property answers 1,
        // whatever interface was named.
        const std::uint32_t value = name == "AvailableCursorModes" ? 3 : name == "version" ? 4 : 1;
        return sd_bus_reply_method_return(m, "v", "u", value);
    }
    if (sd_bus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close")) {
        std::lock_guard lock(self->mutex_);
        ++self->seen_.requestCloseCalls;
        return sd_bus_reply_method_return(m, "");
    }
    if (sd_bus_message_is_method_call(m, "org.freedesktop.portal.Session", "Close")) {
        std::lock_guard lock(self->mutex_);
        ++self->seen_.sessionCloseCalls;
        // Clearing the path makes a later closeSession emit nothing.
        self->sessionPath_.clear();
        return sd_bus_reply_method_return(m, "");
    }
    Options options;
    Answers answers;
    {
        std::lock_guard lock(self->mutex_);
        // Answers are copied once under the lock, so a setAnswers during this call cannot change
        // the code halfway.
        answers = self->answers_;
    }
    if (sd_bus_message_is_method_call(m, screenCast, "CreateSession")) {
        if (readOptions(m, options) < 0)
            return -EINVAL;
        {
            std::lock_guard lock(self->mutex_);
            ++self->seen_.createSessionCalls;
            // The session path follows the request path scheme, so ":1.42" with
            // session_handle_token "s1" ends in "/session/1_42/s1". Each CreateSession replaces
            // the previous path.
            self->sessionPath_ = std::string(portalPath) + "/session/" + senderPart(m) + "/" +
                                 options.sessionHandleToken;
        }
        return self->respond(m, requests + options.handleToken, answers.createSession, "session");
    }
    if (sd_bus_message_is_method_call(m, screenCast, "SelectSources")) {
        const char* session = nullptr;
        // The session path is read only to get past it; it is not compared with sessionPath_.
        if (sd_bus_message_read(m, "o", &session) < 0 || readOptions(m, options) < 0)
            return -EINVAL;
        {
            std::lock_guard lock(self->mutex_);
            // Each SelectSources overwrites these three fields, so seen() reports only the last
            // call's options.
            self->seen_.restoreToken = options.restoreToken;
            self->seen_.persistMode = options.persistMode.value_or(0);
            self->seen_.cursorMode = options.cursorMode.value_or(0);
        }
        return self->respond(m, requests + options.handleToken, answers.selectSources, "");
    }
    if (sd_bus_message_is_method_call(m, screenCast, "Start")) {
        const char *session = nullptr, *parent = nullptr;
        if (sd_bus_message_read(m, "os", &session, &parent) < 0 || readOptions(m, options) < 0)
            return -EINVAL;
        {
            std::lock_guard lock(self->mutex_);
            ++self->seen_.startCalls;
        }
        return self->respond(m, requests + options.handleToken, answers.start, "streams");
    }
    if (sd_bus_message_is_method_call(m, screenCast, "OpenPipeWireRemote")) {
        int pair[2];
        // The peer end is closed before replying, so the client receives a socket with nothing on
        // the other side.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
            return -errno;
        ::close(pair[1]);
        const int r = sd_bus_reply_method_return(m, "h", pair[0]);
        ::close(pair[0]);
        return r;
    }
    // Returning 0 leaves any other call unhandled by this callback.
    return 0;
}

}  // namespace kalvora::testing
