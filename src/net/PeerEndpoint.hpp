#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kalvora::net {

// A service found by DNS-SD: its identity as the browser saw it. Dialling it resolves it to an
// address and port at connect time.
struct ServiceEndpoint {
    std::string name;
    std::string type;    // "_classroom-ctrl._tcp"
    std::string domain;  // "local"
    int interfaceIndex = -1;
    std::string interfaceName;

    bool operator==(const ServiceEndpoint&) const = default;
    // NAME._classroom-ctrl._tcp.local.%IFNAME
    std::string text() const;
};

// A dial target written as a WebSocket URL: scheme "ws" or "wss", path "/". `host` keeps the
// square brackets of an IPv6 literal.
struct UrlEndpoint {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const UrlEndpoint&) const = default;
    // scheme://host:port/
    std::string text() const;
    // The host without IPv6 brackets, as a resolver wants it.
    std::string bareHost() const;
};

// A host text that does not form a URL, kept as given (trimmed, brackets removed).
struct HostPortEndpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const HostPortEndpoint&) const = default;
    std::string text() const;
};

using PeerEndpoint = std::variant<ServiceEndpoint, UrlEndpoint, HostPortEndpoint>;

std::string endpointText(const PeerEndpoint& endpoint);

// Resolving discovered services to an address and port, provided by the discovery backend
// (Avahi). Without one installed, dialling a service endpoint fails.
struct ResolvedAddress {
    std::string host;
    std::uint16_t port = 0;
};
using ServiceResolveCallback = std::function<void(std::optional<ResolvedAddress>)>;
using ServiceResolver = std::function<void(const ServiceEndpoint&, ServiceResolveCallback)>;

void installServiceResolver(ServiceResolver resolver);
ServiceResolver serviceResolver();

}  // namespace kalvora::net
