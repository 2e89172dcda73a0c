// The relay engine's media path over real loopback connections: tiered and untiered video,
// parameter-set repair, the per-tier keyframe cache, keyframe requests, congestion, tier
// changes, audio, and peers that go away mid-stream. Time moves only in virtual time.
#include <gtest/gtest.h>

#include "relay/RelayFixture.hpp"
#include "relay/RelayFrameParsing.hpp"

using namespace kalvora::testing;
using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;
using kalvora::protocol::PeerNodeRole;
using kalvora::protocol::RelayFramePacket;
using kalvora::protocol::StreamTier;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;

namespace {

// Short names for the two tiers used throughout the tests.
constexpr auto primary = StreamTier::primary;
constexpr auto secondary = StreamTier::secondary;

// Builds an untiered message: the unicast frame magic followed directly by the inner payload, with
// no tier, sequence number or timestamp.
Bytes kvfr(const Bytes& inner) {
    Bytes out = kalvora::runtime::toBytes(RelayFramePacket::unicastFrameMagic);
    kalvora::runtime::appendBytes(out, inner);
    return out;
}

// Recovers the payload the engine hands to local playback. A KVT2 message loses its whole
// headerSize-byte header, and any other message loses only its four-byte magic.
Bytes innerOf(const Bytes& wire) {
    const std::size_t header =
        kalvora::runtime::startsWith(wire, "KVT2") ? RelayFramePacket::headerSize : 4;
    return Bytes(wire.begin() + static_cast<std::ptrdiff_t>(header), wire.end());
}

// The fixture records local playback (video and sound) in `local` and counts upstream keyframe
// requests. It then starts the engine and connects a teacher, so every test begins with an
// upstream in place.
class RelayEngineForwarding : public RelayFixture {
  protected:
    void SetUp() override {
        RelayFixture::SetUp();
        local = std::make_shared<PeerEvents>();
        // The lambda captures the shared_ptr by value, so the recorded events live as long as the
        // callback does; the frame bytes are copied out of the view.
        engine->setOnLocalFrame([events = local](ByteView frame) {
            events->record([&] { events->video.emplace_back(frame.begin(), frame.end()); });
        });
        engine->setOnLocalSoundCast([events = local](ByteView sound) {
            events->record([&] { events->soundCasts.emplace_back(sound.begin(), sound.end()); });
        });
        // The counter is atomic because the engine callback increments it while the test body
        // reads it with load().
        engine->setOnUpstreamKeyframeRequest([this] { ++upstreamKeyframeRequests; });
        engine->start();
        teacher = connectTeacher();
    }

    // Sends one message from the teacher and waits until `witness` holds `count` video messages.
    void stream(const Bytes& wire, PeerEvents& witness, std::size_t count) {
        // One teacher connection is processed in order, so waiting for `count` videos also covers
        // every message sent before this one.
        sendRaw(teacher, wire);
        ASSERT_TRUE(witness.waitForVideo(count));
    }

    // A student's request for a keyframe, followed by a reply the teacher sees: once the teacher
    // has it, the engine has dealt with the request (one connection, one queue, in order).
    void requestKeyframe(const TestPeer& student, std::size_t pongsSoFar) {
        student.send(CommandMessage(CommandType::requestKeyframe, "s", "S"));
        student.send(CommandMessage(CommandType::pong, "s", "S", "barrier"));
        // The caller passes the number of pongs the teacher already has; for example, the third
        // call passes 2 and waits for the third pong.
        ASSERT_TRUE(teacher.events->waitForCommand(CommandType::pong, pongsSoFar + 1));
    }

    // Counts cached keyframes sent to students, whether on joining, on request or on a tier
    // change.
    std::uint64_t served() const { return engine->snapshotTelemetry().cachedIDRsServed; }

    TestPeer teacher;
    std::shared_ptr<PeerEvents> local;
    std::atomic<int> upstreamKeyframeRequests{0};
};

}  // namespace

TEST_F(RelayEngineForwarding, MalformedTieredMessagesAreDroppedAndOnlyValidOnesForwarded) {
    auto amy = connectStudent("s-amy", "Amy");
    const Bytes key = kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit()));
    // A keyframe message cut to 22 bytes, which must not be forwarded.
    Bytes exactly22 = kvt2(primary, 2, kalvora::testing::kvhv(true, 2));
    exactly22.resize(22);
    Bytes tier2 = key;
    // Byte 4 follows the four-byte "KVT2" magic and holds the tier; 2 and 0xFF are values the
    // engine must refuse.
    tier2[4] = 2;
    Bytes tierFF = key;
    tierFF[4] = 0xFF;
    // The three malformed messages go first on the same connection, so once the valid key reaches
    // Amy they have all been handled. Her snapshot then holds only the key, and the forwarded
    // counter is 1.
    for (const auto& bad : {exactly22, tier2, tierFF})
        sendRaw(teacher, bad);
    stream(key, *amy.events, 1);
    EXPECT_EQ(amy.events->videoSnapshot(), std::vector<Bytes>{key});
    EXPECT_EQ(engine->snapshotTelemetry().videoFramesForwarded, 1u);
    EXPECT_TRUE(logged("RelayEngine 接收 KVT2 分層串流（StreamTier=primary）"));

    // Video from anyone but the upstream is not forwarded.
    auto ben = connectStudent("s-ben", "Ben");
    // Ben is a student, so his keyframe is not relayed; Amy's second and last video is the
    // teacher's delta.
    sendRaw(ben, kvt2(primary, 5, kvhv(true, 5, spsUnit(), ppsUnit())));
    const Bytes next = kvt2(primary, 6, kvhv(false, 6));
    stream(next, *amy.events, 2);
    EXPECT_EQ(amy.events->videoSnapshot().back(), next);
}

TEST_F(RelayEngineForwarding, EachTierReachesItsOwnStudentsAndOnlyPrimaryIsPlayedLocally) {
    auto amy = connectStudent("s-amy", "Amy");
    auto ben = connectStudent("s-ben", "Ben");
    // Only Ben moves to secondary; the default tier and Amy stay on primary.
    engine->setDownstreamTier(secondary, "s-ben");
    EXPECT_TRUE(logged("RelayEngine 套用 relayDegrade 切換 StreamTier=secondary（target=s-ben）"));

    const Bytes primaryKey = kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit()));
    const Bytes secondaryKey = kvt2(secondary, 1, kvhv(true, 2, spsUnit(0x33), ppsUnit(0x44)));
    const Bytes untiered = kvfr(kvhv(true, 3, spsUnit(), ppsUnit()));
    stream(primaryKey, *amy.events, 1);
    stream(secondaryKey, *ben.events, 1);
    // An untiered message goes to students on both tiers and to local playback.
    sendRaw(teacher, untiered);
    ASSERT_TRUE(amy.events->waitForVideo(2));
    ASSERT_TRUE(ben.events->waitForVideo(2));
    ASSERT_TRUE(local->waitForVideo(2));
    EXPECT_EQ(amy.events->videoSnapshot(), (std::vector<Bytes>{primaryKey, untiered}));
    EXPECT_EQ(ben.events->videoSnapshot(), (std::vector<Bytes>{secondaryKey, untiered}));
    // Local playback gets only primary and untiered video, with the headers removed; the secondary
    // keyframe never plays locally.
    EXPECT_EQ(local->videoSnapshot(), (std::vector<Bytes>{innerOf(primaryKey), innerOf(untiered)}));
    // One keyframe is cached per tier, so primary and secondary make two entries; the untiered key
    // does not add a third.
    EXPECT_EQ(engine->cachedIDRCount(), 2u);
}

TEST_F(RelayEngineForwarding,
       KeyframesWithoutParameterSetsAreRepairedFromTheLastOnesSeenOnTheirTier) {
    auto amy = connectStudent("s-amy", "Amy");
    auto ben = connectStudent("s-ben", "Ben");
    engine->setDownstreamTier(secondary, "s-ben");

    // Nothing seen yet: forwarded as it came.
    const Bytes bareFirst = kvt2(primary, 1, kvhv(true, 1));
    // With no sets seen yet on primary, the bare keyframe passes through byte for byte.
    stream(bareFirst, *amy.events, 1);
    EXPECT_EQ(amy.events->videoSnapshot()[0], bareFirst);

    // A keyframe carrying SPS and PPS records them as the primary tier's last sets.
    stream(kvt2(primary, 2, kvhv(true, 2, spsUnit(), ppsUnit())), *amy.events, 2);
    // Sequence 77 is not the next in order, and the header check below shows it is kept as
    // received rather than renumbered.
    const Bytes bare = kvt2(primary, 77, kvhv(true, 3));
    stream(bare, *amy.events, 3);
    const Bytes repaired = amy.events->videoSnapshot()[2];
    // Magic, tier, sequence number and timestamp as received; the access unit gains the sets.
    EXPECT_TRUE(std::equal(bare.begin(), bare.begin() + 17, repaired.begin()));
    // After repair, the parsed payload needs no injection, carries the primary SPS and PPS, and
    // keeps access unit 3's slices unchanged.
    const auto parsed = kalvora::relay::parseKVHVMetadata(innerOf(repaired));
    EXPECT_FALSE(parsed.needsParamInjection);
    EXPECT_EQ(parsed.sps, spsUnit());
    EXPECT_EQ(parsed.pps, ppsUnit());
    EXPECT_EQ(parsed.avccPayload, sliceUnits(3, true));
    ASSERT_TRUE(local->waitForVideo(3));
    // Local playback gets the repaired inner payload too, not the bare one.
    EXPECT_EQ(local->videoSnapshot()[2], innerOf(repaired));

    // The primary sets never repair the secondary stream, which has its own.
    const Bytes bareSecondary = kvt2(secondary, 1, kvhv(true, 4));
    stream(bareSecondary, *ben.events, 1);
    EXPECT_EQ(ben.events->videoSnapshot()[0], bareSecondary);

    // Untiered keyframes take the primary sets.
    sendRaw(teacher, kvfr(kvhv(true, 5)));
    ASSERT_TRUE(amy.events->waitForVideo(4));
    EXPECT_EQ(amy.events->videoSnapshot()[3], kvfr(kvhv(true, 5, spsUnit(), ppsUnit())));
}

TEST_F(RelayEngineForwarding, ALateStudentStartsFromTheNewestCachedKeyframe) {
    // The streamStart and its payload are kept, so a student joining later receives them too.
    teacher.send(CommandMessage(CommandType::streamStart, "teacher-1", "Ms Lin", "multicast"));
    const Bytes older = kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit()));
    const Bytes newest = kvt2(primary, 3, kvhv(true, 3, spsUnit(), ppsUnit()));
    // Older keyframe, then a delta, then the newest keyframe; only the newest stays cached.
    for (const auto& wire : {older, kvt2(primary, 2, kvhv(false, 2)), newest})
        sendRaw(teacher, wire);
    ASSERT_TRUE(local->waitForVideo(3));
    settleEngine();                           // the streamStart was queued before the frames
    EXPECT_EQ(engine->cachedIDRCount(), 1u);  // one per tier, however many keyframes went by

    auto amy = connectStudent("s-amy", "Amy");
    // The late student first gets the remembered streamStart with the same payload, and then one
    // cached picture.
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::streamStart));
    EXPECT_EQ(amy.events->lastOf(CommandType::streamStart)->payload, "multicast");
    ASSERT_TRUE(amy.events->waitForVideo(1));
    const Bytes delta = kvt2(primary, 4, kvhv(false, 4));
    stream(delta, *amy.events, 2);
    // Amy never sees the older keyframe or delta 2: she starts from the newest keyframe and then
    // follows the live stream.
    EXPECT_EQ(amy.events->videoSnapshot(), (std::vector<Bytes>{newest, delta}));

    // A student starting on secondary with only a primary keyframe cached sees that picture,
    // but no secondary delta until a secondary keyframe comes.
    engine->setDownstreamTier(secondary);
    auto ben = connectStudent("s-ben", "Ben");
    ASSERT_TRUE(ben.events->waitForVideo(1));
    EXPECT_EQ(ben.events->videoSnapshot()[0], newest);
    const Bytes secondaryKey = kvt2(secondary, 1, kvhv(true, 9, spsUnit(), ppsUnit()));
    // The secondary delta comes before any secondary keyframe, so it is held back from Ben. His
    // second video is the secondary keyframe.
    sendRaw(teacher, kvt2(secondary, 0, kvhv(false, 8)));
    stream(secondaryKey, *ben.events, 2);
    EXPECT_EQ(ben.events->videoSnapshot()[1], secondaryKey);
    // Two served keyframes: one to Amy and one to Ben, each on joining.
    EXPECT_EQ(served(), 2u);
}

TEST_F(RelayEngineForwarding, KeyframeRequestsAreServedFromTheCacheAtMostEveryOneAndAHalfSeconds) {
    // No student exists yet, so the test waits on local playback until the primary keyframe is
    // cached.
    stream(kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit())), *local, 1);
    auto amy = connectStudent("s-amy", "Amy");  // served on joining
    ASSERT_TRUE(amy.events->waitForVideo(1));
    EXPECT_EQ(served(), 1u);

    // Virtual time. A request 1.0 s after the join serve is refused and the count stays 1. At 1.5
    // s one is served and the count becomes 2. Another 1.0 s later the gap is again under 1.5 s,
    // so the count stays 2.
    loop.advance(1.0);
    requestKeyframe(amy, 0);
    EXPECT_EQ(served(), 1u);
    loop.advance(0.5);
    requestKeyframe(amy, 1);
    EXPECT_EQ(served(), 2u);
    loop.advance(1.0);
    requestKeyframe(amy, 2);
    EXPECT_EQ(served(), 2u);
    // Amy has two videos: the keyframe from joining and the single served request.
    ASSERT_TRUE(amy.events->waitForVideo(2));
    EXPECT_EQ(teacher.events->countOf(CommandType::requestKeyframe), 0u);  // never asked upstream
}

TEST_F(RelayEngineForwarding,
       WithNothingCachedOneRequestGoesUpstreamEveryTwoSecondsForAllStudents) {
    stream(kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit())), *local, 1);
    auto amy = connectStudent("s-amy", "Amy");
    auto ben = connectStudent("s-ben", "Ben");
    // The stream stopped: the cache is gone with it.
    teacher.send(CommandMessage(CommandType::streamStop, "teacher-1", "Ms Lin"));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::streamStop));
    EXPECT_EQ(engine->cachedIDRCount(), 0u);

    // With nothing cached, the request goes to the teacher under the relay's own id instead of
    // being served.
    requestKeyframe(amy, 0);
    EXPECT_EQ(teacher.events->countOf(CommandType::requestKeyframe), 1u);
    EXPECT_EQ(teacher.events->lastOf(CommandType::requestKeyframe)->senderID, relayID);
    loop.advance(1.0);
    // Ben's request 1 s later is suppressed, because the two-second limit is shared by all
    // students. At 2 s the second upstream request goes out.
    requestKeyframe(ben, 1);
    EXPECT_EQ(teacher.events->countOf(CommandType::requestKeyframe), 1u);
    loop.advance(1.0);
    requestKeyframe(ben, 2);
    EXPECT_EQ(teacher.events->countOf(CommandType::requestKeyframe), 2u);
    // The upstream-keyframe callback fires once per request actually sent, which matches the two
    // sent to the teacher.
    EXPECT_EQ(upstreamKeyframeRequests.load(), 2);
}

TEST_F(RelayEngineForwarding,
       ThirdCongestionReportMovesAStudentToSecondaryOnlyWithASecondaryKeyframe) {
    // Keeping the engine's side of Amy's link lets the test raise that link's keyframe-needed
    // signal directly. Amy then sends her hello by hand.
    auto [amy, amyLink] = dialEngineKeepingServerSide();
    amy.send(CommandMessage::hello(PeerNodeRole::student, "s-amy", "Amy"));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::helloAck));
    // Lets the engine register Amy before the first congestion report reaches her entry.
    settleEngine();
    auto ben = connectStudent("s-ben", "Ben");
    engine->setDownstreamTier(secondary, "s-ben");
    const auto congestion = [&link = amyLink] { link->onKeyframeNeeded()(); };

    // The connection's own signal that it had to discard frames.
    for (int i = 0; i < 3; ++i)
        congestion();
    // Three reports are counted, but Amy stays on primary because no secondary keyframe is cached
    // yet.
    EXPECT_EQ(engine->downstreamSnapshot()[0].congestionCount, 3u);
    const Bytes primaryDelta = kvt2(primary, 1, kvhv(false, 1));
    const Bytes primaryKey = kvt2(primary, 2, kvhv(true, 2, spsUnit(), ppsUnit()));
    sendRaw(teacher, primaryDelta);  // withheld: Amy waits for a keyframe
    stream(primaryKey, *amy.events, 1);
    EXPECT_EQ(amy.events->videoSnapshot()[0], primaryKey);  // still on primary

    const Bytes secondaryKey = kvt2(secondary, 1, kvhv(true, 3, spsUnit(), ppsUnit()));
    // Ben's secondary keyframe is now cached.
    stream(secondaryKey, *ben.events, 1);
    // With a secondary keyframe cached, this fourth report moves Amy to secondary and logs her
    // name.
    congestion();
    EXPECT_TRUE(logged("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=Amy）"));
    const Bytes secondaryDelta = kvt2(secondary, 2, kvhv(false, 4));
    const Bytes nextSecondaryKey = kvt2(secondary, 3, kvhv(true, 5, spsUnit(), ppsUnit()));
    // Neither the primary delta nor the secondary delta reaches Amy; her next video is the
    // following secondary keyframe. Ben on secondary does get the secondary delta.
    sendRaw(teacher, kvt2(primary, 3, kvhv(false, 6)));
    sendRaw(teacher, secondaryDelta);
    stream(nextSecondaryKey, *amy.events, 2);
    EXPECT_EQ(amy.events->videoSnapshot()[1], nextSecondaryKey);
    ASSERT_TRUE(ben.events->waitForVideo(3));
    EXPECT_EQ(ben.events->videoSnapshot()[1], secondaryDelta);

    // Advancing 2 s of virtual time triggers a telemetry report. Its congestedEvents value of 4
    // counts every report, including the three that caused no move.
    loop.advance(2.0);
    settleEngine();
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::relayTelemetry));
    const auto report =
        kalvora::protocol::decodeJSONPayload<kalvora::protocol::RelayTelemetryPayload>(
            teacher.events->lastOf(CommandType::relayTelemetry)->payload);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->congestedEvents, 4u);
}

TEST_F(RelayEngineForwarding, TierChangesServeOnlyAKeyframeOfTheNewTier) {
    auto amy = connectStudent("s-amy", "Amy");
    const Bytes primaryKey = kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit()));
    stream(primaryKey, *amy.events, 1);

    // Only a primary keyframe is cached: moving to secondary sends nothing and holds deltas back.
    engine->setDownstreamTier(secondary, "s-amy");
    const Bytes secondaryKey = kvt2(secondary, 1, kvhv(true, 2, spsUnit(), ppsUnit()));
    // A secondary delta that comes before any secondary keyframe is held back from Amy.
    sendRaw(teacher, kvt2(secondary, 0, kvhv(false, 3)));
    stream(secondaryKey, *amy.events, 2);
    EXPECT_EQ(amy.events->videoSnapshot()[1], secondaryKey);

    // Back to primary: the cached primary keyframe goes at once.
    engine->setDownstreamTier(primary, "s-amy");
    ASSERT_TRUE(amy.events->waitForVideo(3));
    EXPECT_EQ(amy.events->videoSnapshot()[2], primaryKey);

    // Everyone to secondary, and newcomers start there.
    engine->setDownstreamTier(secondary);
    ASSERT_TRUE(amy.events->waitForVideo(4));
    EXPECT_EQ(amy.events->videoSnapshot()[3], secondaryKey);
    EXPECT_EQ(engine->currentDefaultTier(), secondary);
    auto carl = connectStudent("s-carl", "Carl");
    ASSERT_TRUE(carl.events->waitForVideo(1));
    EXPECT_EQ(carl.events->videoSnapshot()[0], secondaryKey);
}

TEST_F(RelayEngineForwarding, TeacherLeavingMidStreamEmptiesTheCachesAndStudentsKeepTheirLinks) {
    auto amy = connectStudent("s-amy", "Amy");
    auto ben = connectStudent("s-ben", "Ben");
    engine->setDownstreamTier(secondary, "s-ben");
    teacher.send(CommandMessage(CommandType::streamStart, "teacher-1", "Ms Lin", "unicast"));
    stream(kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit())), *amy.events, 1);
    stream(kvt2(secondary, 1, kvhv(true, 2, spsUnit(), ppsUnit())), *ben.events, 1);
    EXPECT_EQ(engine->cachedIDRCount(), 2u);

    // Closing the teacher's side makes the engine log the loss under the teacher's name and empty
    // both tier caches. The students stay connected.
    teacher.connection->close();
    ASSERT_TRUE(waitForLog("RelayEngine 上游連線中斷（Ms Lin）"));
    EXPECT_EQ(engine->cachedIDRCount(), 0u);
    const auto list = engine->downstreamSnapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].isConnected && list[1].isConnected);

    // A late student now starts with no stale picture and no streamStart.
    auto carl = connectStudent("s-carl", "Carl");
    EXPECT_EQ(carl.events->countOf(CommandType::streamStart), 0u);

    // The next teacher's stream reaches the students who stayed, repaired with its own sets only.
    teacher = connectTeacher("Mr Chen", "teacher-2");
    const Bytes bare = kvt2(primary, 1, kvhv(true, 7));
    stream(bare, *amy.events, 2);
    EXPECT_EQ(amy.events->videoSnapshot()[1], bare);
    // Neither student lost its link at any point in the upstream change.
    EXPECT_EQ(amy.events->lostCount(), 0);
    EXPECT_EQ(ben.events->lostCount(), 0);
}

TEST_F(RelayEngineForwarding, AStudentKilledMidStreamIsDroppedAndTheOthersContinue) {
    auto amy = connectStudent("s-amy", "Amy");
    auto ben = connectStudent("s-ben", "Ben");
    stream(kvt2(primary, 1, kvhv(true, 1, spsUnit(), ppsUnit())), *amy.events, 1);
    ASSERT_TRUE(ben.events->waitForVideo(1));

    // Only Amy's link closes. Ben keeps getting deltas, and both the downstream list and the
    // telemetry count drop to one.
    amy.connection->close();
    ASSERT_TRUE(waitForLog("RelayEngine 下游節點離線（Amy）"));
    const Bytes delta = kvt2(primary, 2, kvhv(false, 2));
    stream(delta, *ben.events, 2);
    EXPECT_EQ(ben.events->videoSnapshot()[1], delta);
    ASSERT_EQ(engine->downstreamSnapshot().size(), 1u);
    EXPECT_EQ(engine->downstreamSnapshot()[0].name, "Ben");
    EXPECT_EQ(engine->snapshotTelemetry().downstreamCount, 1);
}

TEST_F(RelayEngineForwarding, AudioFromTheTeacherOrItsAudioChannelReachesEveryStudent) {
    auto amy = connectStudent("s-amy", "Amy");
    auto ben = connectStudent("s-ben", "Ben");
    engine->setDownstreamTier(secondary, "s-ben");
    // Audio ignores tiers: Ben on secondary gets the teacher's sound cast as well.
    sendRaw(teacher, soundCast(1));
    ASSERT_TRUE(ben.events->waitFor([&] { return ben.events->soundCasts.size() >= 1; }));

    auto audio = dialEngine();
    // A hello under the teacher's id with the payload " Audio " (spaces included) opens the audio
    // channel. It neither replaces the teacher nor counts as a student.
    audio.send(CommandMessage(CommandType::hello, "teacher-1", "Ms Lin", " Audio "));
    ASSERT_TRUE(audio.events->waitForCommand(CommandType::helloAck));
    // Amy's sound cast 9 is never relayed; Ben's snapshot holds exactly casts 1 and 2.
    sendRaw(amy, soundCast(9));  // students do not speak to each other
    sendRaw(audio, soundCast(2));
    ASSERT_TRUE(ben.events->waitFor([&] { return ben.events->soundCasts.size() >= 2; }));
    ASSERT_TRUE(amy.events->waitFor([&] { return amy.events->soundCasts.size() >= 2; }));
    ASSERT_TRUE(local->waitFor([&] { return local->soundCasts.size() >= 2; }));
    EXPECT_EQ(ben.events->soundSnapshot(), (std::vector<Bytes>{soundCast(1), soundCast(2)}));
    EXPECT_EQ(local->soundSnapshot(), (std::vector<Bytes>{soundCast(1), soundCast(2)}));
    EXPECT_EQ(engine->downstreamSnapshot().size(), 2u);  // the audio channel is not a student

    // The host application's own audio and video take the same path.
    engine->ingestUpstreamAudio(shared(soundCast(3)));
    engine->ingestUpstreamVideo(kvhv(true, 4, spsUnit(), ppsUnit()));
    ASSERT_TRUE(amy.events->waitFor([&] { return amy.events->soundCasts.size() >= 3; }));
    ASSERT_TRUE(ben.events->waitForVideo(1));
    EXPECT_EQ(ben.events->videoSnapshot()[0], kvfr(kvhv(true, 4, spsUnit(), ppsUnit())));
    // Casts 1, 2 and 3 each reached two students, yet the counter is 3, so it counts packets and
    // not deliveries.
    EXPECT_EQ(engine->snapshotTelemetry().audioPacketsForwarded, 3u);
}
