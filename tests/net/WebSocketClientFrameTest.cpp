// The frames a dialling link writes itself: they must be byte for byte what any WebSocket peer
// expects of a client (final binary frame, shortest length form, mask bit, key, masked payload).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/WebSocketClientFrame.hpp"

using kalvora::runtime::Bytes;
namespace Frame = kalvora::net::WebSocketClientFrame;

namespace {

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

// What a receiver does with a frame, written from the frame layout and not from the builder.
struct Parsed {
    std::uint8_t first = 0;
    bool masked = false;
    std::size_t lengthFieldBytes = 0;
    std::uint64_t length = 0;
    Bytes payload;
};

Parsed parse(const Bytes& frame) {
    Parsed parsed;
    parsed.first = frame.at(0);
    parsed.masked = (frame.at(1) & 0x80) != 0;
    std::size_t at = 2;
    const std::uint8_t code = frame.at(1) & 0x7F;
    if (code < 126) {
        parsed.length = code;
    } else {
        parsed.lengthFieldBytes = code == 126 ? 2 : 8;
        for (std::size_t i = 0; i < parsed.lengthFieldBytes; ++i)
            parsed.length = parsed.length << 8 | frame.at(at++);
    }
    const std::uint8_t key[4] = {frame.at(at), frame.at(at + 1), frame.at(at + 2),
                                 frame.at(at + 3)};
    at += 4;
    for (std::size_t i = 0; at + i < frame.size(); ++i)
        parsed.payload.push_back(frame[at + i] ^ key[i % 4]);
    return parsed;
}

}  // namespace

TEST(WebSocketClientFrame, EverySizeIsAFinalMaskedBinaryFrameWithTheShortestLengthForm) {
    struct Case {
        std::size_t size;
        std::size_t lengthFieldBytes;
    };
    // Around each length-form boundary, odd tails after the word-wide part, and a video frame.
    const std::vector<Case> cases = {{0, 0},     {1, 0},     {7, 0},     {31, 0},
                                     {125, 0},   {126, 2},   {127, 2},   {1001, 2},
                                     {65535, 2}, {65536, 8}, {100003, 8}};
    const Frame::MaskKey key = {0xA1, 0x00, 0x5C, 0xFF};
    Bytes frame(3, 0xEE);  // a reused buffer with leftovers must not leak into the frame
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes payload = pattern(c.size);
        Frame::build(payload, key, frame);
        ASSERT_EQ(frame.size(), Frame::headerSize(c.size) + c.size);
        const Parsed parsed = parse(frame);
        EXPECT_EQ(parsed.first, 0x82);  // FIN, binary
        EXPECT_TRUE(parsed.masked);
        EXPECT_EQ(parsed.lengthFieldBytes, c.lengthFieldBytes);
        EXPECT_EQ(parsed.length, c.size);
        EXPECT_EQ(parsed.payload, payload);
    }
}

TEST(WebSocketClientFrame, MaskingMatchesByteWiseMaskingAtAnyAlignment) {
    const Frame::MaskKey key = {0x12, 0x34, 0x56, 0x78};
    const Bytes source = pattern(300);
    for (std::size_t offset : {0u, 1u, 3u, 5u}) {
        for (std::size_t size : {0u, 5u, 8u, 33u, 64u, 295u}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " size " << size);
            Bytes out(size + offset + 1, 0);
            Frame::maskCopy(out.data() + offset, source.data() + offset, size, key);
            for (std::size_t i = 0; i < size; ++i)
                ASSERT_EQ(out[offset + i], source[offset + i] ^ key[i % 4]) << i;
            EXPECT_EQ(out[offset + size], 0);  // nothing written past the end
        }
    }
}
