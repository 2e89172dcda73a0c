#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Executor.hpp"

namespace kalvora::platform {

// DNS-SD service discovery as the networking layer needs it: browse a service type with TXT
// records and change reports, publish a service whose TXT record can be replaced while it is
// published, and resolve a browsed service to an address and port when it is dialled.

// Keys and values as they appear on the wire; a key without "=" has an empty value.
using TxtRecord = std::map<std::string, std::string>;

// A service instance as a browser sees it. The same service seen on two interfaces is two
// instances: each is reached through its own interface.
struct ServiceInstance {
    std::string name;
    std::string type;    // "_classroom-ctrl._tcp"
    std::string domain;  // "local"
    int interfaceIndex = -1;
    std::string interfaceName;

    bool operator==(const ServiceInstance&) const = default;
};

struct BrowseResult {
    ServiceInstance service;
    std::optional<TxtRecord> txt;  // absent when the service's DNS-SD metadata is unknown

    bool operator==(const BrowseResult&) const = default;
};

// One change in a browse: `previous` is absent for an added result, `current` for a removed one.
// A changed result has both; `metadataChanged` says its TXT record is new.
struct BrowseChange {
    std::optional<BrowseResult> previous;
    std::optional<BrowseResult> current;
    bool metadataChanged = false;

    static BrowseChange added(BrowseResult result) {
        return {std::nullopt, std::move(result), false};
    }
    static BrowseChange removed(BrowseResult result) {
        return {std::move(result), std::nullopt, false};
    }
    static BrowseChange changed(BrowseResult before, BrowseResult after, bool metadataChanged) {
        return {std::move(before), std::move(after), metadataChanged};
    }
};

struct BrowseHandlers {
    std::function<void(const std::vector<BrowseChange>&)> onChanges;
    // The browse has stopped for good; the holder may start a new one.
    std::function<void(const std::string& error)> onFailure;
    // Whether the machine's responder can be reached: false while it is down or missing (the
    // browse waits and resumes by itself), true once it answers. Told on every change, and at
    // once when the state is already known.
    std::function<void(bool reachable)> onAvailability;
};

struct ServiceRegistration {
    std::string name;
    std::string type;  // "_classroom-ctrl._tcp"
    std::uint16_t port = 0;
    TxtRecord txt;
};

struct ResolvedService {
    std::string host;  // address text; an IPv6 link-local address carries "%interface"
    std::uint16_t port = 0;
};

// A running browse. Dropping it cancels the browse: no handler call is started afterwards, but
// one already handed to the executor still runs, so handlers must check that they are current.
class BrowseOperation {
  public:
    virtual ~BrowseOperation() = default;
};

// A published service; dropping it withdraws the service.
class ServicePublication {
  public:
    virtual ~ServicePublication() = default;
    virtual void replaceTxt(const TxtRecord& txt) = 0;
};

class Discovery {
  public:
    virtual ~Discovery() = default;

    // Reports changes and failure through `deliver`, in the order they happened.
    virtual std::unique_ptr<BrowseOperation> browse(const std::string& type,
                                                    runtime::Executor deliver,
                                                    BrowseHandlers handlers) = 0;
    // A failure to publish (an invalid name, the responder refusing it) goes to `onFailure`
    // through `deliver`; a name taken by another host is resolved by renaming, not reported.
    virtual std::unique_ptr<ServicePublication> publish(
        const ServiceRegistration& registration, runtime::Executor deliver,
        std::function<void(const std::string& error)> onFailure) = 0;
    // Looks the instance up afresh; nothing when it cannot be resolved (gone, no responder).
    virtual void resolve(const ServiceInstance& instance, runtime::Executor deliver,
                         std::function<void(std::optional<ResolvedService>)> done) = 0;
};

// The machine's mDNS responder (avahi-daemon), shared by the whole process. Nothing runs until
// the first browse, publication or lookup.
std::shared_ptr<Discovery> systemDiscovery();

}  // namespace kalvora::platform
