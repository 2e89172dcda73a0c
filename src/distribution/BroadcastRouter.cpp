#include "distribution/BroadcastRouter.hpp"

#include "protocol/RelayFramePacket.hpp"
#include "runtime/Clocks.hpp"

namespace kalvora::distribution {

using protocol::RelayFramePacket;
using protocol::StreamTier;
using runtime::Bytes;
using runtime::ByteView;
using runtime::SharedBytes;

namespace {

constexpr std::string_view h264Magic = "KVHV";

SharedBytes shared(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

}  // namespace

BroadcastRouter::BroadcastRouter(StressReport stressReport, runtime::Executor mainThread,
                                 WallClock clock, runtime::SettingsStore* settings)
    : stressReport_(std::move(stressReport)),
      mainThread_(std::move(mainThread)),
      clock_(clock ? std::move(clock) : WallClock(&runtime::Clocks::wallUnixSeconds)),
      multicastVideo_(MulticastTransport::create(settings)) {}

BroadcastRouter::~BroadcastRouter() {
    multicastVideo_->stop();
}

void BroadcastRouter::installSnapshot(Snapshot snapshot) {
    std::lock_guard lock(lock_);
    snapshot_ = std::move(snapshot);
}

void BroadcastRouter::clear() {
    {
        std::lock_guard lock(lock_);
        snapshot_.isActive = false;
        snapshot_.useRelayKVT2 = false;
        snapshot_.targets.clear();
        snapshot_.primaryTargets.clear();
        snapshot_.secondaryTargets.clear();
        snapshot_.directTargets.clear();
        primarySeq_ = 0;
        secondarySeq_ = 0;
        batchFrames_ = 0;
        batchBytes_ = 0;
    }
    multicastVideo_->stop();
}

bool BroadcastRouter::isActive() const {
    std::lock_guard lock(lock_);
    return snapshot_.isActive;
}

BroadcastRouter::Kind BroadcastRouter::classify(ByteView frame) {
    if (frame.size() > h264Magic.size() && runtime::startsWith(frame, h264Magic))
        return {frame[h264Magic.size()] == 1, true};
    return {true, false};
}

void BroadcastRouter::sendTo(const std::vector<Connection>& connections, const SharedBytes& wire,
                             Kind kind) {
    for (const auto& connection : connections) {
        if (connection)
            connection->sendPrepackedFrame(wire, kind.isKeyframe, kind.isH264);
    }
}

void BroadcastRouter::handlePrimaryFrame(ByteView frame) {
    bool useMulticast = false;
    std::vector<Connection> targets;
    std::uint32_t seq = 0;
    {
        std::lock_guard lock(lock_);
        // In relay mode the tier handler carries the primary frames.
        if (!snapshot_.isActive || snapshot_.useRelayKVT2)
            return;
        useMulticast = snapshot_.useMulticast;
        targets = snapshot_.targets;
        seq = primarySeq_++;
    }
    recordStressSample(frame.size());
    const Kind kind = classify(frame);
    // Wrapped once; the same bytes are queued on every connection.
    const SharedBytes wire = shared(
        RelayFramePacket::pack(StreamTier::primary, seq, RelayFramePacket::nowMicros(), frame));
    if (useMulticast) {
        multicastVideo_->send(wire);
    } else {
        sendTo(targets, wire, kind);
    }
}

void BroadcastRouter::handleTierFrame(StreamTier tier, ByteView frame) {
    std::vector<Connection> primaryTargets;
    std::vector<Connection> secondaryTargets;
    std::vector<Connection> directTargets;
    std::uint32_t seq = 0;
    {
        std::lock_guard lock(lock_);
        if (!snapshot_.isActive || snapshot_.useMulticast || !snapshot_.useRelayKVT2)
            return;
        primaryTargets = snapshot_.primaryTargets;
        secondaryTargets = snapshot_.secondaryTargets;
        directTargets = snapshot_.directTargets;
        seq = tier == StreamTier::primary ? primarySeq_++ : secondarySeq_++;
    }
    const Kind kind = classify(frame);
    if (tier == StreamTier::primary) {
        recordStressSample(frame.size());
        if (!primaryTargets.empty()) {
            sendTo(primaryTargets,
                   shared(RelayFramePacket::pack(StreamTier::primary, seq,
                                                 RelayFramePacket::nowMicros(), frame)),
                   kind);
        }
        if (!directTargets.empty()) {
            auto packed = net::PeerConnection::packWireFrame(frame);
            sendTo(directTargets, shared(std::move(packed.wire)),
                   {packed.isKeyframe, packed.isH264});
        }
        return;
    }
    // Secondary frames are not counted for the stress test: they duplicate the primary picture.
    if (!secondaryTargets.empty()) {
        sendTo(secondaryTargets,
               shared(RelayFramePacket::pack(StreamTier::secondary, seq,
                                             RelayFramePacket::nowMicros(), frame)),
               kind);
    }
}

void BroadcastRouter::recordStressSample(std::size_t bytes) {
    int frames = 0;
    std::int64_t total = 0;
    {
        std::lock_guard lock(lock_);
        ++batchFrames_;
        batchBytes_ += static_cast<std::int64_t>(bytes);
        const double now = clock_();
        if (now - lastBatchFlushTime_ < stressBatchSeconds)
            return;
        frames = std::exchange(batchFrames_, 0);
        total = std::exchange(batchBytes_, 0);
        lastBatchFlushTime_ = now;
    }
    if (frames > 0 && stressReport_ && mainThread_) {
        mainThread_([report = stressReport_, frames, total] { report(frames, total); });
    }
}

}  // namespace kalvora::distribution
