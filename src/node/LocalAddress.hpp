#pragma once

#include <optional>
#include <string>

namespace kalvora::node {

// Our own IPv4 address on a connected socket (an IPv4 peer on a dual-stack socket included), so
// the multicast receivers join on the interface the teacher reaches this machine through.
// Nothing for an IPv6 link, a loopback link or a socket that is not connected: the system then
// chooses, the same way the teacher's sender does.
std::optional<std::string> localIPv4(int fd);

// The peer's address as dotted IPv4 text when it names another machine: nothing for IPv6, for
// loopback and for text that is no address.
std::optional<std::string> otherMachineIPv4(const std::string& host);

}  // namespace kalvora::node
