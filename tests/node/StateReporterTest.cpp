// What a machine says of itself, and when it asks for unicast: every rule in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "node/StateReporter.hpp"

namespace kalvora::node {
namespace {

using protocol::StudentState;
using Via = StudentState::Via;
using Why = StudentState::Why;

// The three fields are, as the calls below use them, the lock, whether it was restored at start,
// and whether a viewer runs. Both constants have the viewer running.
const ClassroomActions::OwnState unlocked{false, false, true};
const ClassroomActions::OwnState locked{true, false, true};

// Only the counters that the reporter's reasons read are set here. The rest of the Second keeps
// its defaults, so a case can set a single counter, such as tag drops, and leave the others at
// zero.
StreamReceiver::Second second(int frames, int errors = 0, int awaiting = 0, int tagDrops = 0) {
    StreamReceiver::Second s;
    s.frames = frames;
    s.errors = errors;
    s.awaitingKeyframe = awaiting;
    s.tagDrops = tagDrops;
    return s;
}

TEST(StateReporter, AMulticastBroadcastSilentForThreeSecondsAsksForUnicastOnce) {
    StateReporter r;
    r.streamStarted(Via::multicast, std::nullopt, 100.0);
    EXPECT_FALSE(r.fallbackDue(102.9, true));
    EXPECT_FALSE(r.fallbackDue(103.5, false)) << "the teacher's link is down: nothing to ask";
    // fallbackDue itself records nothing. The same reporter still answers true at 103.0, after the
    // false at 103.5, because only fellBack() ends the asking.
    EXPECT_TRUE(r.fallbackDue(103.0, true));

    // Datagrams arriving keep it on multicast; three silent seconds after the last one ask.
    r.multicastCounts(10, 0, 0, 102.0);
    EXPECT_FALSE(r.fallbackDue(104.9, true));
    r.multicastCounts(10, 0, 0, 104.9);  // no new datagram
    EXPECT_TRUE(r.fallbackDue(105.0, true));
    // Once it has fallen back, the reporter never asks again, even 95 s later, and reports its via
    // as fallback.
    r.fellBack();
    EXPECT_TRUE(r.fallenBack());
    EXPECT_FALSE(r.fallbackDue(200.0, true));
    EXPECT_EQ(r.state(unlocked, 105.0).via, Via::fallback);

    // Unicast and relay broadcasts never ask; a stopped one neither.
    for (Via via : {Via::unicast, Via::relay}) {
        StateReporter other;
        other.streamStarted(via, std::nullopt, 0.0);
        // Sixty seconds without a datagram still asks nothing, because only a multicast start arms
        // the three-second rule.
        EXPECT_FALSE(other.fallbackDue(60.0, true));
    }
    r.streamStopped();
    EXPECT_FALSE(r.fallbackDue(300.0, true));
}

// Each case gets a fresh reporter started at 10.0. Its state is read at 11.0, one second later,
// with only the via, the datagrams, the viewer, the relay link and that second's counters varied.
TEST(StateReporter, EachSecondOfReceivingGivesItsReason) {
    struct Case {
        const char* what;
        Via via;
        StreamReceiver::Second second;
        bool datagrams;
        bool viewer;
        bool relayUp;
        Why why;
        int fps;
    };
    const Case cases[] = {
        {"pictures shown", Via::unicast, second(30), false, true, true, Why::none, 30},
        {"no desktop to show them", Via::unicast, second(30), false, false, true,
         Why::viewerNotRunning, 0},
        {"frames without the broadcast's tag", Via::unicast, second(0, 0, 0, 5), false, true, true,
         Why::wrongMediaKey, 0},
        {"frames that do not decode", Via::unicast, second(0, 4), false, true, true,
         Why::decoderError, 0},
        {"deltas before the first keyframe", Via::unicast, second(0, 0, 12), false, true, true,
         Why::waitingKeyframe, 0},
        {"nothing by unicast", Via::unicast, second(0), false, true, true, Why::nothingArriving, 0},
        {"no datagram of the group", Via::multicast, second(0), false, true, true,
         Why::multicastSilent, 0},
        {"datagrams but no whole frame", Via::multicast, second(0), true, true, true,
         Why::nothingArriving, 0},
        {"nothing after the fall-back", Via::fallback, second(0), false, true, true,
         Why::nothingArriving, 0},
        {"the relay gone", Via::relay, second(0), false, true, false, Why::relayLost, 0},
    };
    for (const auto& c : cases) {
        StateReporter r;
        // A fallback broadcast is reached as in the running program: it is started as multicast
        // and then fellBack() is called.
        r.streamStarted(c.via == Via::fallback ? Via::multicast : c.via, std::nullopt, 10.0);
        if (c.via == Via::fallback)
            r.fellBack();
        // A datagram count above zero means the group is heard. Without a whole frame, the reason
        // turns from multicastSilent into nothingArriving.
        if (c.datagrams)
            r.multicastCounts(40, 2, 1, 11.0);
        // The link is set in every case. Only the relay case passes false, and that is what yields
        // relayLost.
        r.relayLinkUp(c.relayUp);
        r.second(c.second, 11.0);
        const auto s = r.state({false, false, c.viewer}, 11.0);
        EXPECT_TRUE(s.streaming) << c.what;
        EXPECT_EQ(s.why, c.why) << c.what;
        // Pictures are reported only when they can be shown. The no-viewer case decoded 30 frames
        // and still reports 0.
        EXPECT_EQ(s.picturesLastSecond, c.fps) << c.what;
    }
    // Pictures from long ago are not "shown in the last second".
    StateReporter r;
    r.streamStarted(Via::unicast, std::nullopt, 0.0);
    r.second(second(30), 1.0);
    // The picture second was taken at 1.0, so at 1.2 its age is 200 ms. At 9.0 it is eight seconds
    // old, and the count drops to zero.
    EXPECT_EQ(r.state(unlocked, 1.2).lastPictureAgeMs, 200);
    EXPECT_EQ(r.state(unlocked, 9.0).picturesLastSecond, 0);
    // Without a broadcast nothing about one is said.
    r.streamStopped();
    // A stopped broadcast reads exactly as a default StudentState, because the unlocked own-state
    // adds nothing either.
    EXPECT_EQ(r.state(unlocked, 10.0), StudentState{});
}

TEST(StateReporter, TheLockIsTheMachinesOwnAndARefusalLastsUntilTheNextLockCarriedOut) {
    StateReporter r;
    r.lockObeyed(true, "console-A");
    EXPECT_EQ(r.state(locked, 0).lockedBy, "console-A");
    // Lifted at the desk (administrator password): the machine says unlocked, whoever locked it.
    const auto lifted = r.state(unlocked, 0);
    EXPECT_EQ(lifted.lock, StudentState::Lock::unlocked);
    EXPECT_FALSE(lifted.lockedBy);
    // Put back at start: restored, and by nobody it can name.
    StateReporter restarted;
    // This reporter never obeyed a lock, so a restored lock carries no lockedBy.
    const auto restored = restarted.state({true, true, true}, 0);
    EXPECT_EQ(restored.lock, StudentState::Lock::locked);
    EXPECT_TRUE(restored.lockRestored);
    EXPECT_FALSE(restored.lockedBy);

    r.refused(protocol::CommandType::unlock, StudentState::Refusal::untrustedTeacher, "console-C");
    auto refused = r.state(locked, 0);
    EXPECT_EQ(refused.refusedCommand, protocol::CommandType::unlock);
    EXPECT_EQ(refused.refusedFrom, "console-C");
    // A wipe refused stays said after a lock; a refused lock is answered by the next one.
    r.lockObeyed(false, "console-A");
    EXPECT_FALSE(r.state(unlocked, 0).refusedCommand);
    r.refused(protocol::CommandType::deleteAllFiles, StudentState::Refusal::missingPIN,
              "console-A");
    r.lockObeyed(true, "console-A");
    EXPECT_EQ(r.state(locked, 0).refusedCommand, protocol::CommandType::deleteAllFiles);
}

TEST(StateReporter, OnlyWhatTheConsoleShowsCountsAsAChange) {
    StudentState watching;
    watching.streaming = true;
    watching.via = Via::multicast;
    watching.picturesLastSecond = 30;
    auto next = watching;
    next.picturesLastSecond = 27;
    next.datagramsRepaired = 40;
    next.lastPictureAgeMs = 20;
    // Changes in the frame rate between nonzero values, in repaired datagrams or in picture age
    // are not reported as changes.
    EXPECT_FALSE(StateReporter::differsForTeacher(watching, next)) << "figures ride along";
    // Each change is applied alone to a copy. Falling to zero pictures counts, while 30 to 27 did
    // not.
    for (auto change : std::vector<std::function<void(StudentState&)>>{
             [](StudentState& s) { s.picturesLastSecond = 0; },
             [](StudentState& s) { s.via = Via::fallback; },
             [](StudentState& s) { s.why = Why::decoderError; },
             [](StudentState& s) { s.lock = StudentState::Lock::locked; },
             [](StudentState& s) { s.refusal = StudentState::Refusal::wrongPIN; }}) {
        auto changed = watching;
        change(changed);
        EXPECT_TRUE(StateReporter::differsForTeacher(watching, changed));
    }
}

}  // namespace
}  // namespace kalvora::node
