// What the machine tells its teachers of itself: its state reports, the refusals, and the
// multicast broadcast's fall-back to unicast.
#include <algorithm>

#include "distribution/MulticastTransport.hpp"
#include "node/StudentNode.hpp"
#include "relay/RelayEngine.hpp"
#include "runtime/PeerText.hpp"

namespace kalvora::node {

using protocol::CommandMessage;
using protocol::CommandType;

void StudentNode::noteMulticastGroup(const std::string& payload) {
    // "group:port", the teacher's own: a group this machine cannot read leaves the setting's.
    const auto colon = payload.rfind(':');
    if (colon == std::string::npos) {
        announcedGroup_ = payload.empty() ? std::nullopt : std::optional(payload);
        announcedPort_.reset();
        return;
    }
    announcedGroup_ = payload.substr(0, colon);
    const std::string portText = payload.substr(colon + 1);
    unsigned long port = 0;
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        portText.find_first_not_of("0123456789") == std::string::npos;
    if (digits)
        port = std::stoul(portText);
    announcedPort_ = digits && port > 0 && port <= 65535
                         ? std::optional(static_cast<std::uint16_t>(port))
                         : std::nullopt;
}

void StudentNode::watchMulticast() {
    std::shared_ptr<distribution::MulticastTransport> transport;
    {
        std::lock_guard lock(mutex_);
        transport = multicast_;
    }
    const double now = loop_.now();
    if (transport) {
        const auto counts = transport->receiveCounts();
        reporter_.multicastCounts(counts.datagrams, counts.repaired, counts.lost, now);
    }
    const auto owner = streamOwner_.lock();
    if (!reporter_.fallbackDue(now, owner && !owner->isClosedState()))
        return;
    // Nothing of the group arrives while the teacher's link is up: a switch or firewall keeps
    // multicast away from this machine. The rest of this broadcast comes by unicast.
    print("multicast silent: asking for unicast");
    owner->send(
        CommandMessage(CommandType::requestUnicast, nodeID_, options_.name,
                       std::string(protocol::word(protocol::StudentState::Why::multicastSilent))));
    reporter_.fellBack();
    multicastWatch_.cancel();
    stopMulticast();
    reportState(false);
}

std::string StudentNode::teacherOf(const CommandMessage& message) {
    // A console's commands carry no sender ID of their own; its signing key names it.
    return runtime::PeerText::truncated(
        message.teacherSig ? message.teacherSig->key : message.senderID,
        protocol::StudentState::maxNameBytes);
}

void StudentNode::noteRefusal(CommandType type, protocol::StudentState::Refusal why,
                              const std::string& from,
                              const std::shared_ptr<net::PeerConnection>& connection) {
    reporter_.refused(type, why, from);
    reportState(false);
    // A console this machine does not obey learns why too, on its own link alone.
    if (!connection)
        return;
    bool greeted = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = connections_.find(connection); it != connections_.end())
            greeted = it->second.greeted;
    }
    if (!greeted)
        reportState(true, connection);
}

void StudentNode::reportState(bool always, const std::shared_ptr<net::PeerConnection>& only) {
    {
        std::lock_guard lock(mutex_);
        if (upstreamRelayID_) {
            bool up = false;
            for (const auto& [c, peer] : connections_)
                up = up || peer.greeterID == upstreamRelayID_;
            reporter_.relayLinkUp(up);
        }
    }
    auto state = reporter_.state(actions_->ownState(), loop_.now());
    if (engine_)
        state.desks = static_cast<std::int64_t>(engine_->downstreamSnapshot().size());
    if (!only) {
        const double now = loop_.now();
        const bool changed =
            !lastReported_ || StateReporter::differsForTeacher(*lastReported_, state);
        const bool due = always && now - lastReportedAt_ >= StateReporter::reportHeartbeat;
        if (!changed && !due)
            return;
        lastReported_ = state;
        lastReportedAt_ = now;
    }
    const auto payload = state.encoded();
    if (!payload)
        return;
    const CommandMessage message(CommandType::studentState, nodeID_, options_.name, *payload);
    if (only) {
        only->send(message);
        return;
    }
    for (const auto& connection : teacherLinksNow())
        connection->send(message);
}

}  // namespace kalvora::node
