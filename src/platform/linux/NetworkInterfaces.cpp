/*
 * Finds the IPv4 address of the host's LAN port. listLANInterfaceCandidates walks the getifaddrs
 * list and keeps up, running, multicast, non-loopback IPv4 entries on hardware-backed
 * Ethernet-framed devices in sysfs. It tags each entry as wired, on the primary route, carrying a
 * link, or the first LAN port. primaryIPv4Interface supplies the primary flag from the routing
 * table, and selectBestLANInterfaceAddr ranks the flags in fixed passes.
 */
#include "platform/linux/NetworkInterfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>

#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

namespace kalvora::platform {

namespace {

// Nothing when the file cannot be opened or is empty; getline drops the newline, so callers
// compare bare values.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// A device the kernel backs with hardware (it has a `device` link) and that speaks Ethernet
// framing: Ethernet and Wi-Fi ports. Bridges, veth, tun/tap, docker and loopback have no device.
bool isPhysicalLANDevice(const std::filesystem::path& sysClassNet, const std::string& name) {
    const auto dir = sysClassNet / name;
    const auto type = firstLine(dir / "type");
    // The sysfs `type` file holds the hardware type as a decimal number, so it is compared with
    // ARPHRD_ETHER written out the same way.
    return pathExists(dir / "device") && type && *type == std::to_string(ARPHRD_ETHER);
}

bool isWireless(const std::filesystem::path& sysClassNet, const std::string& name) {
    return pathExists(sysClassNet / name / "wireless") ||
           pathExists(sysClassNet / name / "phy80211");
}

// The carrier file is missing or unreadable for some drivers; only an explicit 0 means no link.
bool carrierUp(const std::filesystem::path& sysClassNet, const std::string& name) {
    const auto carrier = firstLine(sysClassNet / name / "carrier");
    return !carrier || *carrier != "0";
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

bool isUnusableInterfaceAddr(std::uint32_t addr) {
    const std::uint32_t host = ntohl(addr);
    return host == 0 || host == 0xFFFFFFFFu || (host & 0xFFFF0000u) == 0xA9FE0000u;
}

std::uint32_t selectBestLANInterfaceAddr(const std::vector<LANInterfaceCandidate>& candidates) {
    using Test = std::function<bool(const LANInterfaceCandidate&)>;
    // Passes run from strictest to loosest, and the first candidate in list order to pass the
    // earliest pass wins. An active link outranks being wired: an active Wi-Fi on the primary
    // route wins at the third pass over a wired port without carrier.
    const std::array<Test, 9> passes = {
        [](const auto& c) {
            return c.isWiredEthernet && c.isPrimary && c.linkActive && c.isPhysicalLAN;
        },
        [](const auto& c) { return c.isWiredEthernet && c.linkActive && c.isPhysicalLAN; },
        [](const auto& c) { return c.isPrimary && c.linkActive && c.isPhysicalLAN; },
        [](const auto& c) { return c.linkActive && c.isFirstPhysicalLAN; },
        [](const auto& c) { return c.linkActive && c.isPhysicalLAN; },
        [](const auto& c) { return c.isWiredEthernet && c.isPhysicalLAN; },
        [](const auto& c) { return c.isPrimary && c.isPhysicalLAN; },
        [](const auto& c) { return c.isFirstPhysicalLAN; },
        [](const auto& c) { return c.isPhysicalLAN; },
    };
    for (const Test& test : passes) {
        for (const auto& candidate : candidates) {
            if (!isUnusableInterfaceAddr(candidate.addr) && test(candidate))
                return candidate.addr;
        }
    }
    // 0 when no candidate passes, which isUnusableInterfaceAddr itself counts as unusable.
    return 0;
}

std::optional<std::string> primaryIPv4Interface(const std::filesystem::path& procNetRoute) {
    std::ifstream in(procNetRoute);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);  // column titles
    std::optional<std::string> best;
    long bestMetric = std::numeric_limits<long>::max();
    while (std::getline(in, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        std::istringstream fields(line);
        std::string iface, destination, gateway, mask;
        unsigned flags = 0;
        long refCount = 0, use = 0, metric = 0;
        // Flags is read as hex and the other numeric columns as decimal; a line that fails to
        // parse is skipped.
        if (!(fields >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >>
              refCount >> use >> metric >> mask)) {
            continue;
        }
        // A default route has destination and mask both zero. Among up ones the lowest metric
        // wins, and on a tie the earlier line stays because the comparison is strict.
        if (destination == "00000000" && mask == "00000000" && (flags & RTF_UP) != 0 &&
            metric < bestMetric) {
            best = iface;
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<std::vector<LANInterfaceCandidate>> listLANInterfaceCandidates(
    const std::filesystem::path& sysClassNet, const std::filesystem::path& procNetRoute) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return std::nullopt;
    // Owns the getifaddrs result and frees it on every return; raw is only walked while this
    // lives.
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    const auto primary = primaryIPv4Interface(procNetRoute);

    // "The first LAN port" is decided over every interface the host lists, up or not, so that it
    // stays the same port when another one comes up.
    std::optional<std::string> firstPhysical;
    std::set<std::string> seen;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        // A name appears once per address family, so only its first appearance is tested; the loop
        // stops at the first non-loopback physical port.
        if (entry->ifa_name == nullptr || !seen.insert(entry->ifa_name).second)
            continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) == 0 &&
            isPhysicalLANDevice(sysClassNet, entry->ifa_name)) {
            firstPhysical = entry->ifa_name;
            break;
        }
    }

    std::vector<LANInterfaceCandidate> candidates;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned wanted = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
        if ((entry->ifa_flags & wanted) != wanted || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const std::string name = entry->ifa_name;
        if (!isPhysicalLANDevice(sysClassNet, name))
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const std::uint32_t addr = address->sin_addr.s_addr;
        if (isUnusableInterfaceAddr(addr))
            continue;
        LANInterfaceCandidate candidate;
        candidate.name = name;
        candidate.addr = addr;
        // Anything sysfs does not mark as wireless counts as wired.
        candidate.isWiredEthernet = !isWireless(sysClassNet, name);
        candidate.isPrimary = primary && *primary == name;
        candidate.linkActive = carrierUp(sysClassNet, name);
        // Always true here, since non-physical devices were skipped above.
        candidate.isPhysicalLAN = true;
        candidate.isFirstPhysicalLAN = firstPhysical && *firstPhysical == name;
        candidates.push_back(std::move(candidate));
    }
    // Empty when no interface qualifies; nothing only when getifaddrs failed.
    return candidates;
}

}  // namespace kalvora::platform
