/*
 * Checks and normalizes the addresses the console uses to wake student machines, and builds the
 * Wake-on-LAN packet from a hardware address.
 */
#include "protocol/NetworkCards.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace kalvora::protocol {

std::optional<HardwareAddress> parseHardwareAddress(std::string_view text) {
    if (text.size() != 17)
        return std::nullopt;
    // The separator is whatever text[2] holds, and every later one must match it, so
    // "aa:bb-cc:dd:ee:ff" is refused.
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return std::nullopt;
    HardwareAddress address{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != separator)
            return std::nullopt;
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            // Pair i sits at 3i and 3i+1: for i = 1 that is text[3] and text[4], with the
            // separator checked at text[2].
            const char c = text[i * 3 + k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        address[i] = static_cast<std::uint8_t>(value);
    }
    bool allZero = true;
    for (auto byte : address)
        allZero = allZero && byte == 0;
    // The low bit of the first byte marks a group address; the broadcast address has it set, so
    // "ff:ff:ff:ff:ff:ff" is refused here too.
    if (allZero || (address[0] & 0x01) != 0)
        return std::nullopt;
    return address;
}

std::string hardwareAddressText(const HardwareAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

std::optional<std::string> ipv4Text(std::string_view text) {
    if (text.size() > 15)
        return std::nullopt;
    in_addr address{};
    const std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1)
        return std::nullopt;
    char normal[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, normal, sizeof normal);
    return std::string(normal);
}

runtime::Bytes wakePacket(const HardwareAddress& address) {
    runtime::Bytes packet(6, 0xFF);
    packet.reserve(6 + 16 * address.size());
    for (int i = 0; i < 16; ++i)
        packet.insert(packet.end(), address.begin(), address.end());
    return packet;
}

}  // namespace kalvora::protocol
