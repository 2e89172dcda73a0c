// Control messages arrive from anyone on the classroom network before their tag is checked:
// their size and nesting are bounded before a parser builds anything.

#include <gtest/gtest.h>

#include <string>

#include "protocol/CommandMessage.hpp"
#include "protocol/JsonLimits.hpp"
#include "protocol/RelayPayloads.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::asBytes;

namespace {

std::string nested(int depth, std::string_view inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

std::string envelopeWithPayload(const std::string& payload) {
    return R"({"type":"relayAssign","senderID":"t","senderName":"TeacherApp","timestamp":1,"payload":)" +
           payload + "}";
}

}  // namespace

TEST(JsonLimits, NestingScanCountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        int maxDepth;
        bool within;
    };
    const Case cases[] = {
        {"{}", 1, true},
        {nested(8), 8, true},
        {nested(9), 8, false},
        {R"({"a":[{"b":[1]}]})", 4, true},
        {R"({"a":[{"b":[1]}]})", 3, false},
        // Brackets in strings, escaped quotes included, are text.
        {R"({"a":"[[[[[[[[[[[[\"[[[[[[["})", 1, true},
        {R"(["\\",[[]]])", 3, true},
        {R"(["\\",[[]]])", 2, false},
        // Stray closers cannot be used to hide depth.
        {"]]]]" + nested(3), 3, true},
        {"]]]]" + nested(4), 3, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonLimits::nestingWithin(c.text, c.maxDepth), c.within) << c.text;
}

TEST(JsonLimits, DeepOrOversizedMessagesAreRefusedUnparsedAndOrdinaryOnesRead) {
    // One megabyte of opening brackets: refused by the scan at the ninth byte.
    const std::string deep(1 << 20, '[');
    EXPECT_FALSE(CommandMessage::parse(asBytes(deep)));
    EXPECT_FALSE(
        CommandMessage::parse(asBytes(envelopeWithPayload(nested(JsonLimits::maxNestingDepth)))));

    // Just under and just over the size limit, with a string payload (depth 1).
    const std::string head =
        R"({"type":"wipeResult","senderID":"s","senderName":"n","timestamp":1,"payload":")";
    const std::string tail = "\"}";
    const std::size_t fill = JsonLimits::maxControlMessageBytes - head.size() - tail.size();
    EXPECT_TRUE(CommandMessage::parse(asBytes(head + std::string(fill, 'x') + tail)));
    EXPECT_FALSE(CommandMessage::parse(asBytes(head + std::string(fill + 1, 'x') + tail)));

    // The limit sits far below the media limit and far above the largest real message.
    RelayAssignPayload assign{"relay-1", 1, {}, true};
    for (int i = 0; i < 50; ++i)
        assign.targets.push_back(
            {"student-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef",
             "三年二班第" + std::to_string(i) + "號電腦", "10.254.17." + std::to_string(i), 4477});
    const auto encoded = CommandMessage::relayAssign(assign, "t", "TeacherApp").encoded();
    ASSERT_TRUE(encoded);
    EXPECT_LT(encoded->size() * 4, JsonLimits::maxControlMessageBytes);
    const auto read = CommandMessage::parse(*encoded);
    ASSERT_TRUE(read);
    EXPECT_EQ(decodeJSONPayload<RelayAssignPayload>(read->payload), assign);
}

TEST(JsonLimits, PayloadReadersAreBoundedToo) {
    // The payload is a string inside the envelope, so the envelope's scan does not see its depth.
    EXPECT_FALSE(decodeJSONPayload<RelayAssignPayload>(std::optional<std::string>(nested(100000))));
    EXPECT_FALSE(decodeJSONPayload<RelayTelemetryPayload>(std::optional<std::string>(
        std::string(JsonLimits::maxControlMessageBytes + 1, ' ') + "{}")));
}
