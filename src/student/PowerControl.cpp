#include "student/PowerControl.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/dbus/DBusConnection.hpp"

namespace kalvora::student {

using platform::DBusConnection;

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

LogindFailure LogindFailure::fromBusError(const std::string& error) {
    // polkit's answers for a caller that may not do this without typing a password.
    static constexpr std::array<std::string_view, 3> refusals = {
        "org.freedesktop.DBus.Error.AccessDenied",
        "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
        "org.freedesktop.login1.BlockedByInhibitor"};
    // Nobody owns logind's name, or there is no system bus to ask.
    static constexpr std::array<std::string_view, 4> absent = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownObject", "no bus connection"};
    for (const auto prefix : refusals) {
        if (startsWith(error, prefix))
            return {Kind::refused, error};
    }
    for (const auto prefix : absent) {
        if (startsWith(error, prefix))
            return {Kind::noLogind, error};
    }
    return {Kind::failed, error.empty() ? std::string("no answer") : error};
}

std::string PowerControl::Result::describe() const {
    const std::string what = action == Action::powerOff ? "關機"
                             : action == Action::reboot ? "重新啟動"
                                                        : "登出學生帳號";
    if (!failure)
        return "已要求系統" + what;
    switch (failure->kind) {
        case LogindFailure::Kind::refused:
            return what + "失敗：系統的權限設定不允許";
        case LogindFailure::Kind::noLogind:
            return what + "失敗：找不到 logind";
        case LogindFailure::Kind::failed:
            break;
    }
    return what + "失敗：系統沒有完成";
}

PowerControl::PowerControl(std::shared_ptr<DBusConnection> systemBus)
    : bus_(std::move(systemBus)) {}

PowerControl::Result PowerControl::powerOff() {
    return request(Action::powerOff);
}

PowerControl::Result PowerControl::reboot() {
    return request(Action::reboot);
}

PowerControl::Result PowerControl::request(Action action) {
    DBusConnection::MethodCall call;
    call.member = action == Action::powerOff ? "PowerOff" : "Reboot";
    // interactive = false: there is nobody at the student's desk to answer a password prompt.
    call.arguments = {false};
    return send(action, std::move(call));
}

PowerControl::Result PowerControl::terminateSession(const std::string& sessionId) {
    DBusConnection::MethodCall call;
    call.member = "TerminateSession";
    call.arguments = {sessionId};
    return send(Action::logOff, std::move(call));
}

PowerControl::Result PowerControl::send(Action action, DBusConnection::MethodCall call) {
    call.destination = logindName;
    call.path = logindPath;
    call.interface = managerInterface;
    auto error = bus_->callAndWait<std::string>(
        std::move(call), [](const DBusConnection::Reply& reply) -> std::optional<std::string> {
            return reply.ok() ? std::string() : reply.error;
        });
    Result result{action, std::nullopt};
    if (!error)
        result.failure = LogindFailure::fromBusError({});
    else if (!error->empty())
        result.failure = LogindFailure::fromBusError(*error);
    return result;
}

}  // namespace kalvora::student
