#include "net/WakeOnLan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/UniqueFd.hpp"

namespace kalvora::net {

std::optional<std::string> sendWakeDatagram(const std::string& address, runtime::ByteView packet,
                                            std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return "不是 IPv4 位址：" + address;
    runtime::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return std::string("無法建立 UDP 通訊端：") + std::strerror(errno);
    const int yes = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0)
        return std::string("無法允許廣播：") + std::strerror(errno);
    const auto sent = ::sendto(socket.get(), packet.data(), packet.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(packet.size()))
        return address + "：" + std::strerror(errno);
    return std::nullopt;
}

}  // namespace kalvora::net
