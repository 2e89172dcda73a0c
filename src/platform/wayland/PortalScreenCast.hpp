#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dbus/DBusConnection.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

// How long each portal request may take before it is given up.
struct PortalTimeouts {
    double request = 30.0;  // CreateSession, SelectSources: no dialog
    double start = 180.0;   // Start: the teacher picks a screen
};

// One screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast on the
// session bus): CreateSession, SelectSources (one monitor, persisted), Start, and then as many
// OpenPipeWireRemote as streams want. Each request's answer comes as a Response signal on a
// request object whose path we know in advance, so the subscription is in place before the call.
//
// Held by a shared_ptr (the session's Closed signal finds it through a weak one). Blocking: every
// call waits for the portal and must come from a thread that may wait (never the
// bus thread or a main loop). Start may wait for the teacher to answer the portal's dialog.
class PortalScreenCast : public std::enable_shared_from_this<PortalScreenCast> {
  public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* interface = "org.freedesktop.portal.ScreenCast";

    // Response codes of org.freedesktop.portal.Request.
    enum class Refusal { none, cancelled, other, unavailable };

    struct Error {
        Refusal refusal = Refusal::other;
        std::string description;  // for the diagnostic log and the broadcast error
    };

    // A granted stream: a PipeWire node and where it sits on the desktop, in pixels.
    struct Stream {
        std::uint32_t nodeID = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Stream&) const = default;
    };

    enum class CursorMode : std::uint32_t { hidden = 1, embedded = 2, metadata = 4 };

    using Timeouts = PortalTimeouts;

    // What Start granted.
    struct Grant {
        std::vector<Stream> streams;
        std::string restoreToken;  // empty when the portal gave none
        CursorMode cursor = CursorMode::hidden;
    };

    explicit PortalScreenCast(std::shared_ptr<DBusConnection> bus, Timeouts timeouts = {});
    ~PortalScreenCast();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Runs the whole request; with `restoreToken` a portal that knows it grants without asking.
    // Called once per object.
    std::variant<Grant, Error> open(const std::string& restoreToken);

    // A connection to PipeWire that sees only the granted streams. The caller owns the fd.
    std::variant<runtime::UniqueFd, Error> openPipeWireRemote();

    // True from a successful open() until close() or the portal closing the session.
    bool active() const;
    // Called once, on the bus thread, when the portal (or the compositor behind it) ends the
    // session; not for close().
    void onClosed(std::function<void()> handler);
    // Ends the session and gives up a request still waiting (it then fails as cancelled).
    void close();

    struct Pending;  // a request waiting for its Response

  private:
    std::variant<std::shared_ptr<Pending>, Error> request(
        const std::string& member, const std::string& sessionPath,
        std::function<int(sd_bus_message*)> options, double timeout);
    std::string uniqueNameForPaths();
    std::optional<std::uint32_t> readCursorModes();

    const std::shared_ptr<DBusConnection> bus_;
    const Timeouts timeouts_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::string sessionPath_;
    bool active_ = false;
    bool closing_ = false;
    std::shared_ptr<Pending> waiting_;  // the request a close() must wake
    std::function<void()> closedHandler_;
    DBusConnection::Subscription closedSubscription_;
};

}  // namespace kalvora::platform
