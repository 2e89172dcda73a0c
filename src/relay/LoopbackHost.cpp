/*
 * Tells whether a host text names this machine. isLoopbackHost compares the trimmed, lowercased
 * text against four fixed loopback spellings and does not parse it. isAddressOfThisMachine parses
 * the text as an IP address and unwraps a v4-mapped v6 address. It accepts any loopback address at
 * once; otherwise it looks for the address among the addresses the system lists for its
 * interfaces.
 */
#include "relay/LoopbackHost.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <string>

#include "runtime/NumberText.hpp"

namespace kalvora::relay {

bool isLoopbackHost(std::optional<std::string_view> host) {
    if (!host)
        return false;
    const std::string text = runtime::lowercasedASCII(runtime::trimmed(*host));
    return text == "127.0.0.1" || text == "localhost" || text == "::1" || text == "[::1]";
}

bool isAddressOfThisMachine(std::string_view text) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(runtime::trimmed(text)), error);
    if (error)
        return false;
    // "::ffff:a.b.c.d" is turned into plain v4, so the loopback check and the AF_INET entries
    // below see it as an IPv4 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (address.is_loopback())
        return true;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the address is reported as not this machine's.
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    // Entries with no address are skipped, and only entries of the address's own family are
    // compared. The loop stops at the first match.
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // s_addr is in network byte order and to_uint in host order, hence ntohl.
            found = address.to_v4().to_uint() == ntohl(in->sin_addr.s_addr);
        } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto bytes = address.to_v6().to_bytes();
            // All 16 bytes are compared and the scope ID is not, so a link-local address matches
            // whichever interface carries it.
            found = std::memcmp(bytes.data(), in6->sin6_addr.s6_addr, bytes.size()) == 0;
        }
    }
    // Reached on every path once getifaddrs succeeded, so the list is always freed.
    freeifaddrs(list);
    return found;
}

}  // namespace kalvora::relay
