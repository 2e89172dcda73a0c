#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "net/AcceptedConnection.hpp"
#include "net/LinkAdmission.hpp"
#include "net/PeerTransport.hpp"
#include "platform/Discovery.hpp"
#include "protocol/NodeRoles.hpp"
#include "runtime/SerialQueue.hpp"

namespace kalvora::net {

// The listening side of a student or relay node: accepts peer connections and publishes the
// service "_classroom-ctrl._tcp" with the node's role and ID, so the teacher finds it. New
// connections arrive on the queue "kalvora.bonjour.advertiser".
class PeerAdvertiser : public std::enable_shared_from_this<PeerAdvertiser> {
  public:
    // Receives an accepted connection, unstarted; wrap it in a server-mode connection or drop
    // it, which closes it.
    using ConnectionHandler = std::function<void(AcceptedConnection connection)>;

    static constexpr std::string_view queueLabel = "kalvora.bonjour.advertiser";

    // `preferredPort` absent or 0: any free port, chosen by the system. `discovery` is the
    // machine's mDNS responder when none is given.
    static std::shared_ptr<PeerAdvertiser> create(
        std::string serviceName,
        std::optional<std::uint16_t> preferredPort = PeerTransport::defaultPort,
        protocol::PeerNodeRole role = protocol::PeerNodeRole::student, std::string nodeID = {},
        std::shared_ptr<platform::Discovery> discovery = nullptr);
    ~PeerAdvertiser();
    PeerAdvertiser(const PeerAdvertiser&) = delete;
    PeerAdvertiser& operator=(const PeerAdvertiser&) = delete;

    // Starts (or restarts) listening and publishing. When the preferred port is taken, listens
    // on a system-chosen port instead (once) and publishes that. Returns the error when no
    // listener could be set up at all; the advertiser then has none.
    std::error_code start(ConnectionHandler onConnection);
    // Stops listening and withdraws the service; connections not yet handed over are closed.
    void stop();
    // Replaces the published TXT record (at once while published, else at the next start).
    void updateRole(protocol::PeerNodeRole role, std::string nodeID);
    // The port the listener is bound to; absent while there is none.
    std::optional<std::uint16_t> actualPort() const;

    const std::string& serviceName() const { return serviceName_; }

    // What an unauthenticated peer may hold of this listener: links in total and per address
    // (LinkAdmission), and the time a link has to say hello before it is closed.
    // A node answers a hello within milliseconds; five seconds is far beyond any classroom.
    static constexpr double defaultHelloDeadlineSeconds = 5.0;
    struct LinkLimits {
        std::size_t maxLinks = LinkAdmission::defaultMaxLinks;
        std::size_t maxLinksPerAddress = LinkAdmission::defaultMaxLinksPerAddress;
        double helloDeadlineSeconds = defaultHelloDeadlineSeconds;
    };
    // Takes effect at the next start().
    void setLinkLimits(LinkLimits limits);

    // The TXT record a node publishes: its role always, its ID only when it has one.
    static std::map<std::string, std::string> txtRecord(protocol::PeerNodeRole role,
                                                        const std::string& nodeID);

  private:
    struct Listener;

    PeerAdvertiser(std::string serviceName, std::optional<std::uint16_t> preferredPort,
                   protocol::PeerNodeRole role, std::string nodeID,
                   std::shared_ptr<platform::Discovery> discovery);

    std::error_code startListener(std::uint16_t port, bool fallbackAllowed,
                                  std::uint64_t generation, ConnectionHandler onConnection);
    static void acceptNext(const std::weak_ptr<PeerAdvertiser>& owner,
                           const std::shared_ptr<Listener>& listener);
    void handOver(const std::shared_ptr<Listener>& listener, AcceptedConnection connection);
    // Takes the listener out and withdraws it; returns the new generation.
    std::uint64_t takeDown();

    const std::string serviceName_;
    const std::optional<std::uint16_t> preferredPort_;
    const std::shared_ptr<platform::Discovery> discovery_;
    const runtime::SerialQueue queue_;

    // Guards the listener, the generation, the role and the node ID. Every start and stop
    // raises the generation; connections and events of a listener from an older one are
    // dropped, so nothing of a stopped or replaced listener reaches the new holder. Calls into
    // the discovery's publication are made under it, so TXT replacements keep their order.
    mutable std::mutex stateLock_;
    std::shared_ptr<Listener> listener_;
    std::uint64_t generation_ = 0;
    protocol::PeerNodeRole role_;
    std::string nodeID_;
    LinkLimits linkLimits_;
};

}  // namespace kalvora::net
