#pragma once

#include <optional>
#include <string_view>

namespace kalvora::relay {

// Whether a dial target names this machine through loopback: dialling our own listening port
// there would connect the relay to itself. Only the plain spellings count ("127.0.0.1",
// "localhost", "::1", "[::1]", any case, blanks trimmed); a missing or empty host does not.
bool isLoopbackHost(std::optional<std::string_view> host);

// Whether an IP address text (v4, v6, or v4-mapped v6) is one of this machine's own interface
// addresses right now: a peer connecting from there runs on this machine, whatever address its
// socket happened to pick.
bool isAddressOfThisMachine(std::string_view address);

}  // namespace kalvora::relay
