#include "distribution/BroadcastRouter.hpp"

#include <algorithm>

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

void BroadcastRouter::setMediaKey(std::optional<protocol::MediaKey> key) {
    multicastVideo_->setMediaKey(key);
    std::lock_guard lock(lock_);
    mediaKey_ = std::move(key);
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

SharedBytes BroadcastRouter::tagFor(const std::optional<protocol::MediaKey>& key,
                                    ByteView accessUnit,
                                    const std::vector<const std::vector<Connection>*>& lists,
                                    const std::set<Connection>& tagReaders) {
    if (!key || tagReaders.empty())
        return nullptr;
    const bool anyReader = std::any_of(lists.begin(), lists.end(), [&](const auto* list) {
        return std::any_of(list->begin(), list->end(),
                           [&](const Connection& c) { return tagReaders.contains(c); });
    });
    if (!anyReader)
        return nullptr;
    // Tagged once, like the frame: the same message is queued on every reader's link.
    const auto tag = protocol::MediaAuth::tagFrame(*key, accessUnit);
    return tag ? shared(protocol::MediaAuth::packFrameTag(*tag)) : nullptr;
}

void BroadcastRouter::sendTo(const std::vector<Connection>& connections, const SharedBytes& wire,
                             Kind kind, const SharedBytes& tag,
                             const std::set<Connection>& tagReaders) {
    for (const auto& connection : connections) {
        if (!connection)
            continue;
        // The tag goes on the link's audio queue, which is drained ahead of video and never
        // holds a message back for a keyframe: it reaches the machine before its frame, and
        // a frame the link's flow control drops only leaves a tag that ages out unused.
        if (tag && tagReaders.contains(connection))
            connection->sendPrepackedAudio(tag);
        connection->sendPrepackedFrame(wire, kind.isKeyframe, kind.isH264);
    }
}

void BroadcastRouter::handlePrimaryFrame(ByteView frame) {
    bool useMulticast = false;
    std::vector<Connection> targets;
    std::set<Connection> tagReaders;
    std::optional<protocol::MediaKey> key;
    std::uint32_t seq = 0;
    {
        std::lock_guard lock(lock_);
        // In relay mode the tier handler carries the primary frames.
        if (!snapshot_.isActive || snapshot_.useRelayKVT2)
            return;
        useMulticast = snapshot_.useMulticast;
        targets = useMulticast ? snapshot_.fallbackTargets : snapshot_.targets;
        tagReaders = snapshot_.tagReaders;
        key = mediaKey_;
        seq = primarySeq_++;
    }
    recordStressSample(frame.size());
    const Kind kind = classify(frame);
    // Wrapped once; the same bytes are queued on every connection.
    const SharedBytes wire = shared(
        RelayFramePacket::pack(StreamTier::primary, seq, RelayFramePacket::nowMicros(), frame));
    // The multicast sender tags each message itself: its tag covers the message ID too.
    if (useMulticast)
        multicastVideo_->send(wire);
    // Unicast students, or in multicast mode those the group does not reach.
    if (!targets.empty())
        sendTo(targets, wire, kind, tagFor(key, frame, {&targets}, tagReaders), tagReaders);
}

void BroadcastRouter::handleTierFrame(StreamTier tier, ByteView frame) {
    std::vector<Connection> primaryTargets;
    std::vector<Connection> secondaryTargets;
    std::vector<Connection> directTargets;
    std::set<Connection> tagReaders;
    std::optional<protocol::MediaKey> key;
    std::uint32_t seq = 0;
    {
        std::lock_guard lock(lock_);
        if (!snapshot_.isActive || snapshot_.useMulticast || !snapshot_.useRelayKVT2)
            return;
        primaryTargets = snapshot_.primaryTargets;
        secondaryTargets = snapshot_.secondaryTargets;
        directTargets = snapshot_.directTargets;
        tagReaders = snapshot_.tagReaders;
        key = mediaKey_;
        seq = tier == StreamTier::primary ? primarySeq_++ : secondarySeq_++;
    }
    const Kind kind = classify(frame);
    // One tag serves KVT2 to the relays and KVFR to the direct students: it covers the access
    // unit both carry.
    const SharedBytes tag = tier == StreamTier::primary
                                ? tagFor(key, frame, {&primaryTargets, &directTargets}, tagReaders)
                                : tagFor(key, frame, {&secondaryTargets}, tagReaders);
    if (tier == StreamTier::primary) {
        recordStressSample(frame.size());
        if (!primaryTargets.empty()) {
            sendTo(primaryTargets,
                   shared(RelayFramePacket::pack(StreamTier::primary, seq,
                                                 RelayFramePacket::nowMicros(), frame)),
                   kind, tag, tagReaders);
        }
        if (!directTargets.empty()) {
            auto packed = net::PeerConnection::packWireFrame(frame);
            sendTo(directTargets, shared(std::move(packed.wire)),
                   {packed.isKeyframe, packed.isH264}, tag, tagReaders);
        }
        return;
    }
    // Secondary frames are not counted for the stress test: they duplicate the primary picture.
    if (!secondaryTargets.empty()) {
        sendTo(secondaryTargets,
               shared(RelayFramePacket::pack(StreamTier::secondary, seq,
                                             RelayFramePacket::nowMicros(), frame)),
               kind, tag, tagReaders);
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
