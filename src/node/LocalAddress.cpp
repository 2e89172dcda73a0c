#include "node/LocalAddress.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kalvora::node {

std::optional<std::string> localIPv4(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::nullopt;
    in_addr address{};
    if (local.ss_family == AF_INET) {
        address = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    } else if (local.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6))
            return std::nullopt;
        std::memcpy(&address, v6.s6_addr + 12, sizeof address);
    } else {
        return std::nullopt;
    }
    // A teacher on this very machine reaches us over loopback, but its multicast leaves through
    // the LAN port the system picks for the group: join there too, as the teacher's sender does.
    if ((ntohl(address.s_addr) >> 24) == 127)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text))
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> otherMachineIPv4(const std::string& host) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) == 127)
        return std::nullopt;
    return host;
}

}  // namespace kalvora::node
