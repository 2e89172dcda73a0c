#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/DiscoveredPeer.hpp"
#include "net/PeerEndpoint.hpp"
#include "platform/Discovery.hpp"
#include "runtime/SerialQueue.hpp"

namespace kalvora::net {

// Finds the classroom's nodes: reports every "_classroom-ctrl._tcp" service as it appears,
// changes and disappears. Callbacks run on the queue "kalvora.bonjour.browser", one at a time,
// in the order of the changes; the holder hops to its own queue if it needs to.
class PeerBrowser : public std::enable_shared_from_this<PeerBrowser> {
  public:
    using FoundHandler =
        std::function<void(const ServiceEndpoint& endpoint, const std::string& name)>;
    using DiscoveredHandler = std::function<void(const DiscoveredPeer& peer)>;
    using LostHandler = std::function<void(const ServiceEndpoint& endpoint)>;

    static constexpr std::string_view queueLabel = "kalvora.bonjour.browser";
    static constexpr std::string_view failureLogPrefix = "Browser 發現失敗: ";

    // Browses through `discovery`; the machine's mDNS responder when none is given. Nothing
    // runs until start().
    static std::shared_ptr<PeerBrowser> create(
        std::shared_ptr<platform::Discovery> discovery = nullptr);
    ~PeerBrowser();
    PeerBrowser(const PeerBrowser&) = delete;
    PeerBrowser& operator=(const PeerBrowser&) = delete;

    // Callback slots, usable from any thread; setting one to nothing stops its deliveries.
    FoundHandler onPeerFound() const;
    void setOnPeerFound(FoundHandler handler);
    DiscoveredHandler onPeerDiscovered() const;
    void setOnPeerDiscovered(DiscoveredHandler handler);
    LostHandler onPeerLost() const;
    void setOnPeerLost(LostHandler handler);
    // Whether the machine's mDNS responder can be reached (see platform::BrowseHandlers).
    using AvailabilityHandler = std::function<void(bool reachable)>;
    void setOnAvailability(AvailabilityHandler handler);

    // Starts browsing, replacing a running browse; results of the replaced one are dropped.
    // Also makes discovered endpoints diallable: a connection to one resolves it through the
    // same discovery.
    void start();
    // A failed browse is not restarted here; call start() again.
    void stop();

  private:
    explicit PeerBrowser(std::shared_ptr<platform::Discovery> discovery);

    void handleChanges(std::uint64_t generation,
                       const std::vector<platform::BrowseChange>& changes);
    void handleFailure(std::uint64_t generation, const std::string& error);
    void handleAvailability(std::uint64_t generation, bool reachable);

    const std::shared_ptr<platform::Discovery> discovery_;
    const runtime::SerialQueue queue_;

    // Guards the operation, the generation and the callback slots. The generation goes up with
    // every start and stop; a result handler carries the one it was made for, so results of a
    // replaced or stopped browse that were already on their way are recognised and dropped.
    mutable std::mutex stateLock_;
    std::unique_ptr<platform::BrowseOperation> browser_;
    std::uint64_t generation_ = 0;
    FoundHandler _onPeerFound;
    DiscoveredHandler _onPeerDiscovered;
    LostHandler _onPeerLost;
    AvailabilityHandler _onAvailability;
};

}  // namespace kalvora::net
