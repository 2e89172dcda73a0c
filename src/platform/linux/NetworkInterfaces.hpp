#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalvora::platform {

// One local interface that could carry the classroom's multicast stream, as the host reports it.
// `addr` is the IPv4 address in network byte order.
//
// The ranking was first written against interface names ("en" for a LAN port, "en0" for the
// built-in one). Linux names say nothing of the kind, so the two name tests are flags here:
// `isPhysicalLAN` (a real Ethernet or Wi-Fi device: not loopback, bridge, veth, tun or a
// container's link) and `isFirstPhysicalLAN` (the first such device the host lists).
struct LANInterfaceCandidate {
    std::string name;
    std::uint32_t addr = 0;
    bool isWiredEthernet = false;
    bool isPrimary = false;
    bool linkActive = true;
    bool isPhysicalLAN = false;
    bool isFirstPhysicalLAN = false;

    bool operator==(const LANInterfaceCandidate&) const = default;
};

// True for 0, 255.255.255.255 and link-local 169.254.0.0/16 (network byte order): addresses a
// classroom stream can never be sent from.
bool isUnusableInterfaceAddr(std::uint32_t addr);

// The best candidate's address, or 0 to let the system choose: wired, active, primary LAN ports
// first, then ever weaker matches (nine passes, first match in list order wins).
std::uint32_t selectBestLANInterfaceAddr(const std::vector<LANInterfaceCandidate>& candidates);

// The interfaces that are up, running, multicast-capable, not loopback, physical LAN devices and
// have a usable IPv4 address, in the order the system lists them. Nothing when the interface
// list cannot be read. `sysClassNet` and `procNetRoute` exist so that tests can stand in for the
// kernel's files.
std::optional<std::vector<LANInterfaceCandidate>> listLANInterfaceCandidates(
    const std::filesystem::path& sysClassNet = "/sys/class/net",
    const std::filesystem::path& procNetRoute = "/proc/net/route");

// The interface of the IPv4 default route (lowest metric) in a /proc/net/route table.
std::optional<std::string> primaryIPv4Interface(const std::filesystem::path& procNetRoute);

}  // namespace kalvora::platform
