/*
 * Wraps a platform discovery browse of the classroom service type and turns each batch of changes
 * into found, discovered and lost callbacks. start() registers a service resolver, then swaps in a
 * new browse operation; stop() takes the operation out. A generation counter shared with the
 * result handlers lets results from a replaced or stopped browse be recognised and dropped. Every
 * callback slot is read under stateLock_ and copied, and the copy is invoked after the lock is
 * released.
 */
#include "net/PeerBrowser.hpp"

#include "net/PeerTransport.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/Executor.hpp"

namespace kalvora::net {

namespace {

// Copies the discovery's service identity field by field, so an endpoint names the same service
// instance the browse reported.
ServiceEndpoint endpointOf(const platform::ServiceInstance& service) {
    return {service.name, service.type, service.domain, service.interfaceIndex,
            service.interfaceName};
}

// The reverse of endpointOf, so resolving an endpoint asks the discovery for exactly the instance
// it announced.
platform::ServiceInstance instanceOf(const ServiceEndpoint& endpoint) {
    return {endpoint.name, endpoint.type, endpoint.domain, endpoint.interfaceIndex,
            endpoint.interfaceName};
}

DiscoveredPeer peerOf(const platform::BrowseResult& result) {
    return DiscoveredPeer::fromTxt(endpointOf(result.service), result.service.name, result.txt);
}

// A discovered endpoint names a service, not an address: dialling it asks the discovery that
// found it where the service is now.
void installResolverFor(std::shared_ptr<platform::Discovery> discovery,
                        runtime::SerialQueue queue) {
    // The resolver captures its own references to the discovery and the queue, so dialling a
    // service endpoint keeps working even when the browser that installed it has gone.
    installServiceResolver([discovery = std::move(discovery), queue = std::move(queue)](
                               const ServiceEndpoint& endpoint, ServiceResolveCallback done) {
        discovery->resolve(
            instanceOf(endpoint), runtime::executorOf(queue),
            [done = std::move(done)](std::optional<platform::ResolvedService> resolved) {
                // A caller that passed no completion gets nothing, not even a failure.
                if (!done)
                    return;
                // An unresolved service is passed on as an absent address; the dialling side turns
                // that into a setup failure.
                if (!resolved) {
                    done(std::nullopt);
                    return;
                }
                done(ResolvedAddress{resolved->host, resolved->port});
            });
    });
}

}  // namespace

// A null discovery falls back to the system one, so the browser always has something to browse
// with.
std::shared_ptr<PeerBrowser> PeerBrowser::create(std::shared_ptr<platform::Discovery> discovery) {
    if (!discovery)
        discovery = platform::systemDiscovery();
    // Built with `new` because the constructor is private and std::make_shared cannot reach it.
    return std::shared_ptr<PeerBrowser>(new PeerBrowser(std::move(discovery)));
}

PeerBrowser::PeerBrowser(std::shared_ptr<platform::Discovery> discovery)
    : discovery_(std::move(discovery)), queue_(std::string(queueLabel)) {}

PeerBrowser::~PeerBrowser() = default;

// Returns a copy taken under the lock, so the caller may invoke it without holding anything.
PeerBrowser::FoundHandler PeerBrowser::onPeerFound() const {
    std::lock_guard lock(stateLock_);
    return _onPeerFound;
}

void PeerBrowser::setOnPeerFound(FoundHandler handler) {
    std::lock_guard lock(stateLock_);
    _onPeerFound = std::move(handler);
}

PeerBrowser::DiscoveredHandler PeerBrowser::onPeerDiscovered() const {
    std::lock_guard lock(stateLock_);
    return _onPeerDiscovered;
}

void PeerBrowser::setOnPeerDiscovered(DiscoveredHandler handler) {
    std::lock_guard lock(stateLock_);
    _onPeerDiscovered = std::move(handler);
}

PeerBrowser::LostHandler PeerBrowser::onPeerLost() const {
    std::lock_guard lock(stateLock_);
    return _onPeerLost;
}

void PeerBrowser::setOnPeerLost(LostHandler handler) {
    std::lock_guard lock(stateLock_);
    _onPeerLost = std::move(handler);
}

void PeerBrowser::setOnAvailability(AvailabilityHandler handler) {
    std::lock_guard lock(stateLock_);
    _onAvailability = std::move(handler);
}

// The resolver is installed on every start, before any result arrives, so endpoints found by this
// browse can be dialled.
void PeerBrowser::start() {
    installResolverFor(discovery_, queue_);

    std::unique_ptr<platform::BrowseOperation> previous;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        // The old operation is moved out under the lock but destroyed only after the lock is
        // released, so its teardown never runs while stateLock_ is held.
        previous = std::move(browser_);
        generation = ++generation_;
    }
    previous.reset();

    // The handlers hold only a weak reference, so a pending browse never keeps the browser alive;
    // once it is gone, results are discarded.
    const std::weak_ptr<PeerBrowser> weak = weak_from_this();
    platform::BrowseHandlers handlers{
        [weak, generation](const std::vector<platform::BrowseChange>& changes) {
            if (const auto self = weak.lock())
                self->handleChanges(generation, changes);
        },
        [weak, generation](const std::string& error) {
            if (const auto self = weak.lock())
                self->handleFailure(generation, error);
        },
        [weak, generation](bool reachable) {
            if (const auto self = weak.lock())
                self->handleAvailability(generation, reachable);
        }};
    // browse() is called outside the lock; the generation check afterwards decides whether its
    // result is kept.
    auto operation = discovery_->browse(std::string(PeerTransport::avahiServiceType),
                                        runtime::executorOf(queue_), std::move(handlers));
    {
        std::lock_guard lock(stateLock_);
        if (generation == generation_) {
            browser_ = std::move(operation);
            return;
        }
    }
    // A stop() or a newer start() came in meanwhile and won; this browse is already stale.
    operation.reset();
}

// The operation moved into `current` is destroyed when the function returns, after the lock guard
// has gone, so stopping never tears down a browse under stateLock_.
void PeerBrowser::stop() {
    std::unique_ptr<platform::BrowseOperation> current;
    {
        std::lock_guard lock(stateLock_);
        current = std::move(browser_);
        ++generation_;
    }
}

// Applies one batch of changes in order: a new result is announced, a vanished one is reported
// lost, and a changed one is reported lost and found again or rediscovered, depending on what
// changed.
void PeerBrowser::handleChanges(std::uint64_t generation,
                                const std::vector<platform::BrowseChange>& changes) {
    FoundHandler found;
    DiscoveredHandler discovered;
    LostHandler lost;
    {
        std::lock_guard lock(stateLock_);
        if (generation != generation_)
            return;
        found = _onPeerFound;
        discovered = _onPeerDiscovered;
        lost = _onPeerLost;
    }
    // For a new result, the found slot gets the endpoint and name and the discovered slot gets the
    // whole parsed peer; either slot may be empty.
    const auto announce = [&](const platform::BrowseResult& result) {
        const DiscoveredPeer peer = peerOf(result);
        if (found)
            found(peer.endpoint, peer.name);
        if (discovered)
            discovered(peer);
    };
    for (const auto& change : changes) {
        if (!change.previous && change.current) {
            announce(*change.current);
        } else if (change.previous && !change.current) {
            if (lost)
                lost(endpointOf(change.previous->service));
        } else if (change.previous && change.current) {
            // Different service identities mean a different endpoint, so the holder sees the old
            // one lost before the new one is announced.
            if (change.previous->service != change.current->service) {
                // Re-registered elsewhere (another interface, say): the old endpoint is gone.
                if (lost)
                    lost(endpointOf(change.previous->service));
                announce(*change.current);
                continue;
            }
            const DiscoveredPeer before = peerOf(*change.previous);
            const DiscoveredPeer after = peerOf(*change.current);
            // An unchanged identity is reported again only when the backend flags a metadata
            // change or the parsed role, node ID or TXT map differ; an identical refresh stays
            // silent.
            const bool differs = change.metadataChanged || before.role != after.role ||
                                 before.nodeID != after.nodeID || before.txt != after.txt;
            if (differs && discovered)
                discovered(after);
        }
    }
}

// Failures are only logged; the browse is not restarted here.
void PeerBrowser::handleFailure(std::uint64_t generation, const std::string& error) {
    {
        std::lock_guard lock(stateLock_);
        if (generation != generation_)
            return;
    }
    runtime::DiagLog::log(std::string(failureLogPrefix) + error);
}

// Reachability is forwarded as it is, and only for the current generation.
void PeerBrowser::handleAvailability(std::uint64_t generation, bool reachable) {
    AvailabilityHandler handler;
    {
        std::lock_guard lock(stateLock_);
        if (generation != generation_)
            return;
        handler = _onAvailability;
    }
    if (handler)
        handler(reachable);
}

}  // namespace kalvora::net
