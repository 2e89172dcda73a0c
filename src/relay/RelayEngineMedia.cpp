// The media half of the relay engine: video and audio forwarding, the per-tier keyframe cache,
// parameter-set repair, keyframe requests, congestion and tier changes.
#include <utility>

#include "protocol/H264Frame.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "relay/RelayEngine.hpp"
#include "relay/RelayFrameParsing.hpp"

namespace kalvora::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::StreamTier;
using runtime::Bytes;
using runtime::ByteView;
using runtime::SharedBytes;

namespace {

// Position of the tier byte inside the relay packet header; an unknown value at this position
// makes handleTieredFrame drop the message.
constexpr std::size_t tierOffset = 4;
// The KVT2 header and more than five bytes of access unit: anything shorter cannot hold even a
// KVHV header and its key flag, so it is not forwarded.
constexpr std::size_t minimumTieredMessageSize = protocol::RelayFramePacket::headerSize + 5;

// Moves the bytes into one shared const buffer, so the same pointer can be handed to every
// recipient and also stored in the keyframe cache.
SharedBytes share(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// An absent set gives an empty view; both callers pass sets only after checking that both SPS and
// PPS are present.
ByteView view(const std::optional<Bytes>& bytes) {
    return bytes ? ByteView(*bytes) : ByteView();
}

}  // namespace

// The caller must hold stateLock_. A stopped engine rejects everything, even ingested media. A
// null peer stands for ingest and skips the generation check. Any other peer must carry the
// current generation and be the upstream, or the separate audio upstream when audio is true. For
// example, a frame still arriving from a connection of an earlier generation is refused.
bool RelayEngine::acceptsMediaFromLocked(const PeerPtr& peer, std::uint64_t generation,
                                         bool audio) const {
    if (!isRunning_)
        return false;
    // Ingested media comes from the host application itself, not from a connection.
    if (!peer)
        return true;
    if (generation_ != generation)
        return false;
    return peer == upstreamPeer_ || (audio && peer == upstreamAudioPeer_);
}

// Tags held so far were paired with the previous key, so they are discarded; only tags that arrive
// afterwards can match frames under the new key.
void RelayEngine::setMediaKey(std::optional<protocol::MediaKey> key) {
    std::lock_guard lock(stateLock_);
    mediaKey_ = std::move(key);
    heldMediaTags_.clear();
}

// Counts frames dropped because a media key was set and no held tag matched them.
std::uint64_t RelayEngine::mediaTagDrops() const {
    std::lock_guard lock(stateLock_);
    return mediaTagDrops_;
}

// Tags arrive as their own messages ahead of the frames they cover. The tag is unpacked before
// locking. It is kept only if it parses, comes from a real connection and that connection is the
// current upstream; ingest cannot supply tags.
void RelayEngine::handleMediaTag(const PeerPtr& peer, const SharedBytes& message,
                                 std::uint64_t generation) {
    if (!message)
        return;
    const auto tag = protocol::MediaAuth::unpackFrameTag(*message);
    std::lock_guard lock(stateLock_);
    if (!tag || !peer || !acceptsMediaFromLocked(peer, generation, false))
        return;
    // The held tags form a bounded FIFO: when it is full the oldest is evicted, so a frame whose
    // tag was pushed out finds no match.
    if (heldMediaTags_.size() >= maxHeldMediaTags)
        heldMediaTags_.erase(heldMediaTags_.begin());
    heldMediaTags_.push_back({*tag, message});
}

// Takes the first held tag whose declared frame length equals the unit's size and, when a key is
// set, that verifies against those exact bytes. The tag is removed so it pairs with one frame
// only. With no key, length alone decides. Returns null when nothing matches.
SharedBytes RelayEngine::takeTagLocked(ByteView accessUnit) {
    for (auto it = heldMediaTags_.begin(); it != heldMediaTags_.end(); ++it) {
        if (it->tag.frameLength != accessUnit.size())
            continue;
        if (mediaKey_ && !protocol::MediaAuth::verifyFrame(*mediaKey_, it->tag, accessUnit))
            continue;
        SharedBytes message = std::move(it->message);
        heldMediaTags_.erase(it);
        return message;
    }
    return nullptr;
}

// Only recipients that read tags (signedDirect) get the tag message, and it is sent before the
// frame so the student holds it when the frame arrives.
void RelayEngine::sendFrameTo(const PeerPtr& peer, bool readsTags, const SharedBytes& tag,
                              const SharedBytes& wire, bool isKeyframe, bool isH264) {
    // Ahead of the frame on the link's audio queue, as the console sends it.
    if (readsTags && tag)
        peer->sendPrepackedAudio(tag);
    peer->sendPrepackedFrame(wire, isKeyframe, isH264);
}

// Handles a tiered relay packet. The frame is classified and, if it is a keyframe, repaired
// outside the lock. Under the lock it is accepted, tag-checked, cached and matched to recipients
// on the same tier. Sending and the local callback run after the lock is released.
void RelayEngine::handleTieredFrame(const PeerPtr& peer, const SharedBytes& message,
                                    std::uint64_t generation) {
    // The test is "<=", so a message of exactly header plus five bytes is dropped as well.
    if (!message || message->size() <= minimumTieredMessageSize)
        return;
    const auto tier = protocol::streamTierFromRaw((*message)[tierOffset]);
    if (!tier)
        return;
    // The KVHV access unit that follows the relay header; tags are checked against these bytes and
    // the local player receives them.
    const ByteView inner = ByteView(*message).subspan(protocol::RelayFramePacket::headerSize);

    enum class Kind { h264Keyframe, h264Delta, other };
    Kind kind = Kind::other;
    SharedBytes outgoing = message;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    // Byte 4 is the KVHV key flag, the same position that parseKVHVMetadata reads as
    // keyFlagOffset.
    if (inner.size() >= 5 && runtime::startsWith(inner, protocol::H264Frame::magic) &&
        inner[4] == 1) {
        kind = Kind::h264Keyframe;
        auto parsed = parseKVHVMetadata(inner);
        sps = std::move(parsed.sps);
        pps = std::move(parsed.pps);
        // Repair is attempted only when the wrapper declared no SPS or no PPS and a payload
        // follows. Sets still missing are taken from the last ones seen on the same tier, and the
        // lock is held just for that lookup.
        if (parsed.needsParamInjection && parsed.avccPayload) {
            {
                std::lock_guard lock(stateLock_);
                if (!sps) {
                    if (auto it = lastKnownSPS_.find(*tier); it != lastKnownSPS_.end())
                        sps = it->second;
                }
                if (!pps) {
                    if (auto it = lastKnownPPS_.find(*tier); it != lastKnownPPS_.end())
                        pps = it->second;
                }
            }
            if (sps && pps) {
                // Sets too long for the 16-bit length fields leave the frame as it came.
                if (auto rebuilt =
                        protocol::packH264Frame(*parsed.avccPayload, true, view(sps), view(pps))) {
                    // The repaired message keeps the original relay header, including its tier
                    // byte, and replaces only the access unit behind it.
                    Bytes repaired(message->begin(),
                                   message->begin() + static_cast<std::ptrdiff_t>(
                                                          protocol::RelayFramePacket::headerSize));
                    runtime::appendBytes(repaired, *rebuilt);
                    outgoing = share(std::move(repaired));
                }
            }
        }
    } else if (runtime::startsWith(inner, protocol::H264Frame::magic)) {
        kind = Kind::h264Delta;
    }
    // Non-H.264 frames count as keyframes here, so they reach even students that are waiting for
    // an IDR and clear that wait.
    const bool isKeyframe = kind != Kind::h264Delta;
    const bool isH264 = kind != Kind::other;

    std::vector<std::pair<PeerPtr, bool>> recipients;
    bool logTier = false;
    MediaCallback localFrame;
    SharedBytes tag;
    {
        std::lock_guard lock(stateLock_);
        // Acceptance is first checked here, after any repair work. A null peer is refused on this
        // path, so ingested video cannot arrive tiered.
        if (!acceptsMediaFromLocked(peer, generation, false) || !peer)
            return;
        // The tag is matched against the bytes the upstream sent, not the repaired ones, because
        // those are the bytes the sender tagged.
        tag = takeTagLocked(inner);
        if (mediaKey_ && !tag) {
            // Not the teacher's picture: neither passed on, nor cached, nor played.
            ++mediaTagDrops_;
            return;
        }
        if (outgoing != message) {
            // Repaired: the students check the bytes they get, so the relay tags those.
            const auto fresh =
                mediaKey_ ? protocol::MediaAuth::tagFrame(
                                *mediaKey_,
                                ByteView(*outgoing).subspan(protocol::RelayFramePacket::headerSize))
                          : std::nullopt;
            // Without a media key no fresh tag is made, and tag becomes null so no tag message is
            // sent.
            tag = fresh ? share(protocol::MediaAuth::packFrameTag(*fresh)) : nullptr;
        }
        // insert reports true only the first time a tier is seen, so each tier is logged once.
        logTier = loggedKVT2Tiers_.insert(*tier).second;
        if (kind == Kind::h264Keyframe) {
            if (sps)
                lastKnownSPS_[*tier] = *sps;
            if (pps)
                lastKnownPPS_[*tier] = *pps;
            // The cached keyframe is stored with its tag, so a cached frame served later carries a
            // tag that matches exactly the cached bytes.
            cachedIDRs_[*tier] = CachedIDRFrame{outgoing, sps, pps, tag};
        }
        // Only students that finished the handshake and sit on this frame's tier receive it.
        // Deltas skip students still waiting for a keyframe, because they could not decode them.
        for (auto& [key, entry] : downstreamPeers_) {
            if (!entry.handshakeCompleted || entry.tier != *tier)
                continue;
            if (isKeyframe) {
                entry.needsIDR = false;
                recipients.emplace_back(entry.peer, entry.signedDirect);
            } else if (!entry.needsIDR) {
                recipients.emplace_back(entry.peer, entry.signedDirect);
            }
        }
        // Counts every accepted frame, even one that had no recipients.
        ++videoFramesForwarded_;
        // The callback is copied under the lock and called after it is released, like the sends
        // below.
        localFrame = _onLocalFrame;
    }
    if (logTier)
        log("RelayEngine 接收 KVT2 分層串流（StreamTier=" + std::string(protocol::label(*tier)) +
            "）");
    for (const auto& [recipient, readsTags] : recipients)
        sendFrameTo(recipient, readsTags, tag, outgoing, isKeyframe, isH264);
    // Only the primary picture is played on the relay machine itself.
    if (*tier == StreamTier::primary && localFrame)
        localFrame(ByteView(*outgoing).subspan(protocol::RelayFramePacket::headerSize));
}

// The null peer marks this as ingest, and generation 0 is then ignored by acceptsMediaFromLocked.
void RelayEngine::ingestUpstreamVideo(ByteView kvhv) {
    handleUntieredFrame(nullptr, kvhv, 0);
}

void RelayEngine::handleUntieredFrame(const PeerPtr& peer, ByteView kvhv,
                                      std::uint64_t generation) {
    if (kvhv.empty())
        return;
    auto parsed = parseKVHVMetadata(kvhv);
    // For non-H.264 data this stays false, so nothing is cached or repaired, and the keyframe flag
    // used for sending comes from packWireFrame.
    const bool h264Keyframe = parsed.isH264 && parsed.isKeyframe;
    std::optional<Bytes> sps = std::move(parsed.sps);
    std::optional<Bytes> pps = std::move(parsed.pps);
    {
        std::lock_guard lock(stateLock_);
        if (!acceptsMediaFromLocked(peer, generation, false))
            return;
        // Missing sets are filled from the primary tier's last known ones, and any sets in hand
        // become the new last known ones.
        if (h264Keyframe) {
            if (!sps) {
                if (auto it = lastKnownSPS_.find(StreamTier::primary); it != lastKnownSPS_.end())
                    sps = it->second;
            }
            if (!pps) {
                if (auto it = lastKnownPPS_.find(StreamTier::primary); it != lastKnownPPS_.end())
                    pps = it->second;
            }
            if (sps)
                lastKnownSPS_[StreamTier::primary] = *sps;
            if (pps)
                lastKnownPPS_[StreamTier::primary] = *pps;
        }
    }
    std::optional<Bytes> rebuilt;
    if (h264Keyframe && parsed.needsParamInjection && sps && pps && parsed.avccPayload)
        rebuilt = protocol::packH264Frame(*parsed.avccPayload, true, view(sps), view(pps));
    const ByteView frame = rebuilt ? ByteView(*rebuilt) : kvhv;
    auto packed = net::PeerConnection::packWireFrame(frame);
    const bool isKeyframe = packed.isKeyframe;
    const bool isH264 = packed.isH264;
    const SharedBytes wire = share(std::move(packed.wire));

    std::vector<std::pair<PeerPtr, bool>> recipients;
    MediaCallback localFrame;
    SharedBytes tag;
    {
        std::lock_guard lock(stateLock_);
        if (!acceptsMediaFromLocked(peer, generation, false))
            return;
        // Ingested video comes from this machine itself and is not checked.
        if (peer) {
            // Matched against the bytes as received, since those are the bytes the sender tagged.
            tag = takeTagLocked(kvhv);
            if (mediaKey_ && !tag) {
                ++mediaTagDrops_;
                return;
            }
        }
        // A fresh tag is made for rebuilt frames, whose bytes changed, and for ingested frames,
        // which came with no tag, so students that check tags can verify both.
        if (rebuilt || !peer) {
            const auto fresh =
                mediaKey_ ? protocol::MediaAuth::tagFrame(*mediaKey_, frame) : std::nullopt;
            tag = fresh ? share(protocol::MediaAuth::packFrameTag(*fresh)) : nullptr;
        }
        if (h264Keyframe)
            cachedIDRs_[StreamTier::primary] = CachedIDRFrame{wire, sps, pps, tag};
        for (auto& [key, entry] : downstreamPeers_) {
            if (!entry.handshakeCompleted)
                continue;
            // Only H.264 keyframes clear needsIDR on this path. Unlike the tiered path, non-H.264
            // frames here reach only students that are not waiting for a keyframe.
            if (h264Keyframe) {
                entry.needsIDR = false;
                recipients.emplace_back(entry.peer, entry.signedDirect);
            } else if (!entry.needsIDR) {
                recipients.emplace_back(entry.peer, entry.signedDirect);
            }
        }
        ++videoFramesForwarded_;
        localFrame = _onLocalFrame;
    }
    for (const auto& [recipient, readsTags] : recipients)
        sendFrameTo(recipient, readsTags, tag, wire, isKeyframe, isH264);
    // The local player gets the repaired frame whenever one was built.
    if (localFrame)
        localFrame(frame);
}

// A null peer marks this as ingest, and generation 0 is then ignored.
void RelayEngine::ingestUpstreamAudio(SharedBytes soundCast) {
    handleSoundCast(nullptr, soundCast, 0);
}

// Audio is passed on unchanged, with no tag check and no tier filter, and it may come from the
// upstream or from the separate audio upstream.
void RelayEngine::handleSoundCast(const PeerPtr& peer, const SharedBytes& message,
                                  std::uint64_t generation) {
    // Messages shorter than the SoundCast header, or without its magic, are dropped before any
    // lock is taken.
    if (!message || message->size() < net::PeerConnection::soundCastHeaderSize ||
        !runtime::startsWith(*message, net::PeerConnection::soundCastMagic))
        return;
    std::vector<PeerPtr> recipients;
    MediaCallback localSound;
    {
        std::lock_guard lock(stateLock_);
        if (!acceptsMediaFromLocked(peer, generation, true))
            return;
        recipients = downstreamPeersLocked();
        ++audioPacketsForwarded_;
        localSound = _onLocalSoundCast;
    }
    for (const auto& recipient : recipients)
        recipient->sendSoundCast(message);
    if (localSound)
        localSound(*message);
}

// Takes the caller's held lock and releases it before any sending. A cached keyframe for the
// student's tier is served first, with primary allowed as a fallback. Only when no cached keyframe
// exists is the upstream asked, and those requests are spaced globally rather than per student.
void RelayEngine::handleKeyframeRequest(std::unique_lock<std::mutex> lock, const PeerPtr& peer) {
    auto it = downstreamPeers_.find(peer.get());
    // The map is keyed by raw pointer, so the stored shared pointer is compared too; a different
    // connection at a reused address is not served.
    if (it == downstreamPeers_.end() || it->second.peer != peer)
        return;
    DownstreamPeerEntry& entry = it->second;
    const double nowSeconds = now();
    bool usedFallback = false;
    if (const auto* cached = cachedIDRFor(entry.tier, true, &usedFallback)) {
        // Zero means never served. For example, with a spacing of 1 s, a second request 0.4 s
        // after a serve is ignored, and the upstream is not asked either.
        if (entry.lastCachedIDRServedAt != 0 &&
            nowSeconds - entry.lastCachedIDRServedAt < cachedIDRServeSpacing)
            return;
        entry.lastCachedIDRServedAt = nowSeconds;
        // As on registration: a primary keyframe served to a secondary student does not make
        // the secondary deltas decodable.
        entry.needsIDR = usedFallback;
        SharedBytes wire = cached->wireData;
        SharedBytes tag = cached->tag;
        const bool readsTags = entry.signedDirect;
        ++cachedIDRsServed_;
        // The lock is released before sending; the wire and tag pointers copied above keep the
        // frame alive.
        lock.unlock();
        sendFrameTo(peer, readsTags, tag, wire, true, true);
        return;
    }
    // No cached keyframe exists for this tier or for the fallback, so the request goes to the
    // upstream.
    PeerPtr upstream = upstreamPeer_;
    if (!upstream)
        return;
    if (lastUpstreamKeyframeRequestAt_ != 0 &&
        nowSeconds - lastUpstreamKeyframeRequestAt_ < upstreamKeyframeRequestSpacing)
        return;
    lastUpstreamKeyframeRequestAt_ = nowSeconds;
    EventCallback callback = _onUpstreamKeyframeRequest;
    lock.unlock();
    upstream->send(CommandMessage(CommandType::requestKeyframe, nodeID_, nodeName_));
    if (callback)
        callback();
}

// With no peerID, the default tier changes and every student moves; otherwise only entries whose
// id matches. Students already on the tier are left alone. Moved students wait for a keyframe,
// unless they are handshaken and a cached keyframe of exactly this tier exists (no fallback); then
// it is served at once after unlocking.
void RelayEngine::setDownstreamTier(StreamTier tier, const std::optional<std::string>& peerID) {
    struct Serve {
        PeerPtr peer;
        bool readsTags;
        SharedBytes wire;
        SharedBytes tag;
    };
    std::vector<Serve> toServe;
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_)
            return;
        if (!peerID)
            defaultDownstreamTier_ = tier;
        const CachedIDRFrame* cached = cachedIDRFor(tier, false, nullptr);
        for (auto& [key, entry] : downstreamPeers_) {
            if (peerID && entry.id != *peerID)
                continue;
            if (entry.tier == tier)
                continue;
            entry.tier = tier;
            entry.needsIDR = true;
            if (entry.handshakeCompleted && cached) {
                entry.needsIDR = false;
                toServe.push_back({entry.peer, entry.signedDirect, cached->wireData, cached->tag});
                ++cachedIDRsServed_;
            }
        }
    }
    for (const auto& serve : toServe)
        sendFrameTo(serve.peer, serve.readsTags, serve.tag, serve.wire, true, true);
    // Logged whether or not any student actually moved.
    log("RelayEngine 套用 relayDegrade 切換 StreamTier=" + std::string(protocol::label(tier)) +
        "（target=" + (peerID ? *peerID : std::string("all")) + "）");
}

// A payload that does not decode is ignored. The generation is compared only when one is expected.
// setDownstreamTier takes the lock again on its own.
void RelayEngine::handleDegradeCommand(const CommandMessage& message,
                                       std::optional<std::uint64_t> expectedGeneration) {
    auto payload = protocol::RelayDegradePayload::decode(message.payload);
    if (!payload)
        return;
    {
        std::lock_guard lock(stateLock_);
        if (expectedGeneration && *expectedGeneration != generation_)
            return;
    }
    setDownstreamTier(payload->targetTier, payload->targetPeerID);
}

// Each report raises the student's count and makes it wait for a keyframe on its tier. A primary
// student moves to secondary once the count reaches the threshold and a secondary keyframe is
// cached. For example, with a threshold of 3 the third report moves it; students already on
// secondary only accumulate.
void RelayEngine::handleCongestion(const PeerPtr& peer, std::uint64_t generation) {
    bool moved = false;
    std::string name;
    {
        std::lock_guard lock(stateLock_);
        if (!isCurrent(generation))
            return;
        auto it = downstreamPeers_.find(peer.get());
        if (it == downstreamPeers_.end() || it->second.peer != peer ||
            !it->second.handshakeCompleted)
            return;
        DownstreamPeerEntry& entry = it->second;
        entry.congestionCount += 1;
        entry.needsIDR = true;
        // Only with a secondary keyframe at hand: without one the student would wait on a tier
        // that may not be flowing at all.
        if (entry.tier == StreamTier::primary &&
            entry.congestionCount >= congestionReportsBeforeSecondary &&
            cachedIDRs_.contains(StreamTier::secondary)) {
            entry.tier = StreamTier::secondary;
            moved = true;
            name = entry.name;
        }
        // Counted for every accepted report, whether or not the student moved.
        ++congestedEvents_;
    }
    // Nothing is sent now: the student resumes with the next secondary keyframe, or with the
    // cached one when it asks.
    if (moved)
        log("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=" + name + "）");
}

}  // namespace kalvora::relay
