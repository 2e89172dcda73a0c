#pragma once

#include <filesystem>
#include <vector>

#include "protocol/NetworkCards.hpp"

namespace kalvora::node {

// This machine's Ethernet and Wi-Fi cards with their hardware addresses and, where the card has
// an IPv4 address, its subnet's broadcast address: what the teacher needs to wake the machine.
// Cards of a real device come first and alone when there are any; only a machine without one (a
// virtual machine's or a test namespace's links) tells its virtual Ethernet links instead.
// No loopback, no link without an Ethernet address, at most maxNetworkCards. `sysClassNet` tells
// what kind each card is (tests give their own).
std::vector<protocol::NetworkCard> localNetworkCards(
    const std::filesystem::path& sysClassNet = "/sys/class/net");

}  // namespace kalvora::node
