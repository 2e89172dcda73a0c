// The watch request and the KVSC picture message: what is written reads back, and every message
// the reader must refuse is refused.
#include <gtest/gtest.h>

#include "protocol/H264Frame.hpp"
#include "protocol/ScreenWatch.hpp"

namespace kalvora::protocol {
namespace {

using runtime::Bytes;

// Each mode round-trips through its JSON text; decode refuses an unknown mode word, a numeric
// mode, a missing mode, a non-object, a keyframe that is not a boolean, empty text and non-JSON.
TEST(ScreenWatchRequest, ReadsBackWhatItWritesAndRefusesWhatItDoesNotKnow) {
    for (const auto& request : {ScreenWatchRequest{WatchMode::off, false},
                                ScreenWatchRequest{WatchMode::thumbnail, true},
                                ScreenWatchRequest{WatchMode::view, false}})
        EXPECT_EQ(ScreenWatchRequest::decode(request.encoded()), request) << request.encoded();

    for (const char* refused : {R"({"mode":"zoom"})", R"({"mode":1})", R"({"keyframe":true})",
                                R"(["thumbnail"])", R"({"mode":"view","keyframe":"yes"})", "",
                                "not json"})
        EXPECT_FALSE(ScreenWatchRequest::decode(std::string(refused))) << refused;
    // decode takes an optional text, and an absent one is refused like a malformed one.
    EXPECT_FALSE(ScreenWatchRequest::decode(std::nullopt));
    // A payload longer than any request is not read at all.
    EXPECT_FALSE(ScreenWatchRequest::decode(R"({"mode":"view","x":")" + std::string(200, 'a') +
                                            "\"}"));
}

// Builds a KVHV frame around payload bytes of 0x42; SPS and PPS go in only for a keyframe, so a
// delta carries none. The result is dereferenced at once, so every caller relies on packH264Frame
// succeeding.
Bytes kvhv(std::size_t payload, bool key) {
    const Bytes unit(payload, 0x42);
    const Bytes sps{0x67, 1, 2};
    const Bytes pps{0x68, 3};
    return *packH264Frame(unit, key, key ? std::optional(runtime::ByteView(sps)) : std::nullopt,
                          key ? std::optional(runtime::ByteView(pps)) : std::nullopt);
}

TEST(StudentScreenPacket, ReadsBackWhatItWritesAndTellsKeyframesWithoutCopying) {
    const Bytes inner = kvhv(1000, true);
    const auto message = StudentScreenPacket::pack(WatchMode::thumbnail, 7, 123456789, 384, 216, inner);
    ASSERT_TRUE(message);
    // The packed message is the fixed header plus the inner KVHV byte for byte, which is why
    // unpack can hand back kvhv equal to the input.
    EXPECT_EQ(message->size(), StudentScreenPacket::headerSize + inner.size());
    const auto packet = StudentScreenPacket::unpack(*message);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->kind, WatchMode::thumbnail);
    EXPECT_EQ(packet->seq, 7u);
    EXPECT_EQ(packet->captureUs, 123456789u);
    EXPECT_EQ(packet->width, 384);
    EXPECT_EQ(packet->height, 216);
    EXPECT_EQ(packet->kvhv, inner);
    EXPECT_TRUE(packet->isKeyframe());
    // carriesKeyframe answers from the packed bytes without unpacking them.
    EXPECT_TRUE(StudentScreenPacket::carriesKeyframe(*message));

    // A view packet with a delta frame reports no keyframe, and the view kind survives the trip.
    const auto delta = StudentScreenPacket::pack(WatchMode::view, 8, 0, 1920, 1080, kvhv(5000, false));
    ASSERT_TRUE(delta);
    EXPECT_FALSE(StudentScreenPacket::carriesKeyframe(*delta));
    EXPECT_EQ(StudentScreenPacket::unpack(*delta)->kind, WatchMode::view);
}

TEST(StudentScreenPacket, RefusesWhatBreaksItsCaps) {
    const Bytes small = kvhv(100, true);
    // The writer never makes what the reader would refuse.
    EXPECT_FALSE(StudentScreenPacket::pack(WatchMode::off, 0, 0, 384, 216, small));
    // A thumbnail may not have full-screen size. A thumbnail whose KVHV is built around
    // maxThumbnailBytes of payload is over its cap, yet the same frame is accepted as a view.
    EXPECT_FALSE(StudentScreenPacket::pack(WatchMode::thumbnail, 0, 0, 1920, 1080, small));
    EXPECT_FALSE(StudentScreenPacket::pack(WatchMode::thumbnail, 0, 0, 384, 216,
                                           kvhv(StudentScreenPacket::maxThumbnailBytes, true)));
    EXPECT_TRUE(StudentScreenPacket::pack(WatchMode::view, 0, 0, 1920, 1080,
                                          kvhv(StudentScreenPacket::maxThumbnailBytes, true)));

    const Bytes good = *StudentScreenPacket::pack(WatchMode::thumbnail, 1, 2, 384, 216, small);
    // Copies the good message with one byte replaced, to break a single field.
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes changed = good;
        changed[at] = value;
        return changed;
    };
    // The width is the two bytes after magic, kind, seq and captureUs.
    const auto widthOf = [&](std::uint16_t width) {
        Bytes changed = good;
        changed[17] = static_cast<std::uint8_t>(width >> 8);
        changed[18] = static_cast<std::uint8_t>(width & 0xff);
        return changed;
    };
    // Written as a view, which the writer allows at this size, then relabelled as a thumbnail in
    // the kind byte at offset 4. This tests the reader's own size cap on bytes the writer would
    // never produce.
    Bytes oversized = *StudentScreenPacket::pack(WatchMode::view, 1, 2, 384, 216,
                                                 kvhv(StudentScreenPacket::maxThumbnailBytes, true));
    oversized[4] = static_cast<std::uint8_t>(WatchMode::thumbnail);
    const struct {
        const char* what;
        Bytes message;
    } refused[] = {
        {"another magic", with(0, 'X')},
        {"kind off", with(4, 0)},
        {"an unknown kind", with(4, 3)},
        {"a thumbnail over its size cap", oversized},
        {"zero width", widthOf(0)},
        {"a thumbnail wider than its side", widthOf(1920)},
        {"an access unit that is not KVHV", with(StudentScreenPacket::headerSize, 'Z')},
        {"a header alone", Bytes(good.begin(), good.begin() + StudentScreenPacket::headerSize)},
    };
    // Each case breaks one rule: the magic, the kind byte (0 is off, 3 unknown), the thumbnail
    // size or width, a zero width, the first inner byte where KVHV magic belongs, or an inner
    // message missing entirely.
    for (const auto& [what, message] : refused)
        EXPECT_FALSE(StudentScreenPacket::unpack(message)) << what;
}

}  // namespace
}  // namespace kalvora::protocol

#include "protocol/RemoteInput.hpp"

namespace kalvora::protocol {
namespace {

TEST(RemoteInput, ReadsBackWhatItWritesAndRefusesAnythingOutOfBounds) {
    // The first event sits at the coordinate limit 65535 and buttons 1 and 5 are in range. encoded
    // is optional, and it returns nothing when events exceed maxEvents or a coordinate reaches
    // 65536.
    const RemoteInput input{{InputEvent::move(0, 65535), InputEvent::button(1, true),
                             InputEvent::button(5, false), InputEvent::key(0xff0d, true),
                             InputEvent::key(0x01000000 + 0x4e2d, false)}};
    const auto text = input.encoded();
    ASSERT_TRUE(text);
    EXPECT_EQ(RemoteInput::decode(text), input) << *text;

    RemoteInput tooMany;
    tooMany.events.assign(RemoteInput::maxEvents + 1, InputEvent::move(1, 1));
    EXPECT_FALSE(tooMany.encoded());
    EXPECT_FALSE((RemoteInput{{InputEvent::move(65536, 0)}}.encoded()));

    for (const char* refused : {
             R"({"e":[["m",65536,0]]})",        // beyond the screen
             R"({"e":[["b",0,1]]})",            // no button 0
             R"({"e":[["b",10,1]]})",           // nor 10
             R"({"e":[["b",1,2]]})",            // pressed is 0 or 1
             R"({"e":[["k",0,1]]})",            // no keysym 0
             R"({"e":[["k",536870912,1]]})",    // keysyms have 29 bits
             R"({"e":[["x",1,1]]})",            // an unknown kind
             R"({"e":[["m",1]]})",              // a field missing
             R"({"e":[["m",-1,1]]})",           // negative
             R"({"e":[["m","1","1"]]})",        // text for numbers
             R"({"e":{"m":[1,1]}})",            // not a list
             R"({"events":[]})", "[]", "",
         })
        EXPECT_FALSE(RemoteInput::decode(std::string(refused))) << refused;
    // The text is built by hand with maxEvents + 1 moves, so decode's own count limit is tested on
    // input that encoded would refuse to make.
    std::string many = R"({"e":[)";
    for (std::size_t i = 0; i <= RemoteInput::maxEvents; ++i)
        many += std::string(i ? "," : "") + R"(["m",1,1])";
    EXPECT_FALSE(RemoteInput::decode(many + "]}"));
}

}  // namespace
}  // namespace kalvora::protocol
