#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/PeerTransport.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::net {

// A TCP connection a listener accepted, not yet started: no TLS or WebSocket handshake has run.
// The receiver wraps it in a server-mode PeerConnection, or drops it (which closes it).
struct AcceptedConnection {
    runtime::UniqueFd socket;                          // connected, socket options applied
    PeerTransport::ConnectionParameters parameters;   // the listener's, fixed when it started
    std::string remoteHost;
    std::uint16_t remotePort = 0;
    // The link's place under the listener's limits (LinkAdmission); released when the
    // connection made from it closes. Empty for connections made outside a listener.
    std::shared_ptr<void> admissionToken;
    // Seconds the peer has, once the link is open, to send its hello before it is closed; 0 for
    // no such deadline.
    double helloDeadlineSeconds = 0;
};

}  // namespace kalvora::net
