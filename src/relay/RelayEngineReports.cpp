// What the relay engine reports: the telemetry it sends the teacher every few seconds, the
// topology it tells its owner about (and the slots that take it), and the queries its owner and the
// tests read.
#include <cmath>

#include "relay/RelayEngine.hpp"

namespace kalvora::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::StreamTier;

// --- telemetry -----------------------------------------------------------------------------

TelemetrySnapshot RelayEngine::snapshotLocked() const {
    // Caller holds stateLock_; this is the owner-facing view, which the telemetry callback
    // receives.
    TelemetrySnapshot s;
    s.relayID = nodeID_;
    s.relayName = nodeName_;
    s.upstreamConnected = upstreamConnectedLocked();
    s.downstreamCount = static_cast<std::int64_t>(downstreamCountLocked());
    s.videoFramesForwarded = videoFramesForwarded_;
    s.audioPacketsForwarded = audioPacketsForwarded_;
    s.controlMessagesForwarded = controlMessagesForwarded_;
    s.cachedIDRsServed = cachedIDRsServed_;
    s.congestedEvents = congestedEvents_;
    return s;
}

// Caller holds stateLock_. droppedVideoFrames is always reported as 0. The timestamp converts
// now() from seconds to milliseconds, e.g. 12.5 s gives 12500. A non-positive or non-finite result
// is sent as 0.
protocol::RelayTelemetryPayload RelayEngine::telemetryPayloadLocked(bool upstreamConnected) const {
    protocol::RelayTelemetryPayload p;
    p.relayID = nodeID_;
    p.relaySlot = relaySlot_;
    p.upstreamConnected = upstreamConnected;
    p.downstreamCount = static_cast<std::int64_t>(downstreamCountLocked());
    p.forwardedVideoFrames = videoFramesForwarded_;
    p.forwardedAudioPackets = audioPacketsForwarded_;
    p.controlMessagesForwarded = controlMessagesForwarded_;
    p.droppedVideoFrames = 0;
    p.cachedIDRsServed = cachedIDRsServed_;
    p.congestedEvents = congestedEvents_;
    const double millis = now() * 1000.0;
    p.timestampMs = millis > 0 && std::isfinite(millis) ? static_cast<std::uint64_t>(millis) : 0;
    return p;
}

// A stale generation skips both outputs. The upstream payload is built only while the upstream is
// connected. The callback and the send both run after the lock is released.
void RelayEngine::emitTelemetry(std::uint64_t generation) {
    TelemetrySnapshot snapshot;
    std::optional<protocol::RelayTelemetryPayload> payload;
    PeerPtr upstream;
    TelemetryCallback callback;
    {
        std::lock_guard lock(stateLock_);
        if (!isCurrent(generation))
            return;
        snapshot = snapshotLocked();
        if (upstreamConnectedLocked()) {
            payload = telemetryPayloadLocked(true);
            upstream = upstreamPeer_;
        }
        callback = _onTelemetry;
    }
    if (callback)
        callback(snapshot);
    if (upstream && payload)
        upstream->send(CommandMessage::relayTelemetry(*payload, nodeID_, nodeName_));
}

TelemetrySnapshot RelayEngine::snapshotTelemetry() const {
    std::lock_guard lock(stateLock_);
    return snapshotLocked();
}

// Unlike emitTelemetry, this builds a payload even without an upstream, with upstreamConnected set
// to match.
protocol::RelayTelemetryPayload RelayEngine::buildTelemetryPayload() const {
    std::lock_guard lock(stateLock_);
    return telemetryPayloadLocked(upstreamConnectedLocked());
}

// --- topology and queries ------------------------------------------------------------------

void RelayEngine::notifyTopology() {
    // The state and the callback are read together under the lock, then the callback runs
    // unlocked.
    bool connected = false;
    std::size_t count = 0;
    TopologyCallback callback;
    {
        std::lock_guard lock(stateLock_);
        connected = upstreamConnectedLocked();
        count = downstreamCountLocked();
        callback = _onTopologyChanged;
    }
    if (callback)
        callback(connected, count);
}

// Only handshaken students are listed, and a connection not in the closed state counts as
// connected. The sort is stable, so entries with equal names keep the map's order.
std::vector<DownstreamInfo> RelayEngine::downstreamSnapshot() const {
    std::vector<DownstreamInfo> list;
    {
        std::lock_guard lock(stateLock_);
        for (const auto& [key, entry] : downstreamPeers_) {
            if (!entry.handshakeCompleted)
                continue;
            list.push_back(
                {entry.id, entry.name, !entry.peer->isClosedState(), entry.congestionCount});
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
}

std::optional<std::string> RelayEngine::currentUpstreamName() const {
    std::lock_guard lock(stateLock_);
    return upstreamName_;
}

std::size_t RelayEngine::cachedIDRCount() const {
    std::lock_guard lock(stateLock_);
    return cachedIDRs_.size();
}

StreamTier RelayEngine::currentDefaultTier() const {
    std::lock_guard lock(stateLock_);
    return defaultDownstreamTier_;
}

bool RelayEngine::isUpstreamPeer(const std::shared_ptr<net::PeerConnection>& connection) const {
    std::lock_guard lock(stateLock_);
    // A null connection never matches, even when no upstream is set.
    return connection && upstreamPeer_ == connection;
}

std::optional<std::int64_t> RelayEngine::relaySlot() const {
    std::lock_guard lock(stateLock_);
    return relaySlot_;
}

// --- callback slots ------------------------------------------------------------------------

#define KALVORA_RELAY_SLOT(Name, Type, Member)        \
    void RelayEngine::setOn##Name(Type callback) {    \
        std::lock_guard lock(stateLock_);             \
        Member = std::move(callback);                 \
    }                                                 \
    RelayEngine::Type RelayEngine::on##Name() const { \
        std::lock_guard lock(stateLock_);             \
        return Member;                                \
    }

// Each slot defines a setter and a getter, both taken under stateLock_; the engine copies a
// callback under the lock and calls it after releasing it.
KALVORA_RELAY_SLOT(UpstreamCommand, CommandCallback, _onUpstreamCommand)
KALVORA_RELAY_SLOT(LocalFrame, MediaCallback, _onLocalFrame)
KALVORA_RELAY_SLOT(LocalSoundCast, MediaCallback, _onLocalSoundCast)
KALVORA_RELAY_SLOT(TopologyChanged, TopologyCallback, _onTopologyChanged)
KALVORA_RELAY_SLOT(Telemetry, TelemetryCallback, _onTelemetry)
KALVORA_RELAY_SLOT(UpstreamKeyframeRequest, EventCallback, _onUpstreamKeyframeRequest)
KALVORA_RELAY_SLOT(Log, LogCallback, _onLog)

#undef KALVORA_RELAY_SLOT

}  // namespace kalvora::relay
