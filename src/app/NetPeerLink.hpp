#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "net/DiscoveredPeer.hpp"

#include "app/PeerLink.hpp"
#include "runtime/Executor.hpp"

namespace kalvora::net {
class PeerConnection;
class PeerBrowser;
}  // namespace kalvora::net

namespace kalvora::app {

// The controller's links as real client-mode peer connections.
class NetPeerLinkFactory : public PeerLinkFactory {
public:
    explicit NetPeerLinkFactory(runtime::Executor commandQueue) : commandQueue_(std::move(commandQueue)) {}
    std::shared_ptr<PeerLink> connect(const net::PeerEndpoint& endpoint) override;

private:
    runtime::Executor commandQueue_;
};

// The link's connection, for the broadcast router that sends frames on it.
std::shared_ptr<net::PeerConnection> peerConnectionOf(const std::shared_ptr<PeerLink>& link);

// DNS-SD browsing as the controller's discovery source. Avahi reports a service once per
// interface it is seen on (a machine on the LAN and on a second link, or a node on this machine
// seen on lo and on the LAN); the controller gets one endpoint per service: the first interface
// seen, replaced by another only when that interface loses the service.
class NetPeerDiscovery : public PeerDiscovery {
public:
    NetPeerDiscovery();
    ~NetPeerDiscovery() override;
    void start(std::function<void(Found)> onDiscovered, std::function<void(net::PeerEndpoint)> onLost) override;
    void stop() override;
    void setOnAvailability(std::function<void(bool available)> handler) override;

private:
    struct Service {
        std::vector<net::DiscoveredPeer> sightings;  // one per interface; the first is reported
    };
    void discovered(const net::DiscoveredPeer& peer);
    void lost(const net::ServiceEndpoint& endpoint);

    std::shared_ptr<net::PeerBrowser> browser_;
    std::mutex mutex_;  // guards the handlers and services_; handlers run outside it
    std::function<void(Found)> onDiscovered_;
    std::function<void(net::PeerEndpoint)> onLost_;
    std::map<std::string, Service> services_;  // by instance name
};

}  // namespace kalvora::app
