#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/Bytes.hpp"

namespace kalvora::net {

// The UDP port Wake-on-LAN cards listen on ("discard"); some listen on 7 as well, every common
// one on 9.
inline constexpr std::uint16_t wakeOnLanPort = 9;

// Sends one datagram to a dotted IPv4 address with broadcasting allowed (the limited broadcast
// address 255.255.255.255 or a subnet's): nothing on success, else why not. Blocking only for
// the send itself.
std::optional<std::string> sendWakeDatagram(const std::string& address, runtime::ByteView packet,
                                            std::uint16_t port = wakeOnLanPort);

}  // namespace kalvora::net
