#include "node/NetworkCards.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace kalvora::node {

namespace {

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The IPv4 broadcast address of each interface that has an address, from the kernel.
std::map<std::string, std::string> broadcastAddresses() {
    std::map<std::string, std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask ||
            found.count(a->ifa_name))
            continue;
        const auto address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        const auto mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
        in_addr broadcast{};
        broadcast.s_addr = address | ~mask;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &broadcast, text, sizeof text))
            found[a->ifa_name] = text;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

std::vector<protocol::NetworkCard> localNetworkCards(const std::filesystem::path& sysClassNet) {
    std::error_code error;
    std::map<std::string, protocol::NetworkCard> physical, virtualLinks;
    const auto broadcasts = broadcastAddresses();
    for (const auto& entry : std::filesystem::directory_iterator(sysClassNet, error)) {
        const auto dir = entry.path();
        const std::string name = dir.filename().string();
        // ARPHRD_ETHER (1): Ethernet and Wi-Fi alike; loopback, tunnels and the like have none.
        if (firstLine(dir / "type") != "1")
            continue;
        const auto address = protocol::parseHardwareAddress(firstLine(dir / "address"));
        if (!address)
            continue;
        protocol::NetworkCard card{protocol::hardwareAddressText(*address),
                                   std::filesystem::exists(dir / "wireless", error) ||
                                       std::filesystem::exists(dir / "phy80211", error),
                                   std::nullopt};
        if (auto b = broadcasts.find(name); b != broadcasts.end())
            card.broadcast = b->second;
        // A real card has a device behind it; bridges, veth pairs and the like have none.
        (std::filesystem::exists(dir / "device", error) ? physical : virtualLinks)[name] = card;
    }
    const auto& chosen = physical.empty() ? virtualLinks : physical;
    std::vector<protocol::NetworkCard> cards;
    for (const auto& [name, card] : chosen) {
        if (cards.size() == protocol::maxNetworkCards)
            break;
        cards.push_back(card);
    }
    return cards;
}

}  // namespace kalvora::node
