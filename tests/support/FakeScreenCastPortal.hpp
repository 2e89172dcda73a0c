#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dbus/DBusConnection.hpp"

namespace kalvora::testing {

// A stand-in for the desktop portal's ScreenCast interface on a private bus
// (support/PrivateBus.hpp), for the faults the real one will not produce on demand: the teacher
// cancelling the dialog, the portal refusing, never answering, or ending the session. It grants
// one 1920x1080 monitor as PipeWire node `node`; OpenPipeWireRemote hands out a socket with
// nobody behind it (no PipeWire).
class FakeScreenCastPortal {
  public:
    static constexpr std::uint32_t node = 77;
    // Response codes per request; none means the request is never answered.
    struct Answers {
        std::optional<std::uint32_t> createSession = 0;
        std::optional<std::uint32_t> selectSources = 0;
        std::optional<std::uint32_t> start = 0;
    };
    struct Seen {
        int createSessionCalls = 0;
        int startCalls = 0;
        int requestCloseCalls = 0;
        int sessionCloseCalls = 0;
        std::string restoreToken;  // what the last SelectSources brought
        std::uint32_t persistMode = 0;
        std::uint32_t cursorMode = 0;
    };

    explicit FakeScreenCastPortal(const std::string& address);
    ~FakeScreenCastPortal();

    void setAnswers(Answers answers);
    // The restore token each granted Start gives out gets this prefix and a running number.
    Seen seen() const;
    // Ends the granted session from the portal's side (Session.Closed).
    void closeSession();

  private:
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error* error);
    int respond(sd_bus_message* call, const std::string& request, std::optional<std::uint32_t> code,
                const std::string& results);

    mutable std::mutex mutex_;  // guards the fields below
    Answers answers_;
    Seen seen_;
    std::string sessionPath_;
    int tokensGiven_ = 0;
    std::shared_ptr<platform::DBusConnection> bus_;  // last: its thread calls handle()
};

}  // namespace kalvora::testing
