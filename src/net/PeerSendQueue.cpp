/*
 * Decides, without a socket or a clock, which control, audio and video messages of one peer go to
 * the wire next. Each send call returns a Plan of messages to write in order. The caller reports
 * each frame or audio completion through completed, which lowers the in-flight counters and drains
 * again. The state shared by all calls is the in-flight counts and bytes, the pending audio and
 * video deques, a single pending-keyframe slot, the commands waiting for the link and the closed
 * flag. sendAndClose clears the media and then sends a final message, queues it for
 * linkBecameReady, or closes at once.
 */
#include "net/PeerSendQueue.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kalvora::net {

using runtime::SharedBytes;

namespace {

// A null buffer counts as zero bytes, so the in-flight byte total can be updated without a null
// check.
std::size_t sizeOf(const SharedBytes& bytes) {
    return bytes ? bytes->size() : 0;
}

// Clamps instead of wrapping the unsigned counter: a completion arriving after resetSendQueues
// would otherwise turn 0 - 1 into a huge count that blocks drain for good.
void subtractNotBelowZero(std::size_t& counter, std::size_t amount) {
    counter = counter > amount ? counter - amount : 0;
}

}  // namespace

// Commands bypass drain and the in-flight counters. When the link is not ready and 64 commands
// already wait, the new one is dropped without notice.
PeerSendQueue::Plan PeerSendQueue::sendCommand(SharedBytes encoded, bool ready) {
    Plan plan;
    if (!encoded || isClosed_)
        return plan;
    if (ready) {
        plan.messages.push_back({SendKind::command, std::move(encoded)});
    } else if (pendingCommands_.size() < maxPendingCommands) {
        pendingCommands_.push_back(std::move(encoded));
    }
    return plan;
}

PeerSendQueue::Plan PeerSendQueue::sendFrame(SharedBytes wire, bool isKeyframe, bool isH264,
                                             bool ready, double nowSeconds,
                                             bool canRequestKeyframe) {
    // Media is never held for a link that is not ready: it is dropped, unlike commands.
    if (!wire || !ready || isClosed_)
        return {};
    const std::size_t size = wire->size();

    // Non-H.264 video has no keyframe gate and no byte limit; it counts waiting plus in-flight
    // frames. With one frame in flight and one waiting, 1 + 1 = 2 is not below 2, so the next
    // frame is dropped.
    if (!isH264) {
        if (pendingVideoQueue_.size() + inFlightFrames_ < maxPendingVideoFrames) {
            queueVideo(std::move(wire));
            return drain(ready);
        }
        return {};
    }

    if (isKeyframe) {
        // A keyframe makes every waiting delta useless: the decoder restarts from it.
        pendingVideoQueue_.clear();
        pendingVideoBytes_ = 0;
        // One slot only: a newer keyframe replaces an older one still waiting, as well as every
        // queued delta.
        pendingKeyframe_ = std::move(wire);
        awaitingKeyframe_ = false;
        return drain(ready);
    }

    // While the gate is closed, every delta is dropped even when there is room. Example: 400000
    // pending bytes plus a 200000-byte delta gives 600000, which exceeds 524288, so the delta is
    // dropped and the gate closes.
    if (!awaitingKeyframe_ && pendingVideoQueue_.size() < maxPendingVideoFrames &&
        pendingVideoBytes_ + size <= maxPendingVideoBytes) {
        queueVideo(std::move(wire));
        return drain(ready);
    }

    // A dropped delta breaks the reference chain: nothing decodes until the next keyframe, so
    // no further delta is worth sending and the encoder is asked for one (not too often).
    Plan plan;
    awaitingKeyframe_ = true;
    // Example: last request at 10.0 and now 11.5 gives 1.5, which is below 2.0, so there is no
    // request, though the gate still closes. Without a listener the time stays put, so a later
    // listener is asked at once.
    if (nowSeconds - lastKeyframeRequestTime_ >= keyframeRequestInterval && canRequestKeyframe) {
        lastKeyframeRequestTime_ = nowSeconds;
        plan.requestKeyframe = true;
    }
    return plan;
}

PeerSendQueue::Plan PeerSendQueue::sendMultiDisplayFrame(SharedBytes wire, bool ready) {
    if (!wire || !ready || isClosed_)
        return {};
    // A drop here neither closes the keyframe gate nor asks for a keyframe.
    if (pendingVideoQueue_.size() < maxPendingVideoFrames &&
        pendingVideoBytes_ + wire->size() <= maxPendingVideoBytes) {
        queueVideo(std::move(wire));
        return drain(ready);
    }
    return {};
}

PeerSendQueue::Plan PeerSendQueue::sendAudio(SharedBytes wire, bool ready) {
    if (!wire || !ready || isClosed_)
        return {};
    // Late audio is worth less than current audio: the oldest waiting packet makes room.
    if (pendingAudioQueue_.size() >= maxPendingAudioPackets)
        pendingAudioQueue_.pop_front();
    pendingAudioQueue_.push_back(std::move(wire));
    return drain(ready);
}

PeerSendQueue::Plan PeerSendQueue::completed(SendKind kind, std::size_t size, bool succeeded,
                                             bool ready) {
    switch (kind) {
        case SendKind::frame:
            subtractNotBelowZero(inFlightFrames_, 1);
            subtractNotBelowZero(inFlightBytes_, size);
            break;
        case SendKind::audio:
            subtractNotBelowZero(audioInFlight_, 1);
            break;
        case SendKind::command:
        case SendKind::commandFinal:
        case SendKind::closeFrame:
            // Commands never enter the counters, so their completions change nothing.
            return {};
    }
    // On failure the slot is still freed above, but nothing new is handed out.
    if (!succeeded)
        return {};
    return drain(ready);
}

// Example: 200000 bytes in flight plus a 100000-byte frame gives 300000, which exceeds 262144, so
// it waits. With nothing in flight, even a 400000-byte frame goes.
bool PeerSendQueue::videoMayGo(std::size_t size) const {
    // A single frame larger than the byte window still goes when nothing else is in flight.
    return inFlightFrames_ == 0 ||
           (inFlightFrames_ < maxInFlightFrames && inFlightBytes_ + size <= maxInFlightBytes);
}

// Counted when handed out. The matching completed(frame, size) must report the same size, or
// inFlightBytes_ drifts until it clamps at zero.
void PeerSendQueue::putFrameOnWire(Plan& plan, SharedBytes wire) {
    inFlightFrames_ += 1;
    inFlightBytes_ += sizeOf(wire);
    plan.messages.push_back({SendKind::frame, std::move(wire)});
}

void PeerSendQueue::queueVideo(SharedBytes wire) {
    // Callers have already rejected a null buffer, so wire is never null here.
    pendingVideoBytes_ += wire->size();
    pendingVideoQueue_.push_back(std::move(wire));
}

// Each loop stops at the first item that may not go rather than skipping it. A smaller later frame
// therefore never overtakes a blocked one, and order on the wire stays FIFO.
PeerSendQueue::Plan PeerSendQueue::drain(bool ready) {
    Plan plan;
    if (!ready || isClosed_)
        return plan;

    // Audio goes first, and audio saturation holds video back too: a stalled link should not
    // be filled with frames that would delay the sound further.
    while (!pendingAudioQueue_.empty()) {
        if (audioInFlight_ >= maxAudioInFlight)
            return plan;
        audioInFlight_ += 1;
        plan.messages.push_back({SendKind::audio, std::move(pendingAudioQueue_.front())});
        pendingAudioQueue_.pop_front();
    }

    if (pendingKeyframe_) {
        if (!videoMayGo(pendingKeyframe_->size()))
            return plan;
        // exchange empties the slot so the keyframe is handed out once.
        putFrameOnWire(plan, std::exchange(pendingKeyframe_, nullptr));
    }

    while (!pendingVideoQueue_.empty()) {
        const std::size_t size = pendingVideoQueue_.front()->size();
        if (!videoMayGo(size))
            return plan;
        SharedBytes frame = std::move(pendingVideoQueue_.front());
        pendingVideoQueue_.pop_front();
        // Keeps pendingVideoBytes_ equal to the sum of the queued frame sizes.
        subtractNotBelowZero(pendingVideoBytes_, size);
        putFrameOnWire(plan, std::move(frame));
    }
    return plan;
}

void PeerSendQueue::resetSendQueues() {
    // Completions that arrive later for messages already handed out are absorbed by the clamp in
    // subtractNotBelowZero.
    inFlightFrames_ = 0;
    inFlightBytes_ = 0;
    audioInFlight_ = 0;
    pendingVideoBytes_ = 0;
    pendingAudioQueue_.clear();
    pendingVideoQueue_.clear();
    awaitingKeyframe_ = false;
    pendingKeyframe_ = nullptr;
}

PeerSendQueue::ReadyPlan PeerSendQueue::linkBecameReady() {
    ReadyPlan plan;
    // Commands go in arrival order and ahead of any media. After sendAndClose, its final message
    // was pushed last and so goes last.
    for (auto& command : pendingCommands_) {
        plan.messages.push_back({SendKind::command, std::move(command)});
    }
    pendingCommands_.clear();
    // The media queues were reset by sendAndClose, so only the commands go before the close.
    if (pendingCloseDrainDelay_) {
        plan.closeAfter = pendingCloseDrainDelay_;
        pendingCloseDrainDelay_.reset();
        isClosed_ = true;
        return plan;
    }
    // Passing true is correct because the link has just become ready. drain still refuses after
    // shut.
    auto drained = drain(true);
    for (auto& message : drained.messages)
        plan.messages.push_back(std::move(message));
    return plan;
}

void PeerSendQueue::shut() {
    isClosed_ = true;
    pendingCloseDrainDelay_.reset();
    pendingCommands_.clear();
    resetSendQueues();
}

double PeerSendQueue::effectiveDrainDelay(double drainDelay) {
    // NaN and both infinities fall here. Examples: INFINITY gives 0.01, 0.0 gives 0.01, 0.5 gives
    // 0.5.
    if (!std::isfinite(drainDelay))
        return minimumDrainDelay;
    return std::max(drainDelay, minimumDrainDelay);
}

PeerSendQueue::FinalMessageDecision PeerSendQueue::sendAndClose(std::optional<SharedBytes> encoded,
                                                                double drainDelay, bool ready,
                                                                bool closedState) {
    using Action = FinalMessageDecision::Action;
    FinalMessageDecision decision;
    decision.drainDelay = effectiveDrainDelay(drainDelay);
    // Example: a delay of 0.05 gives 4 × 0.05 = 0.2, so 0.4 is used. A delay of 0.5 gives 2.0.
    decision.closeCheckAfter =
        std::max(closeCheckFactor * decision.drainDelay, minimumCloseCheckDelay);

    // The delays are filled in before any action is chosen, so every decision, even ignore,
    // carries valid values.
    if (isClosed_ || closedState) {
        decision.action = Action::ignore;
        return decision;
    }
    // The last word must not wait behind media nobody will watch.
    resetSendQueues();
    if (!encoded || !*encoded) {
        decision.action = Action::closeNow;
        return decision;
    }
    if (ready) {
        // Closing before the message leaves makes every later send call return nothing. The final
        // message travels in the decision, not in a Plan.
        isClosed_ = true;
        decision.action = Action::sendFinal;
        decision.message = std::move(*encoded);
        return decision;
    }
    if (pendingCommands_.size() < maxPendingCommands) {
        isClosed_ = true;
        pendingCommands_.push_back(std::move(*encoded));
        // Kept so linkBecameReady can hand it back as closeAfter.
        pendingCloseDrainDelay_ = decision.drainDelay;
        decision.action = Action::waitForLink;
        return decision;
    }
    // With 64 commands already waiting, the final message cannot be kept, so the connection closes
    // without it.
    decision.action = Action::closeNow;
    return decision;
}

}  // namespace kalvora::net
