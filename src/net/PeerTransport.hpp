#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/PeerEndpoint.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::net {

// How every classroom connection is set up: TCP with keep-alive and no-delay, optional TLS with
// a pre-shared key, and WebSocket 13 carrying binary messages. Both the dialling and the
// listening side take their parameters from here, so two nodes with the same PIN and TLS
// setting always agree.
namespace PeerTransport {

inline constexpr std::string_view serviceType = "_classroom-ctrl._tcp.";
// The service type as Avahi spells it (no trailing dot).
inline constexpr std::string_view avahiServiceType = "_classroom-ctrl._tcp";
inline constexpr std::uint16_t defaultPort = 4477;

inline constexpr int keepAliveIdleSeconds = 5;
inline constexpr int keepAliveIntervalSeconds = 2;
inline constexpr int keepAliveProbeCount = 3;
// DSCP AF41 in the IPv4 TOS byte: the "interactive video" class.
inline constexpr int interactiveVideoTOS = 0x88;
// A frame counts as sent once the kernel holds it. An autotuned send buffer (several MB) would
// hide a slow receiver for many seconds from the flow control that limits frames in flight, and
// so from the congestion reports built on it. The kernel doubles this (512 KiB): still about
// 0.4 s of 1080p video, far more than a LAN's round trip needs.
inline constexpr int sendBufferBytes = 256 * 1024;
inline constexpr std::size_t maxMessageSize = 16 * 1024 * 1024;

// TLS with a pre-shared key: the suite TLS_PSK_WITH_AES_128_GCM_SHA256 (0x00A8); no certificate.
inline constexpr std::string_view pskCipherSuite = "PSK-AES128-GCM-SHA256";
inline constexpr std::string_view pskIdentity = "kalvora-classroom-psk";
static_assert(pskIdentity.size() == 21);

// A snapshot of the settings a connection or listener is created with: the PIN and TLS switch
// are read when the parameters are made, so later changes reach only later connections.
struct ConnectionParameters {
    bool useTLS = false;
    runtime::Bytes preSharedKey;  // 32 bytes when useTLS

    bool operator==(const ConnectionParameters&) const = default;
};

ConnectionParameters webSocketParameters();

// A dial target from a host name or address text and a port (0 means the default port):
// blanks trimmed, an IPv6 literal put in brackets, "wss" when TLS is on, else "ws".
PeerEndpoint endpoint(std::string_view host, std::uint16_t port = defaultPort);
PeerEndpoint endpoint(std::string_view host, std::uint16_t port, bool tlsEnabled);

// Applies no-delay, keep-alive 5 s / 2 s / 3 probes, the interactive-video traffic class and
// address reuse to a connected or listening TCP socket. Failures are ignored: a socket without
// one of these hints still works.
void applySocketOptions(int fd);

}  // namespace PeerTransport

}  // namespace kalvora::net
