#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "runtime/Bytes.hpp"

namespace kalvora::net {

// What a message on the wire is, so that its completion is accounted for correctly. The peer
// never sees it.
enum class SendKind {
    command,       // a control message
    commandFinal,  // the last control message of sendAndClose
    closeFrame,    // the WebSocket close frame that follows it
    frame,         // video
    audio,
};

struct OutgoingMessage {
    SendKind kind = SendKind::command;
    // Shared, never copied: a frame wrapped once is queued on every connection as this buffer.
    runtime::SharedBytes data;
};

// The send side of one peer connection without its socket: control messages waiting for the link,
// video flow control with keyframe gating and throttled keyframe requests, the audio queue, and
// the choice of what goes to the wire next. The connection runs it on its I/O queue and tells it
// whether the link is ready and what time it is, so every rule here is tested without a network
// or a clock. Not thread-safe: one owner, one queue.
class PeerSendQueue {
  public:
    // Small windows keep video latency bounded; overload is met by dropping, never by blocking
    // the encoder or the broadcast router that feed many connections at once.
    static constexpr std::size_t maxInFlightFrames = 2;
    static constexpr std::size_t maxInFlightBytes = 262144;
    static constexpr std::size_t maxAudioInFlight = 48;
    static constexpr std::size_t maxPendingAudioPackets = 64;
    static constexpr std::size_t maxPendingVideoFrames = 2;
    static constexpr std::size_t maxPendingVideoBytes = 524288;
    static constexpr std::size_t maxPendingCommands = 64;

    // One keyframe request per connection per this many wall-clock seconds.
    static constexpr double keyframeRequestInterval = 2.0;
    // sendAndClose: the drain delay never goes below this; a link that does not become ready
    // is closed after closeCheckFactor × delay, but not sooner than minimumCloseCheckDelay.
    static constexpr double minimumDrainDelay = 0.01;
    static constexpr double closeCheckFactor = 4.0;
    static constexpr double minimumCloseCheckDelay = 0.4;

    // Messages to hand to the wire, in this order, and whether the encoder side must be asked
    // for a keyframe.
    struct Plan {
        std::vector<OutgoingMessage> messages;
        bool requestKeyframe = false;
    };

    // A control message: sent now when ready, else kept (at most 64 wait), dropped after close.
    Plan sendCommand(runtime::SharedBytes encoded, bool ready);

    // One complete video wire message under flow control. `canRequestKeyframe` says whether
    // anyone listens for keyframe requests; without a listener the request time does not move.
    Plan sendFrame(runtime::SharedBytes wire, bool isKeyframe, bool isH264, bool ready,
                   double nowSeconds, bool canRequestKeyframe);

    // Per-display video: the waiting limits apply, keyframe gating does not.
    Plan sendMultiDisplayFrame(runtime::SharedBytes wire, bool ready);

    // One complete audio message; beyond 64 waiting the oldest is dropped.
    Plan sendAudio(runtime::SharedBytes wire, bool ready);

    // A frame or audio message handed out earlier has left (or failed to leave). Counters drop
    // by it, never below 0; a success drains the queues again, an error does not.
    Plan completed(SendKind kind, std::size_t size, bool succeeded, bool ready);

    // What may go to the wire now: audio first, then the pending keyframe, then queued video.
    Plan drain(bool ready);

    // Forgets queued and in-flight media and the keyframe gate. Commands waiting for the link,
    // the last keyframe request time and the closed flag stay.
    void resetSendQueues();

    // The link became ready: every waiting command goes out in order. When a sendAndClose was
    // waiting for the link, the send side shuts and the connection closes `closeAfter` seconds
    // later; otherwise the media queues are drained.
    struct ReadyPlan {
        std::vector<OutgoingMessage> messages;
        std::optional<double> closeAfter;
    };
    ReadyPlan linkBecameReady();

    // close(), or the link failed or was cancelled: nothing more is sent.
    void shut();

    // sendAndClose. `encoded` is empty when the message could not be encoded; `closedState`
    // says whether the connection is already closed or lost.
    struct FinalMessageDecision {
        enum class Action {
            ignore,       // already closed: nothing happens
            closeNow,     // close() at once
            sendFinal,    // send `message`, then a close frame, then close() after drainDelay
            waitForLink,  // queued; close() after `closeCheckAfter` if the link never came up
        };
        Action action = Action::ignore;
        runtime::SharedBytes message;
        double drainDelay = minimumDrainDelay;
        double closeCheckAfter = minimumCloseCheckDelay;
    };
    FinalMessageDecision sendAndClose(std::optional<runtime::SharedBytes> encoded,
                                      double drainDelay, bool ready, bool closedState);

    // The larger of the asked delay and 0.01 s; a delay that is not a finite number counts as
    // 0.01 s, since it could never elapse.
    static double effectiveDrainDelay(double drainDelay);

    // Observers for tests and diagnostics.
    bool isClosed() const { return isClosed_; }
    bool awaitingKeyframe() const { return awaitingKeyframe_; }
    bool hasPendingKeyframe() const { return pendingKeyframe_ != nullptr; }
    std::size_t inFlightFrames() const { return inFlightFrames_; }
    std::size_t inFlightBytes() const { return inFlightBytes_; }
    std::size_t audioInFlight() const { return audioInFlight_; }
    std::size_t pendingVideoFrames() const { return pendingVideoQueue_.size(); }
    std::size_t pendingVideoBytes() const { return pendingVideoBytes_; }
    std::size_t pendingAudioPackets() const { return pendingAudioQueue_.size(); }
    std::size_t pendingCommands() const { return pendingCommands_.size(); }
    std::optional<double> pendingCloseDrainDelay() const { return pendingCloseDrainDelay_; }
    double lastKeyframeRequestTime() const { return lastKeyframeRequestTime_; }

  private:
    bool videoMayGo(std::size_t size) const;
    void putFrameOnWire(Plan& plan, runtime::SharedBytes wire);
    void queueVideo(runtime::SharedBytes wire);

    std::size_t inFlightFrames_ = 0;
    std::size_t inFlightBytes_ = 0;
    std::size_t audioInFlight_ = 0;
    std::deque<runtime::SharedBytes> pendingAudioQueue_;
    std::deque<runtime::SharedBytes> pendingVideoQueue_;
    std::size_t pendingVideoBytes_ = 0;
    // Starts at 0, so the first discarded delta asks for a keyframe at once.
    double lastKeyframeRequestTime_ = 0;
    bool awaitingKeyframe_ = false;
    // The newest keyframe; it goes ahead of every queued frame.
    runtime::SharedBytes pendingKeyframe_;
    std::vector<runtime::SharedBytes> pendingCommands_;
    bool isClosed_ = false;
    std::optional<double> pendingCloseDrainDelay_;
};

}  // namespace kalvora::net
