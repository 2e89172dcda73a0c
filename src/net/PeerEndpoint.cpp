#include "net/PeerEndpoint.hpp"

#include <mutex>

namespace kalvora::net {

std::string ServiceEndpoint::text() const {
    std::string out = name + "." + type + "." + domain + ".";
    if (!interfaceName.empty()) out += "%" + interfaceName;
    return out;
}

std::string UrlEndpoint::text() const { return scheme + "://" + host + ":" + std::to_string(port) + "/"; }

std::string UrlEndpoint::bareHost() const {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string HostPortEndpoint::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string endpointText(const PeerEndpoint& endpoint) {
    return std::visit([](const auto& e) { return e.text(); }, endpoint);
}

namespace {
struct InstalledResolver {
    std::mutex mutex;
    ServiceResolver resolver;  // guarded by mutex
};
// Created on first use, which comes after the discovery backend and its queues exist, so it is
// destroyed before the I/O pool those queues live on.
InstalledResolver& installed() {
    static InstalledResolver instance;
    return instance;
}
}  // namespace

void installServiceResolver(ServiceResolver resolver) {
    auto& i = installed();
    std::lock_guard lock(i.mutex);
    i.resolver = std::move(resolver);
}

ServiceResolver serviceResolver() {
    auto& i = installed();
    std::lock_guard lock(i.mutex);
    return i.resolver;
}

}  // namespace kalvora::net
