/*
 * Talks to the desktop portal's ScreenCast interface over D-Bus to get one screen shared. open
 * reads the available cursor modes, then runs CreateSession, SelectSources and Start in that
 * order, each through request. request subscribes to the Request object's Response signal before
 * calling the method and blocks until the answer, a time-out or close. Each Pending record is
 * shared between that wait and the signal handler, and waiting_ points at it so close can abandon
 * the wait. After Start succeeds the session stays active until close or the portal's Closed
 * signal, and openPipeWireRemote hands out a PipeWire fd only while it is active.
 */
#include "platform/wayland/PortalScreenCast.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <random>
#include <utility>

#include "runtime/DiagLog.hpp"

namespace kalvora::platform {

namespace {

constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
constexpr std::uint32_t sourceMonitor = 1;
// With this persist_mode the Start results may carry a restore_token that open passes back to the
// caller.
constexpr std::uint32_t persistUntilRevoked = 2;

// The counter makes each token unique within the process and the salt varies between runs: salt 7
// on the third call gives kalvora_7_3. Tokens become the last element of object paths, so they
// contain only letters, digits and underscores.
std::string newToken() {
    static std::atomic<std::uint32_t> counter{0};
    static const std::uint32_t salt = std::random_device{}();
    return "kalvora_" + std::to_string(salt) + "_" + std::to_string(++counter);
}

// What a Response's results dictionary holds that we use.
struct Results {
    std::string sessionHandle;
    std::string restoreToken;
    std::vector<PortalScreenCast::Stream> streams;
};

// Reads one stream's properties (a{sv}): position (ii) and size (ii).
int readStreamProperties(sd_bus_message* m, PortalScreenCast::Stream& stream) {
    // The callback returns 1 when it consumed the value, 0 for keys it does not read, and a
    // negative code on a read error.
    return DBusConnection::readDictionary(m, [&stream](const std::string& key, sd_bus_message* v) {
        int r = 0;
        if (key == "position")
            r = sd_bus_message_read(v, "v", "(ii)", &stream.x, &stream.y);
        else if (key == "size")
            r = sd_bus_message_read(v, "v", "(ii)", &stream.width, &stream.height);
        else
            return 0;
        return r < 0 ? r : 1;
    });
}

int readStreams(sd_bus_message* m, std::vector<PortalScreenCast::Stream>& streams) {
    // The value is a variant holding an array of (node id, properties) structs; the three exits
    // below mirror the three containers entered, struct, array and variant. The loop ends when
    // entering a struct returns 0 at the array's end, and an empty array yields no streams, which
    // open treats as a failure.
    int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
    if (r < 0)
        return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        PortalScreenCast::Stream stream;
        if ((r = sd_bus_message_read_basic(m, 'u', &stream.nodeID)) < 0)
            return r;
        if ((r = readStreamProperties(m, stream)) < 0)
            return r;
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
        streams.push_back(stream);
    }
    if (r < 0)
        return r;
    if ((r = sd_bus_message_exit_container(m)) < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// Response(u code, a{sv} results).
int readResponse(sd_bus_message* m, std::uint32_t& code, Results& results) {
    int r = sd_bus_message_read_basic(m, 'u', &code);
    if (r < 0)
        return r;
    // Only streams, session_handle and restore_token are read; any other key gets 0 from the
    // callback.
    return DBusConnection::readDictionary(m, [&results](const std::string& key, sd_bus_message* v) {
        const char* text = nullptr;
        int read = 0;
        if (key == "streams") {
            read = readStreams(v, results.streams);
            return read < 0 ? read : 1;
        }
        if (key != "session_handle" && key != "restore_token")
            return 0;
        // session_handle is a string in the reply, although it names an object.
        if ((read = sd_bus_message_read(v, "v", "s", &text)) < 0)
            return read;
        (key == "session_handle" ? results.sessionHandle : results.restoreToken) = text;
        return 1;
    });
}

// Code 1 means the user cancelled; any other code is reported with its number.
std::string refusalText(std::uint32_t code) {
    if (code == 1)
        return "螢幕分享的要求已被取消";
    return "桌面入口拒絕了螢幕分享（回應碼 " + std::to_string(code) + "）";
}

}  // namespace

// One request waiting for its Response; shared with the signal handler, which may outlive the
// wait.
struct PortalScreenCast::Pending {
    std::mutex mutex;
    std::condition_variable answered;
    // Set once by the signal handler; its presence ends the wait in request.
    std::optional<std::uint32_t> code;
    // Set together with code 2 when the Response cannot be parsed, and used then as the error text
    // instead of refusalText.
    std::string malformed;
    // Set by close, or by request when the cast is already closing; it ends the wait as a
    // cancellation.
    bool abandoned = false;
    Results results;
    // The Request object path expected from the portal, built from the bus unique name and the
    // handle token.
    std::string handle;
};

namespace {

// Only the portal itself may answer: the sender is part of the rule.
DBusConnection::Subscription subscribeResponse(
    DBusConnection& bus, const std::string& path,
    const std::shared_ptr<PortalScreenCast::Pending>& pending) {
    // The handler holds pending by shared_ptr, so a Response arriving after request has returned
    // still writes into a live object. A reply that fails to parse becomes code 2, so the waiter
    // sees a non-zero result.
    return bus.subscribe("type='signal',sender='" + std::string(PortalScreenCast::service) +
                             "',interface='" + requestInterface + "',member='Response',path='" +
                             path + "'",
                         [pending](sd_bus_message* signal) {
                             std::uint32_t code = 0;
                             Results results;
                             const int r = readResponse(signal, code, results);
                             std::lock_guard lock(pending->mutex);
                             if (r < 0) {
                                 pending->code = 2;
                                 pending->malformed = "桌面入口的回應無法解讀";
                             } else {
                                 pending->code = code;
                                 pending->results = std::move(results);
                             }
                             pending->answered.notify_all();
                         });
}

}  // namespace

PortalScreenCast::PortalScreenCast(std::shared_ptr<DBusConnection> bus, Timeouts timeouts)
    : bus_(std::move(bus)), timeouts_(timeouts) {}

PortalScreenCast::~PortalScreenCast() {
    // Ends the portal session, if any, so it does not outlive this object.
    close();
}

std::string PortalScreenCast::uniqueNameForPaths() {
    // The name is read on the bus thread through post, and drain waits up to 5 seconds for it. The
    // shared_ptr keeps the result alive if the posted task runs after a time-out; a failure gives
    // an empty string.
    auto name = std::make_shared<std::string>();
    bus_->post([name](sd_bus* bus) {
        const char* unique = nullptr;
        if (bus != nullptr && sd_bus_get_unique_name(bus, &unique) >= 0)
            *name = unique;
    });
    if (!bus_->drain(5.0) || name->empty())
        return {};
    // ":1.42" becomes "1_42" in request paths.
    std::string sender = name->substr(name->front() == ':' ? 1 : 0);
    for (char& c : sender)
        if (c == '.')
            c = '_';
    return sender;
}

std::optional<std::uint32_t> PortalScreenCast::readCursorModes() {
    // nullopt when the property cannot be read; open takes that as the portal being unavailable.
    return bus_->callAndWait<std::uint32_t>(
        DBusConnection::propertyGet(service, objectPath, interface, "AvailableCursorModes"),
        [](const DBusConnection::Reply& reply) -> std::optional<std::uint32_t> {
            if (!reply.ok())
                return std::nullopt;
            return DBusConnection::readVariantUint32(reply.message);
        });
}

std::variant<std::shared_ptr<PortalScreenCast::Pending>, PortalScreenCast::Error>
PortalScreenCast::request(const std::string& member, const std::string& sessionPath,
                          std::function<int(sd_bus_message*)> options, double timeout) {
    const std::string sender = uniqueNameForPaths();
    if (sender.empty())
        return Error{Refusal::unavailable, "無法連線到工作階段匯流排（D-Bus）"};
    const std::string token = newToken();
    auto pending = std::make_shared<Pending>();
    pending->handle = std::string(objectPath) + "/request/" + sender + "/" + token;
    // The subscription exists before the method call, so a Response sent immediately after the
    // reply is not missed.
    DBusConnection::Subscription subscription = subscribeResponse(*bus_, pending->handle, pending);

    DBusConnection::MethodCall call{service, objectPath, interface, member, {}};
    // Start names the window the dialog belongs to; the console does not give one.
    const bool parentWindow = member == "Start";
    // Arguments go in the order the methods take them: the session path when given, the parent
    // window for Start, then the options dictionary beginning with handle_token.
    call.appendMore = [sessionPath, token, parentWindow,
                       options = std::move(options)](sd_bus_message* m) {
        int r = 0;
        if (!sessionPath.empty() && (r = sd_bus_message_append(m, "o", sessionPath.c_str())) < 0)
            return r;
        if (parentWindow && (r = sd_bus_message_append(m, "s", "")) < 0)
            return r;
        if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0)
            return r;
        if ((r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str())) < 0)
            return r;
        if (options && (r = options(m)) < 0)
            return r;
        return sd_bus_message_close_container(m);
    };
    // Shared so the reply callback can record the D-Bus error name for the code below.
    auto replyError = std::make_shared<std::string>();
    auto handle = bus_->callAndWait<std::string>(
        std::move(call),
        [replyError](const DBusConnection::Reply& reply) -> std::optional<std::string> {
            if (!reply.ok()) {
                *replyError = reply.error;
                return std::nullopt;
            }
            const char* path = nullptr;
            if (sd_bus_message_read_basic(reply.message, 'o', &path) < 0)
                return std::nullopt;
            return std::string(path);
        });
    if (!handle) {
        // Errors that mean the service, object, interface or method does not exist are reported as
        // unavailable; every other failure is other.
        const bool missing = replyError->find("ServiceUnknown") != std::string::npos ||
                             replyError->find("UnknownMethod") != std::string::npos ||
                             replyError->find("UnknownInterface") != std::string::npos ||
                             replyError->find("UnknownObject") != std::string::npos;
        return Error{missing ? Refusal::unavailable : Refusal::other,
                     "桌面入口的 " + member + " 失敗：" +
                         (replyError->empty() ? std::string("沒有回覆") : *replyError)};
    }
    if (*handle != pending->handle)
        // Portals before version 0.9 chose the path themselves; the answer may already be lost,
        // but the time-out below still ends the wait.
        subscription = subscribeResponse(*bus_, *handle, pending);

    {
        // If close already ran, the wait is marked abandoned so it ends at once instead of waiting
        // out the time-out.
        std::lock_guard lock(mutex_);
        if (closing_)
            pending->abandoned = true;
        waiting_ = pending;
    }
    std::unique_lock lock(pending->mutex);
    const bool answered =
        pending->answered.wait_for(lock, std::chrono::duration<double>(timeout),
                                   [&] { return pending->code.has_value() || pending->abandoned; });
    const bool abandoned = pending->abandoned;
    lock.unlock();
    {
        std::lock_guard guard(mutex_);
        // waiting_ is cleared so a later close does not touch a finished request.
        waiting_.reset();
    }
    if (!answered || abandoned) {
        // Withdraws the dialog, if the portal shows one.
        DBusConnection::MethodCall cancel{service, *handle, requestInterface, "Close", {}};
        // Sent without waiting for a reply, so a stuck portal cannot block this path.
        bus_->call(std::move(cancel), {});
        if (abandoned)
            return Error{Refusal::cancelled, "螢幕分享的要求已被取消"};
        // The time-out is truncated for the message: 29.5 seconds prints as 29.
        return Error{Refusal::other, "桌面入口在 " + std::to_string(static_cast<int>(timeout)) +
                                         " 秒內沒有回應 " + member};
    }
    if (*pending->code != 0) {
        // The malformed text takes priority over refusalText, since a parse failure also sets code
        // 2.
        const Refusal refusal = *pending->code == 1 ? Refusal::cancelled : Refusal::other;
        return Error{refusal,
                     pending->malformed.empty() ? refusalText(*pending->code) : pending->malformed};
    }
    // The caller reads its results from the returned Pending.
    return pending;
}

std::variant<PortalScreenCast::Grant, PortalScreenCast::Error> PortalScreenCast::open(
    const std::string& restoreToken) {
    const auto cursorModes = readCursorModes();
    if (!cursorModes)
        return Error{Refusal::unavailable,
                     "桌面入口（xdg-desktop-portal）不可用，或不提供螢幕分享（ScreenCast）"};
    Grant grant;
    // Embedded is drawn by the compositor into the picture, as on X11; without it the cursor is
    // left out rather than drawn by us from metadata.
    grant.cursor = (*cursorModes & static_cast<std::uint32_t>(CursorMode::embedded)) != 0
                       ? CursorMode::embedded
                       : CursorMode::hidden;

    const std::string sessionToken = newToken();
    auto created = request(
        "CreateSession", {},
        [sessionToken](sd_bus_message* m) {
            return sd_bus_message_append(m, "{sv}", "session_handle_token", "s",
                                         sessionToken.c_str());
        },
        timeouts_.request);
    if (auto* error = std::get_if<Error>(&created))
        return *error;
    const std::string session = std::get<std::shared_ptr<Pending>>(created)->results.sessionHandle;
    if (session.empty())
        return Error{Refusal::other, "桌面入口沒有給出螢幕分享工作階段"};
    {
        std::lock_guard lock(mutex_);
        // From here on close can end the portal session through sessionPath_; active_ stays false
        // until Start succeeds.
        sessionPath_ = session;
        active_ = false;
    }
    // From here on a failure must end the session the portal keeps for us.
    auto fail = [this](Error error) {
        close();
        return error;
    };
    // The handler acts only while active_ is true and clears it first, so closedHandler_ runs at
    // most once per activation, and it is called outside mutex_. weak_from_this requires this
    // object to be owned by a shared_ptr.
    auto closed =
        bus_->subscribe("type='signal',sender='" + std::string(service) + "',interface='" +
                            sessionInterface + "',member='Closed',path='" + session + "'",
                        [weak = weak_from_this()](sd_bus_message*) {
                            auto self = weak.lock();
                            if (!self)
                                return;
                            std::function<void()> handler;
                            {
                                std::lock_guard lock(self->mutex_);
                                if (!self->active_)
                                    return;
                                self->active_ = false;
                                handler = self->closedHandler_;
                            }
                            runtime::DiagLog::log("桌面入口結束了螢幕分享工作階段");
                            if (handler)
                                handler();
                        });
    {
        std::lock_guard lock(mutex_);
        // Kept in a member so close can drop the subscription.
        closedSubscription_ = std::move(closed);
    }

    const std::uint32_t cursor = static_cast<std::uint32_t>(grant.cursor);
    auto selected = request(
        "SelectSources", session,
        [cursor, restoreToken](sd_bus_message* m) {
            // Asks for monitors only, a single source, the chosen cursor mode and persistence,
            // adding the restore token only when one was given.
            int r = sd_bus_message_append(m, "{sv}", "types", "u", sourceMonitor);
            if (r >= 0)
                r = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
            if (r >= 0)
                r = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", cursor);
            if (r >= 0)
                r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", persistUntilRevoked);
            if (r >= 0 && !restoreToken.empty())
                r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restoreToken.c_str());
            return r;
        },
        timeouts_.request);
    if (auto* error = std::get_if<Error>(&selected))
        return fail(*error);

    // Start gets its own time-out, since it waits for the dialog in which the user chooses a
    // screen.
    auto started = request("Start", session, {}, timeouts_.start);
    if (auto* error = std::get_if<Error>(&started))
        return fail(*error);
    const Results& results = std::get<std::shared_ptr<Pending>>(started)->results;
    if (results.streams.empty())
        return fail(Error{Refusal::other, "桌面入口沒有分享任何螢幕"});
    grant.streams = results.streams;
    grant.restoreToken = results.restoreToken;
    {
        std::lock_guard lock(mutex_);
        // A close during Start means close has already ended the session, so the grant is refused
        // without calling fail and is never marked active.
        if (closing_)
            return Error{Refusal::cancelled, "螢幕分享的要求已被取消"};
        active_ = true;
    }
    return grant;
}

std::variant<runtime::UniqueFd, PortalScreenCast::Error> PortalScreenCast::openPipeWireRemote() {
    std::string session;
    {
        std::lock_guard lock(mutex_);
        // Only an active session may open a remote; once closed, every call returns this error.
        if (!active_)
            return Error{Refusal::other, "螢幕分享工作階段已結束"};
        session = sessionPath_;
    }
    DBusConnection::MethodCall call{service, objectPath, interface, "OpenPipeWireRemote", {}};
    call.appendMore = [session](sd_bus_message* m) {
        // The 0 is the element count of an empty options dictionary.
        return sd_bus_message_append(m, "oa{sv}", session.c_str(), 0);
    };
    auto error = std::make_shared<std::string>();
    auto fd = bus_->callAndWait<std::shared_ptr<runtime::UniqueFd>>(
        std::move(call),
        [error](const DBusConnection::Reply& reply)
            -> std::optional<std::shared_ptr<runtime::UniqueFd>> {
            if (!reply.ok()) {
                *error = reply.error;
                return std::nullopt;
            }
            auto received = DBusConnection::readFd(reply.message);
            if (!received)
                return std::nullopt;
            return std::make_shared<runtime::UniqueFd>(std::move(*received));
        });
    // A failed call, a missing fd and an invalid fd all give this error, with the D-Bus error text
    // appended when there is one.
    if (!fd || !*fd || !(*fd)->valid())
        return Error{Refusal::other,
                     "無法從桌面入口取得 PipeWire 連線" + (error->empty() ? "" : "：" + *error)};
    return std::move(**fd);
}

bool PortalScreenCast::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void PortalScreenCast::onClosed(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier handler; it is called from the Closed signal only while the session is
    // active.
    closedHandler_ = std::move(handler);
}

void PortalScreenCast::close() {
    std::string session;
    std::shared_ptr<Pending> waiting;
    DBusConnection::Subscription closed;
    {
        std::lock_guard lock(mutex_);
        // closing_ makes a later request abandon its wait and a later open end refused.
        // sessionPath_ is emptied, so a repeated close sends no second Close.
        closing_ = true;
        active_ = false;
        session = std::exchange(sessionPath_, {});
        waiting = waiting_;
        closed = std::move(closedSubscription_);
    }
    if (waiting) {
        std::lock_guard lock(waiting->mutex);
        waiting->abandoned = true;
        waiting->answered.notify_all();
    }
    // The Closed subscription is dropped before the session's Close is sent; with active_ already
    // false, the handler would ignore a Closed signal anyway.
    closed.reset();
    if (!session.empty()) {
        DBusConnection::MethodCall call{service, session, sessionInterface, "Close", {}};
        bus_->call(std::move(call), {});
    }
}

}  // namespace kalvora::platform
