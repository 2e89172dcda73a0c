#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/Discovery.hpp"

namespace kalvora::platform {

struct AvahiDiscoveryOptions {
    // How long to wait before trying again to reach the system bus or avahi-daemon. Once the bus
    // is reachable the client library itself notices the daemon starting, so this only paces
    // retries against a missing or broken bus.
    std::chrono::milliseconds retryInterval{5000};
    // Where the one line about an unreachable daemon (and renames after a name collision) go;
    // the diagnostic log unless a test wants them.
    std::function<void(std::string_view)> log;
};

// Discovery through avahi-daemon over D-Bus. Its own event thread talks to the daemon; results
// are handed to each caller's executor. When the daemon cannot be reached it says so once and
// keeps trying quietly; browses and publications then resume by themselves.
std::shared_ptr<Discovery> makeAvahiDiscovery(AvahiDiscoveryOptions options = {});

}  // namespace kalvora::platform
