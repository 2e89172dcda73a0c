// Routing of received messages by their magic, and the video wire wrapping, checked as pure
// functions: every row of the receive table with the bytes around its inclusive minimum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/PeerConnection.hpp"
#include "net/PeerReceiveRouting.hpp"
#include "protocol/AirPlayAudioPacket.hpp"
#include "protocol/AudioPacket.hpp"
#include "protocol/MultiDisplayStreamPacket.hpp"

using namespace kalvora::net;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;

namespace {

// `magic` followed by `size - 4` bytes of `fill`.
Bytes withMagic(std::string_view magic, std::size_t size, std::uint8_t fill = 0x11) {
    // Copies the magic, then pads with `fill` up to `size`; withMagic("KVS2", 16) gives the four
    // letters plus twelve bytes of 0x11.
    Bytes out(magic.begin(), magic.end());
    out.resize(size, fill);
    return out;
}

// A nonzero rate, channel count and bit depth with no audio body put this exactly at the APAU
// minimum and let it unpack, unlike the all-zero badAirPlay below.
Bytes airPlayAudio() {
    kalvora::protocol::AirPlayAudioPacket packet;
    packet.sampleRate = 48000;
    packet.channels = 2;
    packet.bits = 16;
    return *packet.pack();  // 28 bytes: header only
}

// One PCM byte of 7 puts the packed message at the KVAU minimum; the content test later reads back
// both that byte and the 44100 rate.
Bytes kvauAudio() {
    const Bytes pcm{7};
    return *kalvora::protocol::packAudio(pcm, {44100, 1, 16, false, true});  // 15 bytes
}

// With no video this packs to 24 bytes, the APVD minimum, so any video bytes start at offset 24;
// "APVD to onFrame" expects its payload there.
Bytes multiDisplay(Bytes video) {
    kalvora::protocol::MultiDisplayStreamPacket packet;
    packet.displayID = 5;
    packet.videoData = std::move(video);
    return packet.pack();
}

// Sets eight listener flags, so each row in the table finds its callback present and routes to its
// own kind.
ReceiveListeners all() {
    return {true, true, true, true, true, true, true, true};
}
// Sets one flag through a pointer to member and leaves the rest at their defaults, so every other
// row sees its listener as absent and drops the message.
ReceiveListeners only(bool ReceiveListeners::*field) {
    ReceiveListeners listeners;
    listeners.*field = true;
    return listeners;
}

}  // namespace

// Each magic at its minimum size takes its own row, and one byte shorter falls through to command;
// a row whose listener is unset drops the message instead.
TEST(PeerReceiveRouting, EachMagicGoesToItsRowFromItsInclusiveMinimum) {
    struct Case {
        std::string name;
        Bytes message;
        ReceiveListeners listeners;
        ReceiveRoute route;
        std::size_t payloadOffset;  // where the delivered bytes start (byte routes)
    };
    // Both are at their row's full minimum size, so only unpacking decides, and a failed unpack is
    // dropped rather than retried as JSON.
    const Bytes badAirPlay = withMagic("APAU", 28, 0);  // zero rate: does not unpack
    const Bytes badAudio = withMagic("KVAU", 15, 0);
    // payloadOffset only counts for routes that pass bytes on: KVFR to onFrame skips its 4-byte
    // magic, KVT2 to onFrame skips its 17-byte header, and APVD to onFrame skips its 24-byte
    // wrapper, while KVT2 with its own listener goes whole.
    const Case cases[] = {
        {"KVS2 at 16", withMagic("KVS2", 16), all(), ReceiveRoute::soundCast, 0},
        {"KVS2 at 15 is JSON", withMagic("KVS2", 15), all(), ReceiveRoute::command, 0},
        {"APAU at 28", airPlayAudio(), all(), ReceiveRoute::airPlayAudio, 0},
        {"APAU at 27 is JSON", withMagic("APAU", 27), all(), ReceiveRoute::command, 0},
        {"APAU that fails to unpack", badAirPlay, all(), ReceiveRoute::dropped, 0},
        {"KVAU at 15", kvauAudio(), all(), ReceiveRoute::audio, 0},
        {"KVAU at 14 is JSON", withMagic("KVAU", 14), all(), ReceiveRoute::command, 0},
        {"KVAU that fails to unpack", badAudio, all(), ReceiveRoute::dropped, 0},
        {"APVD at 24", multiDisplay({}), all(), ReceiveRoute::multiDisplayFrame, 0},
        {"APVD at 23 is JSON", withMagic("APVD", 23), all(), ReceiveRoute::command, 0},
        {"APVD to onFrame", multiDisplay({1, 2, 3}), only(&ReceiveListeners::frame),
         ReceiveRoute::frame, 24},
        {"KVT2 at 18", withMagic("KVT2", 18), all(), ReceiveRoute::kvt2, 0},
        {"KVT2 to onFrame", withMagic("KVT2", 18), only(&ReceiveListeners::frame),
         ReceiveRoute::frame, 17},
        {"KVT2 at 17 is JSON", withMagic("KVT2", 17), all(), ReceiveRoute::command, 0},
        {"KVFR at 5", withMagic("KVFR", 5), all(), ReceiveRoute::frame, 4},
        {"KVFR at 4 is JSON", withMagic("KVFR", 4), all(), ReceiveRoute::command, 0},
        // A frame's tag has one size: any other is not a tag (and reads as JSON, which fails).
        {"KVMA of 36", withMagic("KVMA", 36), all(), ReceiveRoute::mediaTag, 0},
        {"KVMA of 35 is JSON", withMagic("KVMA", 35), all(), ReceiveRoute::command, 0},
        {"KVMA of 37 is JSON", withMagic("KVMA", 37), all(), ReceiveRoute::command, 0},
        {"KVMA unheard", withMagic("KVMA", 36), only(&ReceiveListeners::frame),
         ReceiveRoute::dropped, 0},
        // A machine's screen: only a console listens; a machine drops it untouched.
        {"KVSC at 22", withMagic("KVSC", 22), all(), ReceiveRoute::studentScreen, 0},
        {"KVSC at 21 is JSON", withMagic("KVSC", 21), all(), ReceiveRoute::command, 0},
        {"KVSC at a machine", withMagic("KVSC", 400), only(&ReceiveListeners::frame),
         ReceiveRoute::dropped, 0},
        {"JSON", Bytes{'{', '}'}, ReceiveListeners{}, ReceiveRoute::command, 0},
        {"one byte", Bytes{'x'}, all(), ReceiveRoute::command, 0},
        // A matching row with its callback unset drops the message; it is not tried as JSON.
        {"KVS2 unheard", withMagic("KVS2", 16), only(&ReceiveListeners::frame),
         ReceiveRoute::dropped, 0},
        {"APAU unheard", airPlayAudio(), only(&ReceiveListeners::audio), ReceiveRoute::dropped, 0},
        {"KVAU unheard", kvauAudio(), only(&ReceiveListeners::airPlayAudio), ReceiveRoute::dropped,
         0},
        {"APVD unheard", multiDisplay({1}), only(&ReceiveListeners::kvt2), ReceiveRoute::dropped,
         0},
        {"KVT2 unheard", withMagic("KVT2", 40), only(&ReceiveListeners::soundCast),
         ReceiveRoute::dropped, 0},
        {"KVFR unheard", withMagic("KVFR", 40), only(&ReceiveListeners::kvt2),
         ReceiveRoute::dropped, 0},
        {"empty", Bytes{}, all(), ReceiveRoute::dropped, 0},
    };
    // Every case runs even after a failure, and `c.name` labels each one in the output.
    for (const auto& c : cases) {
        const auto routed = PeerReceiveRouting::route(c.message, c.listeners);
        EXPECT_EQ(routed.route, c.route) << c.name;
        // These routes return a view of the input bytes rather than an unpacked packet; dropped
        // and the unpacked audio and display routes are left out.
        const bool bytesRoute = c.route == ReceiveRoute::soundCast ||
                                c.route == ReceiveRoute::kvt2 || c.route == ReceiveRoute::frame ||
                                c.route == ReceiveRoute::mediaTag ||
                                c.route == ReceiveRoute::studentScreen ||
                                c.route == ReceiveRoute::command;
        // Checked only when the route matched, so a wrong route is not also reported as a wrong
        // payload; "KVFR at 5" must give a view starting at data + 4 with size 1.
        if (routed.route == c.route && bytesRoute) {
            // Comparing pointers requires the payload to alias c.message itself, not a copy, which
            // holds here because c.message outlives `routed` within the iteration.
            EXPECT_EQ(routed.payload.data(), c.message.data() + c.payloadOffset) << c.name;
            EXPECT_EQ(routed.payload.size(), c.message.size() - c.payloadOffset) << c.name;
        }
    }
}

// The unpacking routes return decoded packets, and each field set by the builders above must come
// back unchanged.
TEST(PeerReceiveRouting, UnpackedPacketsCarryTheirContent) {
    const auto audio = PeerReceiveRouting::route(kvauAudio(), all());
    ASSERT_TRUE(audio.audio);
    EXPECT_EQ(audio.audio->pcm, Bytes{7});
    EXPECT_EQ(audio.audio->format.sampleRate, 44100);

    const auto display = PeerReceiveRouting::route(multiDisplay({9, 8}), all());
    ASSERT_TRUE(display.multiDisplayFrame);
    EXPECT_EQ(display.multiDisplayFrame->displayID, 5U);
    EXPECT_EQ(display.multiDisplayFrame->videoData, (Bytes{9, 8}));

    const auto airPlay = PeerReceiveRouting::route(airPlayAudio(), all());
    ASSERT_TRUE(airPlay.airPlayAudio);
    EXPECT_EQ(airPlay.airPlayAudio->channels, 2U);
}

// The wire is always KVFR followed by the data unchanged; H264 needs KVHV plus a fifth byte, which
// is the key flag, and otherwise the frame counts as a keyframe that is not H264.
TEST(PeerConnectionWireFrame, PackWrapsInKVFRAndReadsTheKeyFlag) {
    struct Case {
        std::string name;
        Bytes data;
        bool isKeyframe;
        bool isH264;
    };
    const Case cases[] = {
        {"KVHV keyframe", Bytes{'K', 'V', 'H', 'V', 1, 0, 0, 0, 0}, true, true},
        {"KVHV delta", Bytes{'K', 'V', 'H', 'V', 0, 0, 0, 0, 0}, false, true},
        {"magic alone", Bytes{'K', 'V', 'H', 'V'}, true, false},
        {"other bytes", Bytes{1, 2, 3}, true, false},
        {"empty", Bytes{}, true, false},
    };
    for (const auto& c : cases) {
        const auto packed = PeerConnection::packWireFrame(c.data);
        EXPECT_EQ(packed.isKeyframe, c.isKeyframe) << c.name;
        EXPECT_EQ(packed.isH264, c.isH264) << c.name;
        // Even empty data gives a 4-byte wire of the magic alone.
        Bytes expected{'K', 'V', 'F', 'R'};
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(packed.wire, expected) << c.name;
        // What packWireFrame says is what inspectWireFrame reads back, for every full wrapper.
        if (c.data.size() >= 5) {
            // Data shorter than 5 bytes is not read back here, so only full KVHV frames and longer
            // other bytes are compared.
            EXPECT_EQ(PeerConnection::inspectWireFrame(packed.wire),
                      (PeerConnection::WireFrameKind{c.isKeyframe, c.isH264}))
                << c.name;
        }
    }
}

// A KVFR wire needs 9 bytes (magic, KVHV, flag) to read as H264, and a KVT2 wire needs 22, with
// its flag at index 21 after the 17-byte header; any shorter or unknown wire reads as a keyframe
// that is not H264.
TEST(PeerConnectionWireFrame, InspectClassifiesKVFRAndKVT2) {
    using Kind = PeerConnection::WireFrameKind;
    // Builds a zeroed 17-byte KVT2 header, KVHV at 17–20 and the key at 21, then pads with zeros
    // or truncates to `size`; tier2(21, 0) cuts off the key byte.
    auto tier2 = [](std::size_t size, std::uint8_t key) {
        Bytes out = withMagic("KVT2", 17, 0);
        for (char c : std::string("KVHV"))
            out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(key);
        out.resize(size, 0);
        return out;
    };
    struct Case {
        std::string name;
        Bytes wire;
        Kind kind;
    };
    // "KVFR of 8 bytes" and "KVT2 of 21 bytes" each stop one byte short of the flag, so they fall
    // back to a keyframe that is not H264.
    const Case cases[] = {
        {"KVFR keyframe", Bytes{'K', 'V', 'F', 'R', 'K', 'V', 'H', 'V', 1}, {true, true}},
        {"KVFR delta", Bytes{'K', 'V', 'F', 'R', 'K', 'V', 'H', 'V', 0, 5}, {false, true}},
        {"KVFR of 8 bytes", Bytes{'K', 'V', 'F', 'R', 'K', 'V', 'H', 'V'}, {true, false}},
        {"KVFR of other data", withMagic("KVFR", 30), {true, false}},
        {"KVT2 keyframe", tier2(22, 1), {true, true}},
        {"KVT2 delta", tier2(40, 0), {false, true}},
        {"KVT2 of 21 bytes", tier2(21, 0), {true, false}},
        {"neither", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {true, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PeerConnection::inspectWireFrame(c.wire), c.kind) << c.name;
    }
}
