// The send side of a peer connection, without a socket: the link's readiness and the wall clock
// are handed in, so every window, gate and throttle is checked exactly and without waiting.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "net/PeerSendQueue.hpp"

using kalvora::net::OutgoingMessage;
using kalvora::net::PeerSendQueue;
using kalvora::net::SendKind;
using kalvora::runtime::Bytes;
using kalvora::runtime::SharedBytes;

namespace {

constexpr bool ready = true;
constexpr double start = 1'700'000'000.0;  // a wall-clock time, far from the initial 0

// A wire message of `size` bytes whose first byte tells test messages apart.
SharedBytes message(std::size_t size, std::uint8_t tag = 0) {
    Bytes bytes(size, 0);
    if (size > 0)
        bytes[0] = tag;
    return std::make_shared<const Bytes>(std::move(bytes));
}

std::vector<std::uint8_t> tags(const std::vector<OutgoingMessage>& messages) {
    std::vector<std::uint8_t> out;
    for (const auto& m : messages)
        out.push_back(m.data->empty() ? 0 : (*m.data)[0]);
    return out;
}

struct Video {
    PeerSendQueue queue;
    int keyframeRequests = 0;

    PeerSendQueue::Plan delta(std::size_t size, std::uint8_t tag, double now = start,
                              bool listener = true) {
        return count(queue.sendFrame(message(size, tag), false, true, ready, now, listener));
    }
    PeerSendQueue::Plan keyframe(std::size_t size, std::uint8_t tag, double now = start) {
        return count(queue.sendFrame(message(size, tag), true, true, ready, now, true));
    }
    PeerSendQueue::Plan finish(std::size_t size) {
        return count(queue.completed(SendKind::frame, size, true, ready));
    }
    PeerSendQueue::Plan count(PeerSendQueue::Plan plan) {
        if (plan.requestKeyframe)
            ++keyframeRequests;
        return plan;
    }
};

}  // namespace

TEST(PeerConnectionFlowControl, DeltaIsDroppedAndKeyframeRequestedWhenTwoFramesWait) {
    Video v;
    EXPECT_EQ(tags(v.delta(1000, 1).messages), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(tags(v.delta(1000, 2).messages), (std::vector<std::uint8_t>{2}));
    // Two in flight: the next two wait.
    EXPECT_TRUE(v.delta(1000, 3).messages.empty());
    EXPECT_TRUE(v.delta(1000, 4).messages.empty());
    ASSERT_EQ(v.queue.pendingVideoFrames(), 2U);

    // The first discard asks at once (the last request time starts at 0).
    v.delta(1000, 5, start);
    EXPECT_TRUE(v.queue.awaitingKeyframe());
    EXPECT_EQ(v.keyframeRequests, 1);
    EXPECT_EQ(v.queue.lastKeyframeRequestTime(), start);

    // While awaiting, every delta is discarded; within 2 s nothing more is asked.
    v.delta(10, 6, start + 1.99);
    EXPECT_EQ(v.keyframeRequests, 1);
    // A completion still lets the deltas queued before the gate go out.
    EXPECT_EQ(tags(v.finish(1000).messages), (std::vector<std::uint8_t>{3}));
    v.delta(10, 7, start + 1.999);
    EXPECT_EQ(v.keyframeRequests, 1);
    EXPECT_EQ(v.queue.pendingVideoFrames(), 1U);

    // 2 s after the last request a new discard asks again.
    v.delta(10, 8, start + 2.0);
    EXPECT_EQ(v.keyframeRequests, 2);

    // The keyframe discards what waits, clears the gate and goes first once there is room.
    EXPECT_TRUE(v.keyframe(2000, 9, start + 2.1).messages.empty());
    EXPECT_FALSE(v.queue.awaitingKeyframe());
    EXPECT_EQ(v.queue.pendingVideoFrames(), 0U);
    EXPECT_EQ(v.queue.pendingVideoBytes(), 0U);
    EXPECT_TRUE(v.delta(100, 10, start + 2.2).messages.empty());
    EXPECT_EQ(tags(v.finish(1000).messages), (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(tags(v.finish(1000).messages), (std::vector<std::uint8_t>{10}));
}

TEST(PeerConnectionFlowControl, KeyframeRequestTimeStaysWhenNobodyListens) {
    Video v;
    for (std::uint8_t i = 1; i <= 4; ++i)
        v.delta(100, i);
    v.delta(100, 5, start, /*listener=*/false);
    EXPECT_TRUE(v.queue.awaitingKeyframe());
    EXPECT_EQ(v.keyframeRequests, 0);
    EXPECT_EQ(v.queue.lastKeyframeRequestTime(), 0.0);
    // A listener set later is served at once: the throttle never started.
    v.delta(100, 6, start + 0.1);
    EXPECT_EQ(v.keyframeRequests, 1);
}

TEST(PeerConnectionFlowControl, OversizedKeyframeGoesAloneWhenNothingIsInFlight) {
    Video v;
    const std::size_t big = 300 * 1024;
    EXPECT_EQ(tags(v.keyframe(big, 1).messages), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(v.queue.inFlightBytes(), big);
    // Above the 256 KiB window: the next frame waits for the first to complete.
    EXPECT_TRUE(v.delta(100, 2).messages.empty());
    EXPECT_EQ(tags(v.finish(big).messages), (std::vector<std::uint8_t>{2}));
    EXPECT_EQ(v.queue.inFlightFrames(), 1U);
    EXPECT_EQ(v.queue.inFlightBytes(), 100U);
}

TEST(PeerConnectionFlowControl, WaitingVideoBytesAreCappedInclusively) {
    struct Case {
        std::size_t secondDelta;
        bool accepted;
    };
    const std::size_t first = 200'000;
    const Case cases[] = {
        {PeerSendQueue::maxPendingVideoBytes - first, true},
        {PeerSendQueue::maxPendingVideoBytes - first + 1, false},
    };
    for (const auto& c : cases) {
        Video v;
        // Fill the in-flight window so that deltas wait.
        v.delta(10, 1);
        v.delta(10, 2);
        v.delta(first, 3);
        v.delta(c.secondDelta, 4);
        EXPECT_EQ(v.queue.pendingVideoFrames(), c.accepted ? 2U : 1U) << c.secondDelta;
        EXPECT_EQ(v.queue.awaitingKeyframe(), !c.accepted) << c.secondDelta;
        EXPECT_EQ(v.keyframeRequests, c.accepted ? 0 : 1) << c.secondDelta;
    }
}

TEST(PeerConnectionFlowControl, InFlightWindowCountsFramesAndBytes) {
    Video v;
    // 262145 bytes would be in flight: the second frame waits although only one is in flight.
    v.delta(200'000, 1);
    EXPECT_TRUE(v.delta(62'145, 2).messages.empty());
    EXPECT_EQ(tags(v.finish(200'000).messages), (std::vector<std::uint8_t>{2}));
    // Exactly 262144 bytes in flight is allowed.
    EXPECT_EQ(tags(v.delta(199'999, 3).messages), (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(v.queue.inFlightBytes(), 262'144U);
    // Two frames in flight is the limit, however small the next one.
    EXPECT_TRUE(v.delta(1, 4).messages.empty());
}

TEST(PeerConnectionFlowControl, FramesThatAreNotH264CountWaitingAndInFlightTogether) {
    PeerSendQueue q;
    EXPECT_EQ(q.sendFrame(message(10, 1), true, false, ready, start, true).messages.size(), 1U);
    EXPECT_EQ(q.sendFrame(message(10, 2), true, false, ready, start, true).messages.size(), 1U);
    const auto dropped = q.sendFrame(message(10, 3), true, false, ready, start, true);
    EXPECT_TRUE(dropped.messages.empty());
    EXPECT_FALSE(dropped.requestKeyframe);
    EXPECT_FALSE(q.awaitingKeyframe());
    EXPECT_EQ(q.pendingVideoFrames(), 0U);
}

TEST(PeerConnectionFlowControl, MultiDisplayFramesUseWaitingLimitsWithoutGating) {
    PeerSendQueue q;
    for (std::uint8_t i = 1; i <= 4; ++i)
        q.sendMultiDisplayFrame(message(100, i), ready);
    EXPECT_EQ(q.inFlightFrames(), 2U);
    EXPECT_EQ(q.pendingVideoFrames(), 2U);
    EXPECT_TRUE(q.sendMultiDisplayFrame(message(100, 5), ready).messages.empty());
    EXPECT_EQ(q.pendingVideoFrames(), 2U);
    EXPECT_FALSE(q.awaitingKeyframe());
}

TEST(PeerConnectionFlowControl, AudioDropsOldestAndSaturationHoldsVideoBack) {
    PeerSendQueue q;
    for (int i = 0; i < 48; ++i)
        q.sendAudio(message(10, 1), ready);
    EXPECT_EQ(q.audioInFlight(), 48U);
    // 64 wait; the 65th evicts the oldest.
    for (int i = 0; i < 64; ++i)
        q.sendAudio(message(10, static_cast<std::uint8_t>(i)), ready);
    EXPECT_TRUE(q.sendAudio(message(10, 200), ready).messages.empty());
    EXPECT_EQ(q.pendingAudioPackets(), 64U);
    // Video waits behind saturated audio too.
    EXPECT_TRUE(q.sendFrame(message(10, 99), true, true, ready, start, true).messages.empty());
    EXPECT_TRUE(q.hasPendingKeyframe());

    // One completion: one audio message goes, the oldest still waiting (1, since 0 was evicted),
    // and video stays behind the audio that waits.
    const auto plan = q.completed(SendKind::audio, 10, true, ready);
    ASSERT_EQ(plan.messages.size(), 1U);
    EXPECT_EQ(plan.messages[0].kind, SendKind::audio);
    EXPECT_EQ((*plan.messages[0].data)[0], 1);
    EXPECT_TRUE(q.hasPendingKeyframe());
}

TEST(PeerConnectionFlowControl, FailedCompletionCountsDownWithoutDraining) {
    PeerSendQueue q;
    q.sendFrame(message(100, 1), true, true, ready, start, true);
    q.sendFrame(message(100, 2), false, true, ready, start, true);
    q.sendFrame(message(100, 3), false, true, ready, start, true);
    EXPECT_TRUE(q.completed(SendKind::frame, 100, false, ready).messages.empty());
    EXPECT_EQ(q.inFlightFrames(), 1U);
    EXPECT_EQ(q.pendingVideoFrames(), 1U);
    // Counters never go below zero, whatever completions arrive after a reset.
    q.resetSendQueues();
    q.completed(SendKind::frame, 100, false, ready);
    q.completed(SendKind::audio, 10, false, ready);
    EXPECT_EQ(q.inFlightFrames(), 0U);
    EXPECT_EQ(q.inFlightBytes(), 0U);
    EXPECT_EQ(q.audioInFlight(), 0U);
}

TEST(PeerConnectionFlowControl, NothingIsSentWhileNotReadyOrAfterShut) {
    for (const bool shut : {false, true}) {
        PeerSendQueue q;
        if (shut)
            q.shut();
        const bool linkReady = shut;  // shut wins even over a ready link
        EXPECT_TRUE(q.sendFrame(message(10), true, true, linkReady, start, true).messages.empty());
        EXPECT_TRUE(q.sendMultiDisplayFrame(message(10), linkReady).messages.empty());
        EXPECT_TRUE(q.sendAudio(message(10), linkReady).messages.empty());
        EXPECT_FALSE(q.hasPendingKeyframe());
        EXPECT_EQ(q.pendingAudioPackets(), 0U);
    }
}

TEST(PeerConnectionFlowControl, CommandsWaitForTheLinkInOrderUpToSixtyFour) {
    PeerSendQueue q;
    for (int i = 0; i < 65; ++i) {
        EXPECT_TRUE(
            q.sendCommand(message(5, static_cast<std::uint8_t>(i)), false).messages.empty());
    }
    EXPECT_EQ(q.pendingCommands(), 64U);
    // Media queued before ready is dropped, so only the commands go when the link comes up.
    const auto plan = q.linkBecameReady();
    ASSERT_EQ(plan.messages.size(), 64U);
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(plan.messages[i].kind, SendKind::command);
        EXPECT_EQ((*plan.messages[i].data)[0], i);
    }
    EXPECT_FALSE(plan.closeAfter);
    EXPECT_EQ(q.sendCommand(message(5, 70), true).messages.size(), 1U);
    q.shut();
    EXPECT_TRUE(q.sendCommand(message(5, 71), true).messages.empty());
    EXPECT_EQ(q.pendingCommands(), 0U);
}

TEST(PeerConnectionFlowControl, SendAndCloseDecisions) {
    using Action = PeerSendQueue::FinalMessageDecision::Action;
    struct Case {
        std::string name;
        bool encodes;
        bool ready;
        bool closedState;
        int waitingCommands;
        double delay;
        Action action;
        double drainDelay;
        double closeCheckAfter;
    };
    const Case cases[] = {
        {"ready link", true, true, false, 0, 0.05, Action::sendFinal, 0.05, 0.4},
        {"delay floor", true, true, false, 0, 0.001, Action::sendFinal, 0.01, 0.4},
        {"not a number", true, true, false, 0, std::nan(""), Action::sendFinal, 0.01, 0.4},
        {"link not ready", true, false, false, 0, 0.05, Action::waitForLink, 0.05, 0.4},
        {"longer delay", true, false, false, 0, 0.2, Action::waitForLink, 0.2, 0.8},
        {"63 waiting", true, false, false, 63, 0.05, Action::waitForLink, 0.05, 0.4},
        {"64 waiting", true, false, false, 64, 0.05, Action::closeNow, 0.05, 0.4},
        {"not encodable", false, true, false, 0, 0.05, Action::closeNow, 0.05, 0.4},
        {"already closed", true, true, true, 0, 0.05, Action::ignore, 0.05, 0.4},
    };
    for (const auto& c : cases) {
        PeerSendQueue q;
        for (int i = 0; i < c.waitingCommands; ++i)
            q.sendCommand(message(3), false);
        if (c.ready)
            q.sendAudio(message(10), true);
        std::optional<SharedBytes> final;
        if (c.encodes)
            final = message(7, 42);
        const auto decision = q.sendAndClose(final, c.delay, c.ready, c.closedState);
        EXPECT_EQ(decision.action, c.action) << c.name;
        EXPECT_DOUBLE_EQ(decision.drainDelay, c.drainDelay) << c.name;
        EXPECT_DOUBLE_EQ(decision.closeCheckAfter, c.closeCheckAfter) << c.name;
        const bool shutsSendSide = c.action == Action::sendFinal || c.action == Action::waitForLink;
        EXPECT_EQ(q.isClosed(), shutsSendSide) << c.name;
        if (c.action != Action::ignore) {
            EXPECT_EQ(q.audioInFlight(), 0U) << c.name;
        }
        if (c.action == Action::sendFinal) {
            EXPECT_EQ(decision.message, *final) << c.name;
        }
    }
}

TEST(PeerConnectionFlowControl, FinalMessageWaitingForTheLinkGoesLastThenCloses) {
    PeerSendQueue q;
    q.sendCommand(message(3, 1), false);
    q.sendAndClose(message(3, 2), 0.2, false, false);
    // Nothing more is accepted once the final message is queued.
    q.sendCommand(message(3, 3), false);
    const auto plan = q.linkBecameReady();
    EXPECT_EQ(tags(plan.messages), (std::vector<std::uint8_t>{1, 2}));
    ASSERT_TRUE(plan.closeAfter);
    EXPECT_DOUBLE_EQ(*plan.closeAfter, 0.2);
    EXPECT_TRUE(q.isClosed());
    EXPECT_FALSE(q.pendingCloseDrainDelay());
}

TEST(PeerConnectionFlowControl, QueuedFrameIsTheCallersBufferNotACopy) {
    PeerSendQueue first;
    PeerSendQueue second;
    const SharedBytes frame = message(1000, 7);
    const auto a = first.sendFrame(frame, true, true, ready, start, true);
    const auto b = second.sendFrame(frame, true, true, ready, start, true);
    ASSERT_EQ(a.messages.size(), 1U);
    ASSERT_EQ(b.messages.size(), 1U);
    EXPECT_EQ(a.messages[0].data.get(), frame.get());
    EXPECT_EQ(b.messages[0].data.get(), frame.get());
}
