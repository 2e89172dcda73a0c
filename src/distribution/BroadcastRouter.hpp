#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "distribution/MulticastTransport.hpp"
#include "net/PeerConnection.hpp"
#include "protocol/MediaAuth.hpp"
#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/Executor.hpp"

namespace kalvora::distribution {

// The teacher console's fan-out point between the capture pipeline and the receivers. During a
// broadcast every encoded frame leaves by one of three paths: unicast KVT2 to each student, one
// multicast stream, or the relay tree (KVT2 of a tier to each relay, KVFR to students no relay
// serves). The controller installs the targets as one snapshot whenever the audience or the
// topology changes; the two frame handlers read it for every frame. Frames and bytes that leave
// are reported in batches, at most twice a second, for the stress test.
//
// Thread safety: the frame handlers run on the capture pipeline's threads, the snapshot install
// on the main thread. One lock makes each install atomic and lets each frame see one snapshot
// and take a unique sequence number; it is released before anything is sent.
class BroadcastRouter {
  public:
    using Connection = std::shared_ptr<net::PeerConnection>;
    // Frames and bytes that left since the previous report.
    using StressReport = std::function<void(int frames, std::int64_t bytes)>;
    // Wall-clock seconds.
    using WallClock = std::function<double()>;

    static constexpr double stressBatchSeconds = 0.5;

    // What the controller decides: the mode and the receivers of each path.
    struct Snapshot {
        bool isActive = false;
        bool useMulticast = false;
        bool useRelayKVT2 = false;
        // Unicast students; the active relays in relay mode.
        std::vector<Connection> targets;
        std::vector<Connection> primaryTargets;    // relays that get the primary tier
        std::vector<Connection> secondaryTargets;  // relays switched to the secondary tier
        std::vector<Connection> directTargets;     // students no active relay serves
        // Multicast mode: students the group does not reach, sent each frame by unicast too.
        std::vector<Connection> fallbackTargets;
        // Targets (of any list) whose machine reads media tags: while a media key is set, each
        // frame sent to one of them is preceded by its tag message. Every other target gets
        // exactly the bytes the formats give.
        std::set<Connection> tagReaders;
    };

    // `stressReport` runs on `mainThread`. `clock` is the wall clock (tests hand in their own).
    BroadcastRouter(StressReport stressReport, runtime::Executor mainThread, WallClock clock = {},
                    runtime::SettingsStore* settings = nullptr);
    ~BroadcastRouter();
    BroadcastRouter(const BroadcastRouter&) = delete;
    BroadcastRouter& operator=(const BroadcastRouter&) = delete;

    // Replaces every snapshot field at once; sequence numbers and stress counters run on.
    void installSnapshot(Snapshot snapshot);
    // Back to idle: not active, no relay mode, no targets, sequence numbers and stress counters
    // at 0 (the multicast switch and the last report time stay); then stops the multicast sender.
    void clear();

    // The capture pipeline's onFrame: one KVHV message of the primary stream.
    void handlePrimaryFrame(runtime::ByteView frame);
    // The capture pipeline's onSimulcastFrame: one KVHV message of either tier.
    void handleTierFrame(protocol::StreamTier tier, runtime::ByteView frame);

    // Counts one frame for the stress test and reports the batch when half a second has passed.
    void recordStressSample(std::size_t bytes);

    // The broadcast's media key, or none: frames to tag readers and multicast messages are tagged
    // while one is set. Kept by clear() (the controller forgets it when the broadcast stops).
    void setMediaKey(std::optional<protocol::MediaKey> key);

    // The multicast sender of the video stream; the controller starts it when a multicast
    // broadcast starts.
    MulticastTransport& multicastVideo() { return *multicastVideo_; }

    bool isActive() const;

  private:
    struct Kind {
        bool isKeyframe = true;
        bool isH264 = false;
    };
    static Kind classify(runtime::ByteView frame);
    // `tag` (the frame's tag message, or null) goes ahead of the frame to the tag readers.
    static void sendTo(const std::vector<Connection>& connections, const runtime::SharedBytes& wire,
                       Kind kind, const runtime::SharedBytes& tag,
                       const std::set<Connection>& tagReaders);
    // The tag message of one access unit when a key is set and one of `connections` reads tags.
    static runtime::SharedBytes tagFor(const std::optional<protocol::MediaKey>& key,
                                       runtime::ByteView accessUnit,
                                       const std::vector<const std::vector<Connection>*>& lists,
                                       const std::set<Connection>& tagReaders);

    const StressReport stressReport_;
    const runtime::Executor mainThread_;
    const WallClock clock_;
    // Not guarded by lock_: the transport is safe to use from any thread.
    const std::shared_ptr<MulticastTransport> multicastVideo_;

    mutable std::mutex lock_;  // guards everything below
    Snapshot snapshot_;
    std::optional<protocol::MediaKey> mediaKey_;
    std::uint32_t primarySeq_ = 0;
    std::uint32_t secondarySeq_ = 0;
    int batchFrames_ = 0;
    std::int64_t batchBytes_ = 0;
    double lastBatchFlushTime_ = 0;
};

}  // namespace kalvora::distribution
