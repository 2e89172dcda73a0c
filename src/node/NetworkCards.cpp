#include "node/NetworkCards.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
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

struct Found {
    protocol::HardwareAddress address{};
    int index = 0;
    std::optional<std::string> broadcast;
};

}  // namespace

std::vector<protocol::NetworkCard> localNetworkCards(const std::filesystem::path& sysClassNet) {
    // The kernel's list of this network namespace's interfaces: their hardware addresses
    // (AF_PACKET) and IPv4 subnets. /sys/class/net is only asked what kind of card one is, and
    // only when its entry is this very interface (sysfs may show another namespace's).
    std::map<std::string, Found> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // Ethernet and Wi-Fi alike; tunnels and the like have no such address.
            if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6)
                continue;
            auto& card = found[a->ifa_name];
            std::copy(link->sll_addr, link->sll_addr + 6, card.address.begin());
            card.index = link->sll_ifindex;
        } else if (a->ifa_addr->sa_family == AF_INET && a->ifa_netmask) {
            auto& card = found[a->ifa_name];
            if (card.broadcast)
                continue;
            const auto address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
            const auto mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
            in_addr broadcast{};
            broadcast.s_addr = address | ~mask;
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &broadcast, text, sizeof text))
                card.broadcast = std::string(text);
        }
    }
    freeifaddrs(list);

    std::error_code error;
    std::vector<protocol::NetworkCard> physical, virtualLinks;
    for (const auto& [name, card] : found) {
        if (card.index == 0)
            continue;  // an address without a link of its own
        const auto text = protocol::hardwareAddressText(card.address);
        if (!protocol::parseHardwareAddress(text))
            continue;  // all zero, or a group address
        const auto dir = sysClassNet / name;
        const bool ours = firstLine(dir / "ifindex") == std::to_string(card.index);
        protocol::NetworkCard entry{text,
                                    ours && (std::filesystem::exists(dir / "wireless", error) ||
                                             std::filesystem::exists(dir / "phy80211", error)),
                                    card.broadcast};
        // A real card has a device behind it; bridges, veth pairs and the like have none.
        (ours && std::filesystem::exists(dir / "device", error) ? physical : virtualLinks)
            .push_back(std::move(entry));
    }
    auto& chosen = physical.empty() ? virtualLinks : physical;
    if (chosen.size() > protocol::maxNetworkCards)
        chosen.resize(protocol::maxNetworkCards);
    return chosen;
}

}  // namespace kalvora::node
