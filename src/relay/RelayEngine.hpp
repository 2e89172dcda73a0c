#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/AcceptedConnection.hpp"
#include "net/PeerConnection.hpp"
#include "net/PeerEndpoint.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/MediaAuth.hpp"
#include "protocol/NodeRoles.hpp"
#include "protocol/RelayPayloads.hpp"
#include "protocol/TeacherSignature.hpp"
#include "relay/TelemetrySnapshot.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/MainLoop.hpp"
#include "runtime/SerialQueue.hpp"

namespace kalvora::relay {

// A relay node's engine: it takes the broadcast from one upstream connection (the teacher),
// optionally a second one that carries only audio, and passes it on to the students connected
// to this node, accepted by the node's own listener or dialled when the teacher assigns them.
// It answers the handshake on every connection, refuses connections that would chain relays or
// loop back to itself, passes classroom commands down and replies up, keeps the newest keyframe
// of each tier so that a student can start at once, repairs keyframes sent without parameter
// sets, moves congested students to the secondary tier and reports telemetry upstream.
//
// How a relay node (kalvora-node --role relay) uses it:
//   auto engine = RelayEngine::create({nodeID, nodeName}, mainLoop);
//   engine->setOnUpstreamCommand(...);   // commands for this machine: print or execute them
//   engine->setOnLocalFrame(...);        // primary-tier KVHV access units for the local player
//   engine->setOnTelemetry(...);         // one snapshot per tick; snapshot.toJSON() is one line
//   engine->start();
//   advertiser->start([engine](net::AcceptedConnection c) { engine->acceptConnection(std::move(c));
//   }); engine->setListenPort(*advertiser->actualPort());
// The teacher dials the node; connectUpstream() is for a node told where its teacher is.
//
// Thread safety: every operation may be called from any thread. One mutex guards all engine
// state; it is never held while sending, closing or starting a connection or while a callback
// runs. Control messages and connection losses arrive on the engine's serial queue
// "kalvora.relay.control"; video, audio and congestion signals on the connections' own queues.
// Every connection callback carries the engine generation it was wired under and does nothing
// once start() or stop() has moved the generation on.
class RelayEngine : public std::enable_shared_from_this<RelayEngine> {
  public:
    static constexpr double defaultTelemetryInterval = 2.0;
    // Telemetry goes upstream on the teacher's control link; faster than this would crowd it.
    static constexpr double minimumTelemetryInterval = 0.2;
    // A student asking again for a keyframe within this time is not served the cached one
    // again: a decoder that keeps failing would otherwise pull a keyframe per request.
    static constexpr double cachedIDRServeSpacing = 1.5;
    // One keyframe request to the teacher per this time, however many students ask.
    static constexpr double upstreamKeyframeRequestSpacing = 2.0;
    // Congestion reports a primary-tier student may have before it is moved to secondary.
    static constexpr std::uint64_t congestionReportsBeforeSecondary = 3;
    static constexpr std::string_view controlQueueLabel = "kalvora.relay.control";
    // A hello with this payload opens the upstream audio-only channel.
    static constexpr std::string_view audioChannelHello = "audio";

    struct Options {
        std::string nodeID;    // sent as senderID; a peer using it is refused as a loop
        std::string nodeName;  // sent as senderName
        double telemetryInterval = defaultTelemetryInterval;  // raised to minimumTelemetryInterval
        // Absolute wall clock in seconds (keyframe spacing, telemetry timestamps); the system
        // clock when not given. Tests pass virtual time.
        std::function<double()> wallClock;
        // The teacher's Ed25519 public key. Given (or learnt on first use), only a teacher whose
        // messages carry its valid signature is taken as upstream, and only its validly signed,
        // fresh messages are acted on or passed down: anyone else holding the PIN cannot take
        // the relay over. Without either the engine acts as the formats say.
        std::optional<runtime::Bytes> teacherKey;
        bool trustTeacherOnFirstUse = false;
        std::vector<runtime::Bytes> moreTeacherKeys;  // further teachers obeyed
        bool requireTeacherKey = false;  // no key and no trust on first use: obey nobody
    };

    using CommandCallback = std::function<void(const protocol::CommandMessage&)>;
    // The bytes are valid only during the call.
    using MediaCallback = std::function<void(runtime::ByteView)>;
    using TopologyCallback =
        std::function<void(bool upstreamConnected, std::size_t downstreamCount)>;
    using TelemetryCallback = std::function<void(const TelemetrySnapshot&)>;
    using EventCallback = std::function<void()>;
    using LogCallback = std::function<void(const std::string&)>;

    // `timerLoop` runs the telemetry timer and must outlive the engine.
    static std::shared_ptr<RelayEngine> create(Options options, runtime::MainLoop& timerLoop);

    // The class limit: a relayAssign with more targets is refused whole.
    static constexpr std::size_t maxAssignedTargets = 50;

    // What a relayAssign target's host is to this node. Loopback targets are dialled only for a
    // teacher on this machine; link-local, multicast, broadcast and unspecified ones never: a
    // class's machines are reached at their LAN addresses, and anything else would let whoever
    // holds the PIN aim this node at its own services or at the whole segment.
    enum class TargetAddressClass { dialable, loopback, refused };
    static TargetAddressClass targetAddressClass(std::string_view host);

    // Classroom commands from the upstream that go on to every student (and to onUpstreamCommand).
    static bool isForwardedDownstream(protocol::CommandType type);
    ~RelayEngine();
    RelayEngine(const RelayEngine&) = delete;
    RelayEngine& operator=(const RelayEngine&) = delete;

    const std::string& nodeID() const { return nodeID_; }
    const std::string& nodeName() const { return nodeName_; }
    double telemetryInterval() const { return telemetryInterval_; }
    // The queue control messages and telemetry run on; the engine's connections deliver their
    // commands to it.
    const runtime::SerialQueue& controlQueue() const { return controlQueue_; }

    // Starts relay mode and the telemetry timer. Does not listen: the host application runs the
    // listener and hands accepted connections in. Starting a running engine changes nothing.
    void start();
    // Closes every connection, empties the caches and stops the timer. Counters, the relay
    // slot and the listening port survive.
    void stop();
    bool isRunning() const;
    // Raised by every start and stop.
    std::uint64_t generation() const;
    // The node's listening port, so the engine can refuse to dial itself (0 = not known).
    void setListenPort(std::uint16_t port);

    // A connection the node's listener accepted. Closed at once when the engine is stopped.
    void acceptConnection(net::AcceptedConnection connection);
    // The same for a server-mode connection the host wrapped itself (not yet started); its
    // command queue should be controlQueue().
    void acceptConnection(std::shared_ptr<net::PeerConnection> connection);

    // Dials the teacher and registers as a relay; replaces (and closes) any upstream connection.
    void connectUpstream(const std::string& host, std::uint16_t port);
    void connectUpstream(const net::PeerEndpoint& endpoint);

    // Dials a student. Refused for this node's own id, for this node's own port on a loopback
    // host and for a student already connected or being dialled.
    void connectDownstream(const std::string& host, std::uint16_t port, const std::string& peerID,
                           const std::string& name, protocol::StreamTier tier);
    void connectDownstream(const net::PeerEndpoint& endpoint, const std::string& peerID,
                           const std::optional<std::string>& name, protocol::StreamTier tier,
                           const std::optional<std::string>& host,
                           std::optional<std::uint16_t> port);
    void removeDownstream(const std::string& id);

    // A relayAssign from the teacher; ignored when its payload does not read, when stopped, or
    // when a generation is given and is no longer current.
    void handleAssignCommand(const protocol::CommandMessage& message,
                             std::optional<std::uint64_t> expectedGeneration = std::nullopt);
    // A relayDegrade from the teacher, under the same conditions.
    void handleDegradeCommand(const protocol::CommandMessage& message,
                              std::optional<std::uint64_t> expectedGeneration = std::nullopt);
    // Moves one student (by id), or every student and the default for later ones, to a tier.
    void setDownstreamTier(protocol::StreamTier tier,
                           const std::optional<std::string>& peerID = std::nullopt);

    // Untiered video (a KVHV access unit) or a KVS2 message from the host application, handled
    // as if the upstream connection had sent it.
    void ingestUpstreamVideo(runtime::ByteView kvhv);
    void ingestUpstreamAudio(runtime::SharedBytes soundCast);

    // Media tags. The key comes with this relay's own streamStart and goes with streamStop or
    // the upstream's loss. With a key, a frame from upstream is forwarded, cached and played
    // only when the tag message received before it proves it (others are counted in
    // mediaTagDrops()). Tags go on, unchanged, to the students marked as reading them (a frame
    // the relay had to repair gets a fresh tag); other students get exactly the formats.
    void setMediaKey(std::optional<protocol::MediaKey> key);
    // A tag message from a connection; only the upstream's are kept. For the connection's
    // tag callback (it must run on the same queue as its video, so the tag is in before its
    // frame).
    void handleMediaTag(const std::shared_ptr<net::PeerConnection>& peer,
                        const runtime::SharedBytes& message, std::uint64_t generation);
    std::uint64_t mediaTagDrops() const;
    static constexpr std::size_t maxHeldMediaTags = 16;

    std::vector<DownstreamInfo> downstreamSnapshot() const;  // sorted by name
    TelemetrySnapshot snapshotTelemetry() const;
    protocol::RelayTelemetryPayload buildTelemetryPayload() const;
    std::optional<std::string> currentUpstreamName() const;
    std::size_t cachedIDRCount() const;  // tiers with a cached keyframe
    protocol::StreamTier currentDefaultTier() const;
    bool isUpstreamPeer(const std::shared_ptr<net::PeerConnection>& connection) const;
    std::optional<std::int64_t> relaySlot() const;

    // Callbacks; each may be set or read at any time and is called with no engine lock held.
    // A command from upstream meant for this machine itself (after it went down to students).
    void setOnUpstreamCommand(CommandCallback callback);
    CommandCallback onUpstreamCommand() const;
    // Primary-tier video for this machine's own player (KVHV, parameter sets repaired).
    void setOnLocalFrame(MediaCallback callback);
    MediaCallback onLocalFrame() const;
    // Audio for this machine's own player (a whole KVS2 message).
    void setOnLocalSoundCast(MediaCallback callback);
    MediaCallback onLocalSoundCast() const;
    void setOnTopologyChanged(TopologyCallback callback);
    TopologyCallback onTopologyChanged() const;
    void setOnTelemetry(TelemetryCallback callback);
    TelemetryCallback onTelemetry() const;
    // A keyframe was asked of the teacher on a student's behalf.
    void setOnUpstreamKeyframeRequest(EventCallback callback);
    EventCallback onUpstreamKeyframeRequest() const;
    // Every log line, also written to the diagnostic log.
    void setOnLog(LogCallback callback);
    LogCallback onLog() const;

  private:
    using PeerPtr = std::shared_ptr<net::PeerConnection>;
    // Whether a message that claims to come from the teacher may be acted on; logs a refusal.
    // `link` is the link it came on: the teacher's signature must cover its challenge.
    bool teacherMessageAccepted(const PeerPtr& link, const protocol::CommandMessage& message,
                                std::string_view what);
    // Our hello and helloAck on a link, with our challenge for it.
    protocol::CommandMessage helloOn(const PeerPtr& link) const;
    protocol::CommandMessage helloAckOn(const PeerPtr& link) const;
    using PeerKey = const net::PeerConnection*;

    struct PendingPeerEntry {
        PeerPtr peer;
        bool isOutbound = false;
        std::optional<std::string> expectedID;
        std::optional<std::string> expectedName;
        protocol::StreamTier tier = protocol::StreamTier::primary;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
    };

    struct DownstreamPeerEntry {
        PeerPtr peer;
        std::string id;
        std::string name;
        protocol::StreamTier tier = protocol::StreamTier::primary;
        bool handshakeCompleted = false;
        // No delta may go to this student before its next keyframe: it could not decode it.
        bool needsIDR = true;
        double lastCachedIDRServedAt = 0;  // wall clock; 0 = never
        std::uint64_t congestionCount = 0;
        bool isOutbound = false;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        // It gave a challenge in its handshake: one of ours, which the teacher sends its own
        // signed copies (what the teacher signed for this relay is not passed on to it), and
        // which reads media tags.
        bool signedDirect = false;
    };

    // A keyframe message exactly as students are sent it (KVT2 or KVFR), shared by every send.
    struct CachedIDRFrame {
        runtime::SharedBytes wireData;
        std::optional<runtime::Bytes> sps;
        std::optional<runtime::Bytes> pps;
        runtime::SharedBytes tag;  // its tag message, for students that read tags; may be null
    };

    // What a newly registered student is sent after its helloAck.
    struct Welcome {
        PeerPtr peer;
        std::string name;
        std::optional<std::string> streamMode;
        bool locked = false;
        std::optional<std::string> lockPayload;
        runtime::SharedBytes cachedIDR;
        runtime::SharedBytes cachedIDRTag;  // sent just before it, when the student reads tags
        // The teacher tells this student its lock and stream itself (see signedDirect).
        bool signedDirect = false;
    };

    RelayEngine(Options options, runtime::MainLoop& timerLoop);

    double now() const;
    void log(const std::string& text) const;
    runtime::Executor controlExecutor() const;
    bool isCurrent(std::uint64_t generation) const;  // lock held
    std::size_t downstreamCountLocked() const;
    bool upstreamConnectedLocked() const;
    void clearMediaStateLocked();
    // The cached keyframe for a tier; a secondary student falls back to the primary one when
    // `allowFallback` (then `usedFallback` is set).
    const CachedIDRFrame* cachedIDRFor(protocol::StreamTier tier, bool allowFallback,
                                       bool* usedFallback) const;
    DownstreamPeerEntry makeDownstreamEntry(const PeerPtr& peer, std::string id, std::string name,
                                            const PendingPeerEntry* pending, bool signedDirect,
                                            Welcome& welcome);
    // `acknowledge`: the student greeted us (it gets our helloAck first).
    void sendWelcome(const Welcome& welcome, bool acknowledge);
    std::vector<PeerPtr> downstreamPeersLocked() const;
    // The students a message from the teacher is passed on to: a copy the teacher signed for
    // this relay goes only to those that read the formats alone.
    std::vector<PeerPtr> recipientsOfLocked(const protocol::CommandMessage& message) const;
    // Whether a teacher's hello on `link` may make it our upstream. Where the teacher's messages
    // must be signed, only one signed over this link's challenge may: an unsigned one (a console
    // that has not heard the challenge yet) is answered with it, one that fails is refused and
    // the link closed; a replayed hello never pushes the real teacher out.
    bool teacherGreetingProven(const PeerPtr& link, const protocol::CommandMessage& message,
                               std::string_view what);
    static void detachAndClose(const PeerPtr& peer);

    void emitTelemetry(std::uint64_t generation);
    TelemetrySnapshot snapshotLocked() const;
    protocol::RelayTelemetryPayload telemetryPayloadLocked(bool upstreamConnected) const;
    void notifyTopology();
    void adopt(PeerPtr connection);
    void wire(const PeerPtr& connection, std::uint64_t generation);

    // Connection callbacks.
    void handleCommand(const PeerPtr& peer, const protocol::CommandMessage& message,
                       std::uint64_t generation);
    void handleHandshake(const PeerPtr& peer, const protocol::CommandMessage& message,
                         std::uint64_t generation);
    void handleHelloAck(const PeerPtr& peer, const protocol::CommandMessage& message,
                        std::uint64_t generation);
    void rejectLoop(const PeerPtr& peer, const std::string& reason, std::uint64_t generation);
    void handleUpstreamControl(std::unique_lock<std::mutex> lock,
                               const protocol::CommandMessage& message, std::uint64_t generation);
    void handleDownstreamControl(std::unique_lock<std::mutex> lock, const PeerPtr& peer,
                                 const protocol::CommandMessage& message);
    void handleKeyframeRequest(std::unique_lock<std::mutex> lock, const PeerPtr& peer);
    void handleConnectionLost(const PeerPtr& peer, std::uint64_t generation);
    void handleTieredFrame(const PeerPtr& peer, const runtime::SharedBytes& message,
                           std::uint64_t generation);
    // `peer` is null for ingested video and audio.
    void handleUntieredFrame(const PeerPtr& peer, runtime::ByteView kvhv, std::uint64_t generation);
    void handleSoundCast(const PeerPtr& peer, const runtime::SharedBytes& message,
                         std::uint64_t generation);
    void handleCongestion(const PeerPtr& peer, std::uint64_t generation);
    bool acceptsMediaFromLocked(const PeerPtr& peer, std::uint64_t generation, bool audio) const;
    // Lock held. The tag message for an access unit from upstream: with a key, a held tag that
    // proves it (null when none does); without, a held tag of its length, unchecked (the
    // students check it). The tag is used up.
    runtime::SharedBytes takeTagLocked(runtime::ByteView accessUnit);
    static void sendFrameTo(const PeerPtr& peer, bool readsTags, const runtime::SharedBytes& tag,
                            const runtime::SharedBytes& wire, bool isKeyframe, bool isH264);

    const std::string nodeID_;
    const std::string nodeName_;
    const double telemetryInterval_;
    const std::function<double()> wallClock_;
    runtime::MainLoop& timerLoop_;
    const runtime::SerialQueue controlQueue_;
    // Has a mutex of its own, taken after stateLock_ when both are held.
    protocol::TeacherSignature::TeacherMessageGuard teacherGuard_;

    // Guards every member below, the callback slots included.
    mutable std::mutex stateLock_;
    bool isRunning_ = false;
    std::uint64_t generation_ = 0;
    std::uint16_t listenPort_ = 0;
    std::optional<std::int64_t> relaySlot_;
    runtime::TimerHandle telemetryTimer_;
    PeerPtr upstreamPeer_;
    std::optional<std::string> upstreamID_;
    std::optional<std::string> upstreamName_;
    PeerPtr upstreamAudioPeer_;
    bool isUpstreamStreaming_ = false;
    std::string upstreamStreamMode_ = "unicast";
    // The upstream's last lock, while no unlock followed: a student that joins later is locked too,
    // since the console leaves students behind a relay to the relay.
    std::optional<std::string> upstreamLockPayload_;
    bool upstreamLocked_ = false;
    double lastUpstreamKeyframeRequestAt_ = 0;  // wall clock; 0 = never
    std::map<PeerKey, PendingPeerEntry> pendingPeers_;
    std::map<PeerKey, DownstreamPeerEntry> downstreamPeers_;
    // At most one keyframe per tier: memory stays flat however long the broadcast runs.
    std::map<protocol::StreamTier, CachedIDRFrame> cachedIDRs_;
    std::map<protocol::StreamTier, runtime::Bytes> lastKnownSPS_;
    std::map<protocol::StreamTier, runtime::Bytes> lastKnownPPS_;
    protocol::StreamTier defaultDownstreamTier_ = protocol::StreamTier::primary;
    std::set<protocol::StreamTier> loggedKVT2Tiers_;
    std::optional<protocol::MediaKey> mediaKey_;
    struct HeldTag {
        protocol::MediaAuth::FrameTag tag;
        runtime::SharedBytes message;
    };
    std::vector<HeldTag> heldMediaTags_;  // oldest first
    std::uint64_t mediaTagDrops_ = 0;
    std::uint64_t videoFramesForwarded_ = 0;
    std::uint64_t audioPacketsForwarded_ = 0;
    std::uint64_t controlMessagesForwarded_ = 0;
    std::uint64_t cachedIDRsServed_ = 0;
    std::uint64_t congestedEvents_ = 0;
    CommandCallback _onUpstreamCommand;
    MediaCallback _onLocalFrame;
    MediaCallback _onLocalSoundCast;
    TopologyCallback _onTopologyChanged;
    TelemetryCallback _onTelemetry;
    EventCallback _onUpstreamKeyframeRequest;
    LogCallback _onLog;
};

}  // namespace kalvora::relay
