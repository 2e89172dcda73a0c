/*
 * Adapts net::PeerConnection and net::PeerBrowser to the controller's PeerLink and PeerDiscovery
 * interfaces. A link forwards its calls to its connection and turns the connection's callbacks
 * into PeerLinkEvents. Discovery keeps every interface a service was seen on, grouped by service
 * name, and reports only the first one, so the controller sees one endpoint per machine while
 * interfaces come and go. Handlers are copied under the mutex and called after it is released.
 */
#include "app/NetPeerLink.hpp"

#include <algorithm>

#include "net/PeerBrowser.hpp"
#include "net/PeerConnection.hpp"

namespace kalvora::app {

namespace {

class NetPeerLink : public PeerLink {
  public:
    explicit NetPeerLink(std::shared_ptr<net::PeerConnection> connection)
        : connection_(std::move(connection)) {}
    // The loss handler is cleared first so that this deliberate close is not reported as a lost
    // connection.
    ~NetPeerLink() override {
        connection_->setOnConnectionLost(nullptr);
        connection_->close();
    }

    void setEvents(PeerLinkEvents events) override {
        connection_->setOnCommand(std::move(events.onCommand));
        connection_->setOnConnectionLost(std::move(events.onConnectionLost));
        connection_->setOnKeyframeNeeded(std::move(events.onKeyframeNeeded));
        // The connection's refusal also carries a command type and a text; the controller only
        // learns whether the tag failed.
        if (auto onRefused = std::move(events.onRefused))
            connection_->setOnRefused(
                [onRefused](protocol::CommandType, bool tagFailed, const std::string&) {
                    onRefused(tagFailed);
                });
        connection_->setOnStudentScreen(std::move(events.onStudentScreen));
        // Weak, because the handler is stored inside the connection: a strong pointer would form a
        // cycle that keeps the connection alive.
        std::weak_ptr<net::PeerConnection> weak = connection_;
        auto onReady = std::move(events.onReady);
        connection_->setOnStateChange(
            [weak, onReady](net::ConnectionState state, const std::string&) {
                // Only the ready state is passed on, and only while the connection exists and
                // knows its remote address.
                if (state != net::ConnectionState::ready || !onReady)
                    return;
                auto connection = weak.lock();
                if (!connection)
                    return;
                if (const auto remote = connection->remoteAddress())
                    onReady(remote->host, remote->port);
            });
    }
    void clearConnectionLost() override { connection_->setOnConnectionLost(nullptr); }
    void start() override { connection_->start(); }
    void send(const protocol::CommandMessage& message) override { connection_->send(message); }
    void close() override { connection_->close(); }
    bool isClosedState() const override { return connection_->isClosedState(); }
    bool isEncrypted() const override { return connection_->isEncrypted(); }
    std::string channel() const override { return connection_->linkChannel(true); }

    const std::shared_ptr<net::PeerConnection>& connection() const { return connection_; }

  private:
    std::shared_ptr<net::PeerConnection> connection_;
};

}  // namespace

std::shared_ptr<PeerLink> NetPeerLinkFactory::connect(const net::PeerEndpoint& endpoint) {
    return std::make_shared<NetPeerLink>(net::PeerConnection::connect(endpoint, commandQueue_));
}

std::shared_ptr<net::PeerConnection> peerConnectionOf(const std::shared_ptr<PeerLink>& link) {
    // Links of any other type, such as test links, give null.
    const auto* net = dynamic_cast<const NetPeerLink*>(link.get());
    return net != nullptr ? net->connection() : nullptr;
}

NetPeerDiscovery::NetPeerDiscovery() : browser_(net::PeerBrowser::create()) {}

NetPeerDiscovery::~NetPeerDiscovery() {
    stop();
}

void NetPeerDiscovery::start(std::function<void(Found)> onDiscovered,
                             std::function<void(net::PeerEndpoint)> onLost) {
    {
        std::lock_guard lock(mutex_);
        onDiscovered_ = std::move(onDiscovered);
        onLost_ = std::move(onLost);
        // A restart forgets earlier sightings, so every service is reported anew.
        services_.clear();
    }
    // The browser outlives neither this object nor its handlers: stop() clears them first.
    browser_->setOnPeerDiscovered([this](const net::DiscoveredPeer& peer) { discovered(peer); });
    browser_->setOnPeerLost([this](const net::ServiceEndpoint& endpoint) { lost(endpoint); });
    browser_->start();
}

void NetPeerDiscovery::setOnAvailability(std::function<void(bool available)> handler) {
    browser_->setOnAvailability(std::move(handler));
}

void NetPeerDiscovery::stop() {
    browser_->setOnPeerDiscovered(nullptr);
    browser_->setOnPeerLost(nullptr);
    browser_->setOnAvailability(nullptr);
    browser_->stop();
    std::lock_guard lock(mutex_);
    onDiscovered_ = nullptr;
    onLost_ = nullptr;
}

void NetPeerDiscovery::discovered(const net::DiscoveredPeer& peer) {
    std::function<void(Found)> report;
    {
        std::lock_guard lock(mutex_);
        // operator[] creates the service entry on its first sighting.
        auto& sightings = services_[peer.name].sightings;
        auto same =
            std::find_if(sightings.begin(), sightings.end(),
                         [&](const net::DiscoveredPeer& s) { return s.endpoint == peer.endpoint; });
        // Reported on the service's first sighting or on a refresh of the sighting already
        // reported; another interface is only stored. Seen on eth0 then lo: eth0 is reported once;
        // seen again on eth0, it is reported again; seen again on lo, nothing is reported.
        const bool reported = sightings.empty() || same == sightings.begin();
        if (same == sightings.end()) {
            sightings.push_back(peer);
        } else {
            *same = peer;
        }
        if (reported)
            report = onDiscovered_;
    }
    // Called outside the lock, so the handler does not run while holding mutex_.
    if (report)
        report(Found{peer.endpoint, peer.name, peer.role});
}

void NetPeerDiscovery::lost(const net::ServiceEndpoint& endpoint) {
    std::function<void(Found)> reportFound;
    std::function<void(net::PeerEndpoint)> reportLost;
    std::optional<net::DiscoveredPeer> successor;
    {
        std::lock_guard lock(mutex_);
        auto service = services_.find(endpoint.name);
        if (service == services_.end())
            return;
        auto& sightings = service->second.sightings;
        auto it =
            std::find_if(sightings.begin(), sightings.end(),
                         [&](const net::DiscoveredPeer& s) { return s.endpoint == endpoint; });
        if (it == sightings.end())
            return;
        // Losing a sighting that was never reported changes nothing the controller sees.
        const bool wasReported = it == sightings.begin();
        sightings.erase(it);
        if (!wasReported)
            return;
        // With no interface left the service is gone; otherwise the next sighting in order becomes
        // the reported one.
        if (sightings.empty()) {
            services_.erase(service);
            reportLost = onLost_;
        } else {
            // The machine is still there on another interface: move the controller to it.
            successor = sightings.front();
            reportFound = onDiscovered_;
        }
    }
    if (reportLost)
        reportLost(endpoint);
    // At most one of the two is set, and each is called outside the lock.
    if (reportFound && successor)
        reportFound(Found{successor->endpoint, successor->name, successor->role});
}

}  // namespace kalvora::app
