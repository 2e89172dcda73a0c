// The stand-in machine's receive path against real encoder output: every wrapper the teacher or
// a relay sends, decoded or only checked, keyframe requests when the picture cannot go on, and
// the latency taken from the teacher's timestamps.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "capture/H264Decoder.hpp"
#include "node/EncodedClip.hpp"
#include "node/StreamReceiver.hpp"

using kalvora::node::StreamReceiver;
using kalvora::node::VideoSource;
using kalvora::protocol::StreamTier;
using kalvora::runtime::Bytes;
using kalvora::testing::clipHeight;
using kalvora::testing::clipWidth;
using kalvora::testing::encodedClip;
using kalvora::testing::EncodedFrame;

namespace {

constexpr std::uint64_t wallNowUs = 1'800'000'000'000'000ULL;

struct Clocks {
    double monotonic = 100.0;
};

StreamReceiver makeReceiver(bool decode, Clocks& clocks) {
    StreamReceiver::Options options;
    options.decode = decode;
    options.monotonicNow = [&clocks] { return clocks.monotonic; };
    options.stampClockMicros = [] { return wallNowUs; };
    return StreamReceiver(options);
}

// Truncated by one byte: the last NAL unit's length runs past the end.
Bytes truncatedKVHV(const EncodedFrame& frame) {
    Bytes kvhv = frame.kvhv();
    kvhv.pop_back();
    return kvhv;
}

}  // namespace

TEST(StreamReceiver, RealEncoderOutputIsAcceptedInEveryWrapperDecodedOrChecked) {
    const auto& clip = encodedClip();
    ASSERT_GE(clip.size(), 4u);
    ASSERT_TRUE(clip[0].isKeyframe && clip[0].sps && clip[0].pps);

    struct Case {
        const char* name;
        std::function<Bytes(const EncodedFrame&, std::uint32_t)> wrap;
        VideoSource source;
        StreamTier tier;
    };
    const std::vector<Case> cases = {
        {"KVT2 primary",
         [](const EncodedFrame& f, std::uint32_t i) { return f.kvt2(StreamTier::primary, i, 0); },
         VideoSource::unicast, StreamTier::primary},
        {"KVT2 secondary by multicast",
         [](const EncodedFrame& f, std::uint32_t i) { return f.kvt2(StreamTier::secondary, i, 0); },
         VideoSource::multicast, StreamTier::secondary},
        {"KVFR", [](const EncodedFrame& f, std::uint32_t) { return f.kvfr(); },
         VideoSource::unicast, StreamTier::primary},
        {"bare KVHV", [](const EncodedFrame& f, std::uint32_t) { return f.kvhv(); },
         VideoSource::multicast, StreamTier::primary},
    };
    for (const bool decode : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (decode ? ", decoded" : ", checked"));
            Clocks clocks;
            auto receiver = makeReceiver(decode, clocks);
            int requests = 0;
            for (std::uint32_t i = 0; i < clip.size(); ++i)
                receiver.receive(c.wrap(clip[i], i), c.source, [&] { ++requests; });
            const auto second = receiver.takeSecond();
            EXPECT_EQ(second.frames, static_cast<int>(clip.size()));
            EXPECT_EQ(second.keyframes, 1);
            EXPECT_EQ(second.errors, 0);
            EXPECT_EQ(second.size.width, clipWidth);
            EXPECT_EQ(second.size.height, clipHeight);
            EXPECT_EQ(second.tier, c.tier);
            EXPECT_EQ(second.source, c.source);
            EXPECT_EQ(requests, 0);
        }
    }
}

TEST(StreamReceiver, BrokenFramesCountAsErrorsAndAskForAKeyframe) {
    const auto& clip = encodedClip();
    EncodedFrame bareKey = clip[0];
    bareKey.sps.reset();
    bareKey.pps.reset();

    struct Case {
        const char* name;
        std::vector<Bytes> messages;
        int frames;
        int errors;
    };
    const std::vector<Case> cases = {
        {"a delta whose AVCC lengths run past the end",
         {clip[0].kvhv(), truncatedKVHV(clip[1])},
         1,
         1},
        {"a keyframe without parameter sets before any", {bareKey.kvhv()}, 0, 1},
        {"a keyframe without parameter sets after some", {clip[0].kvhv(), bareKey.kvhv()}, 2, 0},
        {"not video at all",
         {kalvora::runtime::toBytes("KVT2\x07 garbage that is long enough")},
         0,
         1},
    };
    for (const bool decode : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (decode ? ", decoded" : ", checked"));
            Clocks clocks;
            auto receiver = makeReceiver(decode, clocks);
            int requests = 0;
            for (const auto& m : c.messages)
                receiver.receive(m, VideoSource::unicast, [&] { ++requests; });
            const auto second = receiver.takeSecond();
            EXPECT_EQ(second.frames, c.frames);
            EXPECT_EQ(second.errors, c.errors);
            EXPECT_EQ(requests, c.errors > 0 ? 1 : 0);
        }
    }
}

TEST(StreamReceiver, JoiningMidStreamAsksForAKeyframeAtMostOncePerSecondUntilOneComes) {
    const auto& clip = encodedClip();
    Clocks clocks;
    auto receiver = makeReceiver(true, clocks);
    int requests = 0;
    auto feed = [&](const EncodedFrame& f) {
        receiver.receive(f.kvhv(), VideoSource::unicast, [&] { ++requests; });
    };

    feed(clip[1]);
    clocks.monotonic += 0.4;
    feed(clip[2]);
    clocks.monotonic += 0.5;
    feed(clip[3]);
    EXPECT_EQ(requests, 1);
    clocks.monotonic += 0.2;  // more than a second after the first
    feed(clip[4]);
    EXPECT_EQ(requests, 2);
    // Deltas that nobody could show are neither pictures nor errors.
    auto second = receiver.takeSecond();
    EXPECT_EQ(second.frames, 0);
    EXPECT_EQ(second.errors, 0);

    feed(clip[0]);
    feed(clip[1]);
    clocks.monotonic += 5;
    feed(clip[2]);
    EXPECT_EQ(requests, 2);
    second = receiver.takeSecond();
    EXPECT_EQ(second.frames, 3);
    EXPECT_EQ(second.keyframes, 1);
    EXPECT_EQ(second.errors, 0);
}

TEST(StreamReceiver, AfterAFailedFrameTheStreamWaitsForTheNextKeyframe) {
    const auto& clip = encodedClip();
    Clocks clocks;
    auto receiver = makeReceiver(true, clocks);
    int requests = 0;
    auto ask = [&] { ++requests; };
    receiver.receive(clip[0].kvhv(), VideoSource::unicast, ask);
    receiver.receive(truncatedKVHV(clip[1]), VideoSource::unicast, ask);
    EXPECT_EQ(requests, 1);
    // The next delta refers to the picture that was lost: not decoded, no second request yet.
    receiver.receive(clip[2].kvhv(), VideoSource::unicast, ask);
    EXPECT_EQ(requests, 1);
    receiver.receive(clip[0].kvhv(), VideoSource::unicast, ask);
    const auto second = receiver.takeSecond();
    EXPECT_EQ(second.frames, 2);
    EXPECT_EQ(second.errors, 1);
}

TEST(StreamReceiver, AMulticastGapWaitsForTheNextKeyframeAndAsksForOne) {
    const auto& clip = encodedClip();
    Clocks clocks;
    auto receiver = makeReceiver(true, clocks);
    int requests = 0;
    auto ask = [&] { ++requests; };
    receiver.receive(clip[0].kvhv(), VideoSource::multicast, ask);
    receiver.receive(clip[1].kvhv(), VideoSource::multicast, ask);
    // A gap in another source's stream leaves this one alone.
    receiver.missed(VideoSource::unicast, {});
    receiver.receive(clip[2].kvhv(), VideoSource::multicast, ask);
    EXPECT_EQ(receiver.takeSecond().frames, 3);

    receiver.missed(VideoSource::multicast, ask);
    EXPECT_EQ(requests, 1);
    // The delta after the gap refers to the lost picture: not shown; the throttle holds.
    receiver.receive(clip[3].kvhv(), VideoSource::multicast, ask);
    receiver.missed(VideoSource::multicast, ask);
    EXPECT_EQ(requests, 1);
    receiver.receive(clip[0].kvhv(), VideoSource::multicast, ask);
    const auto second = receiver.takeSecond();
    EXPECT_EQ(second.frames, 1);
    EXPECT_EQ(second.keyframes, 1);
    EXPECT_EQ(second.errors, 0);
}

TEST(StreamReceiver, LatencyIsTheWallClockMinusTheTeachersTimestamp) {
    const auto& clip = encodedClip();
    Clocks clocks;
    auto receiver = makeReceiver(false, clocks);
    const std::uint64_t ms = 1000;
    const std::uint64_t stamps[] = {wallNowUs - 20 * ms, wallNowUs - 50 * ms, wallNowUs - 30 * ms,
                                    // A sender stamping with its uptime: not comparable, left out.
                                    5'000'000};
    for (std::uint32_t i = 0; i < 4; ++i)
        receiver.receive(clip[i].kvt2(StreamTier::primary, i, stamps[i]), VideoSource::unicast, {});
    receiver.receive(clip[4].kvfr(), VideoSource::unicast, {});  // carries no timestamp
    auto second = receiver.takeSecond();
    ASSERT_TRUE(second.latencyP50Ms && second.latencyMaxMs);
    EXPECT_DOUBLE_EQ(*second.latencyP50Ms, 30.0);
    EXPECT_DOUBLE_EQ(*second.latencyMaxMs, 50.0);
    // The bytes are the pictures' own, not the wrappers': a receiver's bit rate reads the same
    // over every transport.
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i)
        bytes += clip[i].payload.size();
    EXPECT_EQ(StreamReceiver::statsText(second),
              "video frames=5 keyframes=1 errors=0 width=320 height=240 tier=primary "
              "source=unicast bytes=" +
                  std::to_string(bytes) + " latency_p50_ms=30.0 latency_max_ms=50.0");

    // A second in which no frame carried a timestamp has no latency fields; the size stays.
    receiver.receive(clip[5].kvfr(), VideoSource::unicast, {});
    second = receiver.takeSecond();
    EXPECT_EQ(
        StreamReceiver::statsText(second),
        "video frames=1 keyframes=0 errors=0 width=320 height=240 tier=primary source=unicast "
        "bytes=" +
            std::to_string(clip[5].payload.size()));
}

// A benchmark follows one frame from the machine the teacher serves to the machines behind a
// relay: the identity must not depend on the wrapper, and must tell frames apart.
TEST(FrameIdentity, OneAccessUnitHasTheSameIdentityInEveryWrapperAndFramesDiffer) {
    using kalvora::node::frameIdentity;
    const auto& clip = encodedClip();
    ASSERT_GE(clip.size(), 2u);
    std::vector<std::uint64_t> hashes;
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto relayed = frameIdentity(clip[i].kvt2(StreamTier::secondary, 700 + i, 0));
        const auto direct = frameIdentity(clip[i].kvfr());
        const auto played = frameIdentity(clip[i].kvhv());
        ASSERT_TRUE(relayed && direct && played);
        EXPECT_EQ(relayed->hash, direct->hash);
        EXPECT_EQ(relayed->hash, played->hash);
        EXPECT_EQ(relayed->sequence, std::optional<std::uint32_t>(700 + i));
        EXPECT_EQ(relayed->tier, StreamTier::secondary);
        EXPECT_FALSE(direct->sequence.has_value());
        hashes.push_back(relayed->hash);
    }
    EXPECT_NE(hashes[0], hashes[1]);
    const Bytes notVideo = {'K', 'V', 'S', '2', 0, 0, 0, 0};
    EXPECT_FALSE(frameIdentity(notVideo).has_value());
}

// The student's viewer is handed every picture the decoder makes, and nothing of a broken frame
// or of what follows it before the next keyframe: it keeps showing the last good picture.
TEST(StreamReceiver, TheViewerGetsEachDecodedPictureAndNothingAfterABreakUntilAKeyframe) {
    const auto& clip = encodedClip();
    ASSERT_GE(clip.size(), 4u);
    Clocks clocks;
    StreamReceiver::Options options;
    options.monotonicNow = [&clocks] { return clocks.monotonic; };
    options.stampClockMicros = [] { return wallNowUs; };
    std::vector<std::pair<int, int>> shown;
    options.onPicture = [&shown](const kalvora::capture::DecodedPicture& picture) {
        ASSERT_NE(picture.planes[0], nullptr);
        shown.emplace_back(picture.width, picture.height);
    };
    StreamReceiver receiver(options);
    int requests = 0;
    for (const auto& message :
         {clip[0].kvhv(), clip[1].kvhv(), truncatedKVHV(clip[2]), clip[3].kvhv()})
        receiver.receive(message, VideoSource::unicast, [&] { ++requests; });

    const std::vector<std::pair<int, int>> expected(2, {clipWidth, clipHeight});
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(requests, 1);
}

namespace {

Bytes tagMessageFor(const kalvora::protocol::MediaKey& key, const Bytes& wire) {
    namespace MediaAuth = kalvora::protocol::MediaAuth;
    return MediaAuth::packFrameTag(*MediaAuth::tagFrame(key, MediaAuth::taggedBytesOf(wire)));
}

}  // namespace

// With the broadcast's key a frame is shown only when the tag sent before it proves it; any
// other frame is dropped before it is read, counted in tag_drops, and leaves the real stream
// (its decoder, its keyframe requests) alone.
TEST(StreamReceiver, WithAKeyOnlyProvenFramesAreTakenAndTheRestAreCounted) {
    const auto& clip = encodedClip();
    ASSERT_GE(clip.size(), 4u);
    const auto key = *kalvora::protocol::MediaKey::generate();
    const auto otherKey = *kalvora::protocol::MediaKey::generate();
    Clocks clocks;
    StreamReceiver receiver = makeReceiver(true, clocks);
    receiver.setMediaKey(key);
    int requests = 0;
    const auto ask = [&] { ++requests; };

    auto kvt2 = [&](std::size_t i) {
        return clip[i].kvt2(StreamTier::primary, static_cast<std::uint32_t>(i), 0);
    };
    // Frame 0 proven (its tag and another frame's tag ahead of it, as when the link dropped a
    // frame); then a classmate's frame, a frame tagged under another key, a frame with a tag of
    // other bytes, and one whose tag was already used; then the real stream goes on.
    receiver.receiveTag(tagMessageFor(key, kvt2(3)));
    receiver.receiveTag(tagMessageFor(key, kvt2(0)));
    receiver.receive(kvt2(0), VideoSource::unicast, ask);
    receiver.receive(kvt2(1), VideoSource::unicast, ask);  // no tag
    receiver.receiveTag(tagMessageFor(otherKey, kvt2(1)));
    receiver.receive(kvt2(1), VideoSource::unicast, ask);
    Bytes altered = kvt2(1);
    altered.back() ^= 1;
    receiver.receiveTag(tagMessageFor(key, kvt2(1)));
    receiver.receive(altered, VideoSource::unicast, ask);
    receiver.receive(kvt2(0), VideoSource::unicast, ask);  // replayed: its tag is used up
    for (std::size_t i = 1; i < clip.size(); ++i) {
        receiver.receiveTag(tagMessageFor(key, kvt2(i)));
        receiver.receive(kvt2(i), VideoSource::unicast, ask);
    }
    const auto second = receiver.takeSecond();
    EXPECT_EQ(second.frames, static_cast<int>(clip.size()));
    EXPECT_EQ(second.errors, 0);
    EXPECT_EQ(second.tagDrops, 4);
    EXPECT_EQ(requests, 0);
    EXPECT_NE(StreamReceiver::statsText(second).find(" tag_drops=4"), std::string::npos);

    // A KVFR frame (magic already taken off by the link) is proven by the same tag.
    receiver.reset();
    receiver.receiveTag(tagMessageFor(key, kvt2(0)));
    receiver.receive(clip[0].kvhv(), VideoSource::unicast, ask);
    // Multicast is proven by the multicast receiver, which passes only what it proved.
    receiver.receive(clip[1].kvhv(), VideoSource::multicast, ask);
    receiver.countTagDrops(2);
    const auto next = receiver.takeSecond();
    EXPECT_EQ(next.frames, 1 + 0);  // the multicast delta waits for its own keyframe
    EXPECT_EQ(next.tagDrops, 2);
}

TEST(StreamReceiver, WithoutAKeyTagsAreIgnoredAndTheLineIsUnchanged) {
    const auto& clip = encodedClip();
    Clocks clocks;
    StreamReceiver receiver = makeReceiver(false, clocks);
    receiver.receiveTag(tagMessageFor(*kalvora::protocol::MediaKey::generate(), clip[0].kvhv()));
    for (const auto& frame : clip)
        receiver.receive(frame.kvhv(), VideoSource::unicast, {});
    const auto second = receiver.takeSecond();
    EXPECT_EQ(second.frames, static_cast<int>(clip.size()));
    EXPECT_FALSE(second.tagged);
    EXPECT_EQ(StreamReceiver::statsText(second).find("tag_drops"), std::string::npos);

    // A key cleared at the end of a broadcast leaves the receiver as it was.
    receiver.setMediaKey(*kalvora::protocol::MediaKey::generate());
    receiver.setMediaKey(std::nullopt);
    receiver.receive(clip[0].kvhv(), VideoSource::unicast, {});
    EXPECT_EQ(receiver.takeSecond().frames, 1);
}
