#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/PeerEndpoint.hpp"
#include "protocol/CommandMessage.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::app {

// What the controller needs of one connection to a machine. The real one is a client-mode
// net::PeerConnection (NetPeerLink); tests use links whose failures they cause on purpose.
// Events may arrive on any thread; the controller moves them to its main loop.
struct PeerLinkEvents {
    std::function<void(protocol::CommandMessage)> onCommand;
    // The link became ready; the address and port of the remote end as the socket sees them.
    std::function<void(std::string host, std::uint16_t port)> onReady;
    std::function<void()> onConnectionLost;
    std::function<void()> onKeyframeNeeded;
    // A message from the machine that the classroom PIN rule refused; true: its tag did not
    // match (the machine holds another PIN).
    std::function<void(bool tagFailed)> onRefused;
    // A picture of the machine's screen (a KVSC message, not yet read), on the link's own
    // thread: it goes straight to the decoders, never through the main loop.
    std::function<void(const runtime::SharedBytes& message)> onStudentScreen;
};

class PeerLink {
  public:
    virtual ~PeerLink() = default;

    virtual void setEvents(PeerLinkEvents events) = 0;
    // Stops loss notifications: used before a deliberate close.
    virtual void clearConnectionLost() = 0;
    virtual void start() = 0;
    // Queued until the link is ready (at most 64 waiting).
    virtual void send(const protocol::CommandMessage& message) = 0;
    virtual void close() = 0;
    virtual bool isClosedState() const = 0;
    // Whether the link runs inside TLS: secrets are sent only over such links.
    virtual bool isEncrypted() const = 0;
    // The link's two ends, ours first, as signed copies name it (empty before it is ready).
    virtual std::string channel() const { return {}; }
};

class PeerLinkFactory {
  public:
    virtual ~PeerLinkFactory() = default;
    // A new, unstarted client link to the endpoint.
    virtual std::shared_ptr<PeerLink> connect(const net::PeerEndpoint& endpoint) = 0;
};

// Discovery as the controller sees it: reports of machines that appear and disappear.
class PeerDiscovery {
  public:
    struct Found {
        net::PeerEndpoint endpoint;
        std::string name;
        protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
    };
    virtual ~PeerDiscovery() = default;
    // Handlers may be called on any thread.
    virtual void start(std::function<void(Found)> onDiscovered,
                       std::function<void(net::PeerEndpoint)> onLost) = 0;
    virtual void stop() = 0;
    // Whether discovery can work at all (the mDNS responder answers); set before start(). May
    // be called on any thread. Sources that cannot fail never call it.
    virtual void setOnAvailability(std::function<void(bool available)>) {}
};

}  // namespace kalvora::app
