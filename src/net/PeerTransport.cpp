/*
 * Builds the connection settings and dial targets for classroom links and tunes their TCP sockets.
 * webSocketParameters turns TLS on only when a classroom PIN exists and TLS is enabled, deriving
 * the pre-shared key from the PIN. endpoint trims the host text, brackets bare IPv6 literals, and
 * gives a URL endpoint when the text passes a character check; otherwise it returns a plain
 * host-and-port endpoint. applySocketOptions sets each option independently and ignores every
 * result.
 */
#include "net/PeerTransport.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "protocol/ClassroomAuth.hpp"
#include "runtime/NumberText.hpp"

namespace kalvora::net::PeerTransport {

using protocol::ClassroomAuth::classroomPIN;
using protocol::ClassroomAuth::derivedKeyData;

ConnectionParameters webSocketParameters() {
    ConnectionParameters parameters;
    const auto pin = classroomPIN();
    // A PIN alone is not enough: without the TLS switch the connection stays plain and carries no
    // key.
    if (pin && protocol::ClassroomAuth::isTLSEnabled()) {
        parameters.useTLS = true;
        parameters.preSharedKey = derivedKeyData(*pin);
    }
    return parameters;
}

namespace {

bool isHostCharacter(char c) {
    // Accepts the unreserved URL characters plus '%' and any byte of 0x80 or above, so
    // percent-escapes and UTF-8 names pass. A space, '/', or '@' fails the check.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether "scheme://host:port/" is a URL a WebSocket client can dial.
bool formsURL(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // A bracketed host needs at least one character inside. Letters beyond f are allowed so
        // that a zone suffix after '%' passes.
        if (host.size() < 3 || host.back() != ']') return false;
        const auto inside = host.substr(1, host.size() - 2);
        return std::all_of(inside.begin(), inside.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                   c == '.' || c == '%' || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z');
        });
    }
    return std::all_of(host.begin(), host.end(), isHostCharacter);
}

}  // namespace

PeerEndpoint endpoint(std::string_view host, std::uint16_t port, bool tlsEnabled) {
    // Port 0 becomes 4477.
    const std::uint16_t effectivePort = port == 0 ? defaultPort : port;
    const std::string trimmedHost(runtime::trimmed(host));
    std::string urlHost = trimmedHost;
    // Example: "fe80::1" becomes "[fe80::1]", "[::1]" stays as given, and a host with no colon is
    // left alone.
    if (trimmedHost.find(':') != std::string::npos && (trimmedHost.empty() || trimmedHost.front() != '[')) {
        urlHost = "[" + trimmedHost + "]";
    }
    if (formsURL(urlHost)) return UrlEndpoint{tlsEnabled ? "wss" : "ws", urlHost, effectivePort};
    std::string bare = trimmedHost;
    // The fallback drops any brackets. Example: "my host" fails the URL check and becomes a
    // HostPortEndpoint of "my host" with the port.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    return HostPortEndpoint{bare, effectivePort};
}

PeerEndpoint endpoint(std::string_view host, std::uint16_t port) {
    // The TLS switch is read on each call, so a change affects only endpoints made afterwards.
    return endpoint(host, port, protocol::ClassroomAuth::isTLSEnabled());
}

void applySocketOptions(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleSeconds, sizeof keepAliveIdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalSeconds, sizeof keepAliveIntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbeCount, sizeof keepAliveProbeCount);
    // Both the IPv4 and IPv6 traffic class are set because the descriptor may be either family.
    // The call that does not match the family simply fails, and that failure is ignored.
    setsockopt(fd, IPPROTO_IP, IP_TOS, &interactiveVideoTOS, sizeof interactiveVideoTOS);
    const int tclass = interactiveVideoTOS;
    setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
}

}  // namespace kalvora::net::PeerTransport
