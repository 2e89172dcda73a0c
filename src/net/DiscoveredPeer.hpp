#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/PeerEndpoint.hpp"
#include "protocol/NodeRoles.hpp"

namespace kalvora::net {

// The TXT record keys every node publishes with its service.
namespace DiscoveryTxt {
inline constexpr std::string_view roleKey = "role";
inline constexpr std::string_view nodeIDKey = "id";
}  // namespace DiscoveryTxt

// One discovery result: the service as the browser saw it and what its TXT record says.
struct DiscoveredPeer {
    ServiceEndpoint endpoint;
    std::string name;
    protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
    std::optional<std::string> nodeID;
    std::map<std::string, std::string> txt;

    bool operator==(const DiscoveredPeer&) const = default;

    // Reads a TXT record the way nodes write it: "role" lower-cased and matched against the
    // three role texts, anything else or nothing being a student (the role every node without a
    // special job has); a non-empty "id" is the node ID. No record reads as an empty one.
    static DiscoveredPeer fromTxt(ServiceEndpoint endpoint, std::string name,
                                  const std::optional<std::map<std::string, std::string>>& txt) {
        DiscoveredPeer peer{std::move(endpoint),
                            std::move(name),
                            protocol::PeerNodeRole::student,
                            std::nullopt,
                            {}};
        if (!txt)
            return peer;
        peer.txt = *txt;
        if (const auto role = txt->find(std::string(DiscoveryTxt::roleKey)); role != txt->end()) {
            std::string lower = role->second;
            for (char& c : lower) {
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            }
            peer.role =
                protocol::peerNodeRoleFromRaw(lower).value_or(protocol::PeerNodeRole::student);
        }
        if (const auto id = txt->find(std::string(DiscoveryTxt::nodeIDKey));
            id != txt->end() && !id->second.empty()) {
            peer.nodeID = id->second;
        }
        return peer;
    }
};

}  // namespace kalvora::net
