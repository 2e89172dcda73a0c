#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "runtime/UniqueFd.hpp"

namespace kalvora::testing {

// A plain TCP connection to the port on 127.0.0.1, from the given loopback address when one is
// named (a "machine" of its own as a listener counts them); invalid when refused.
inline runtime::UniqueFd connectTo(std::uint16_t port, const char* source = nullptr) {
    runtime::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return {};
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        return {};
    return fd;
}

// Whether the other end closed (or reset) the connection within the time.
inline bool closedByPeer(int fd, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1)
        return false;
    char byte = 0;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace kalvora::testing
