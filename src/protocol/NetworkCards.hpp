#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// A network card of a student machine, as its helloAck tells the teacher (the key
// "networkCards", which readers that follow the formats ignore): what the console needs to wake
// the machine when it is off.
struct NetworkCard {
    std::string mac;  // "aa:bb:cc:dd:ee:ff", lower case
    bool wireless = false;
    // The IPv4 broadcast address of the card's subnet when it had one ("10.254.0.255").
    std::optional<std::string> broadcast;
    bool operator==(const NetworkCard&) const = default;
};
inline constexpr std::size_t maxNetworkCards = 8;

using HardwareAddress = std::array<std::uint8_t, 6>;
// "AA-BB-CC-DD-EE-FF" or "aa:bb:cc:dd:ee:ff"; nothing for anything else, for the all-zero and
// the broadcast address, and for group addresses (no card has one).
std::optional<HardwareAddress> parseHardwareAddress(std::string_view text);
std::string hardwareAddressText(const HardwareAddress& address);
// A dotted IPv4 address; nothing for anything else.
std::optional<std::string> ipv4Text(std::string_view text);

// The Wake-on-LAN magic packet: six 0xFF bytes, then the address sixteen times (102 bytes).
runtime::Bytes wakePacket(const HardwareAddress& address);

}  // namespace kalvora::protocol
