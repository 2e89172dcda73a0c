#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

// Local SOCK_SEQPACKET sockets between the student service and the agents in users' sessions:
// packets keep their bounds, the kernel names the peer (SO_PEERCRED), and a memfd can travel with
// a packet. Every descriptor is close-on-exec and non-blocking.
namespace SeqPacket {

// Listens on `path` (a stale socket left by an earlier run is replaced) with the file mode
// `mode`; invalid with errno set on failure.
runtime::UniqueFd listen(const std::filesystem::path& path, mode_t mode);
runtime::UniqueFd accept(int listener);
runtime::UniqueFd connect(const std::filesystem::path& path);
// Two connected ends, for tests.
std::pair<runtime::UniqueFd, runtime::UniqueFd> pair();

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// Who the kernel says is at the other end, as it was when the connection was made.
std::optional<PeerCredentials> peerCredentials(int socket);

enum class SendResult { sent, full, closed };
// Never blocks and never raises SIGPIPE; `passFd` (>= 0) travels with the packet.
SendResult send(int socket, std::string_view packet, int passFd = -1);

struct Received {
    enum class Kind { packet, none, closed, oversized } kind = Kind::none;
    std::string bytes;
    runtime::UniqueFd fd;  // a descriptor that came with the packet
};
// One packet of at most `maxBytes`; `none` when nothing is waiting. A larger packet is read
// away and reported as oversized (its descriptors are closed).
Received receive(int socket, std::size_t maxBytes);

}  // namespace SeqPacket

}  // namespace kalvora::platform
