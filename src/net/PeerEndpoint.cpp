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
std::mutex resolverMutex;
ServiceResolver installedResolver;  // guarded by resolverMutex
}  // namespace

void installServiceResolver(ServiceResolver resolver) {
    std::lock_guard lock(resolverMutex);
    installedResolver = std::move(resolver);
}

ServiceResolver serviceResolver() {
    std::lock_guard lock(resolverMutex);
    return installedResolver;
}

}  // namespace kalvora::net
