#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <variant>

#include "support/TempDir.hpp"

namespace kalvora::testing {

// A private message bus (dbus-daemon) for tests of the desktop services: its own socket in a
// temporary folder, a policy that lets any connection own any name, nothing shared with the
// machine's real system or session bus. The destructor ends and reaps the daemon.
class PrivateBus {
  public:
    // The bus, or why there is none (dbus-daemon missing or it did not come up).
    static std::variant<std::unique_ptr<PrivateBus>, std::string> start();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=…", for DBusConnection::openAddress.
    const std::string& address() const { return address_; }

  private:
    PrivateBus() = default;
    TempDir folder_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace kalvora::testing
