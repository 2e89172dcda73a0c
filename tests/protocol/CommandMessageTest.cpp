/*
 * Tests the command envelope and its payloads: the CommandType name table and which types need the
 * classroom PIN, compact JSON encoding and strict parsing of CommandMessage, reading roles and
 * loop rejection from hello payloads, the relay and display payload codecs, and the desk-user key.
 * ProcessPin controls whether a PIN is present by rewriting the process argument list, so tests
 * that depend on tag presence create one before building any message. parseText turns text into
 * bytes before CommandMessage::parse, so invalid UTF-8 and non-JSON inputs reach the parser
 * unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/CommandMessage.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/ProcessArguments.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::asBytes;
using kalvora::runtime::asText;
using nlohmann::json;

namespace {

// Takes the raw bytes of the string, so the test inputs can include byte sequences that are not
// valid UTF-8.
std::optional<CommandMessage> parseText(const std::string& text) { return CommandMessage::parse(asBytes(text)); }

// The process's PIN for one test, restored afterwards.
class ProcessPin {
public:
    // With a value, the arguments become the program name plus "--classroom-pin" and the PIN.
    // Without one, only the program name is left, so any message built in the test sees no PIN.
    explicit ProcessPin(const std::optional<std::string>& pin) {
        if (pin) {
            kalvora::runtime::setProcessArguments({"test", "--classroom-pin", *pin});
        } else {
            kalvora::runtime::setProcessArguments({"test"});
        }
    }
    // Always resets to the bare argument list, whatever was there before, so a test with a
    // ProcessPin ends with no PIN set.
    ~ProcessPin() { kalvora::runtime::setProcessArguments({"test"}); }
};

}  // namespace

// The names array must list every type in allCommandTypes() order. Each index checks the name in
// both directions and checks that only deleteAllFiles and setAdminPassword require the PIN.
TEST(CommandType, RawValuesAreCaseNamesInDeclarationOrder) {
    const char* names[] = {"hello",
                           "helloAck",
                           "lock",
                           "unlock",
                           "shutdown",
                           "restart",
                           "launchApp",
                           "deleteAllFiles",
                           "wipeResult",
                           "setAdminPassword",
                           "setBrightness",
                           "streamStart",
                           "streamFrame",
                           "streamStop",
                           "switchDisplay",
                           "requestKeyframe",
                           "relayRegister",
                           "relayAssign",
                           "relayTelemetry",
                           "relayDegrade",
                           "multicastProbeStart",
                           "multicastProbeReport",
                           "multicastProbeStop",
                           "ping",
                           "pong",
                           "studentState",
                           "multicastGroup",
                           "requestUnicast",
                           "watchScreen",
                           "remoteInput",
                           "logOff",
                           "showMessage",
                           "openUrl",
                           "commandResult"};
    // Asserted rather than expected, so the loop below can never index past the end of the shorter
    // list.
    ASSERT_EQ(std::size(names), allCommandTypes().size());
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const CommandType type = allCommandTypes()[i];
        EXPECT_EQ(rawValue(type), names[i]);
        EXPECT_EQ(commandTypeFromRaw(names[i]), type);
        EXPECT_EQ(requiresClassroomPIN(type),
                  type == CommandType::deleteAllFiles || type == CommandType::setAdminPassword);
    }
    // Name lookup is case-sensitive: "Lock" does not match "lock".
    EXPECT_EQ(commandTypeFromRaw("Lock"), std::nullopt);
}

// With no PIN, no authTag is set, and the absent payload and tag are left out as keys, which
// leaves exactly the four required keys.
TEST(CommandMessage, EnvelopeIsCompactJsonWithTimestampSince2001AndOptionalKeysLeftOut) {
    ProcessPin noPin(std::nullopt);
    // The arguments are type, senderID, senderName, payload and timestamp. The timestamp is given
    // explicitly, so the exact value can be compared below.
    const CommandMessage msg(CommandType::lock, "", "", std::nullopt, 787'123'456.25);
    EXPECT_FALSE(msg.authTag.has_value());
    const auto bytes = msg.encoded();
    ASSERT_TRUE(bytes);
    const std::string text(asText(*bytes));
    // No spaces or newlines anywhere means the encoder writes compact JSON, with no pretty
    // printing.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const json j = json::parse(text);
    EXPECT_EQ(j.size(), 4U);
    EXPECT_EQ(j["type"], "lock");
    EXPECT_EQ(j["senderID"], "");
    EXPECT_EQ(j["senderName"], "");
    EXPECT_TRUE(j["timestamp"].is_number_float());
    // Exact equality holds because 787123456.25 has a fractional part of one quarter, which a
    // double stores without rounding.
    EXPECT_EQ(j["timestamp"].get<double>(), 787'123'456.25);
}

TEST(CommandMessage, DefaultTimestampIsNowSince2001) {
    // The default timestamp is bracketed by two clock reads taken just before and just after
    // construction.
    const double before = kalvora::runtime::Clocks::wallSecondsSinceReferenceDate();
    const CommandMessage msg(CommandType::ping);
    const double after = kalvora::runtime::Clocks::wallSecondsSinceReferenceDate();
    EXPECT_GE(msg.timestamp, before);
    EXPECT_LE(msg.timestamp, after);
}

// With a PIN set, the constructor fills in authTag on its own; decoding the encoded bytes must
// give back an equal message, including the non-ASCII sender name and the tag.
TEST(CommandMessage, RoundTripWithPinKeepsEveryFieldIncludingTheTag) {
    ProcessPin pin(std::string("8642"));
    const CommandMessage msg(CommandType::setBrightness, "ID-1", "老師", std::string("0.75"));
    ASSERT_TRUE(msg.authTag.has_value());
    const auto decoded = CommandMessage::decode(*msg.encoded());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, msg);
}

TEST(CommandMessage, ExplicitTagIsKeptAsGiven) {
    ProcessPin pin(std::string("8642"));
    // The sixth argument is an explicit tag, and it takes the place of the one the PIN would
    // otherwise produce.
    const CommandMessage msg(CommandType::lock, "", "", std::nullopt, 1.0, std::string("given"));
    EXPECT_EQ(msg.authTag, "given");
}

TEST(CommandMessage, StrictReadingRefusesMissingKeysWrongTypesAndUnknownTypes) {
    const std::string good = R"({"type":"lock","senderID":"a","senderName":"b","timestamp":1.5})";
    ASSERT_TRUE(parseText(good));
    // Each entry breaks one rule: a missing required key, a wrongly cased type, a wrongly typed
    // field, a text timestamp, a non-string payload or authTag, an array at the top level,
    // truncated JSON, empty input, non-UTF-8 bytes, or a malformed UTF-8 sequence inside a string.
    const std::string bad[] = {
        R"({"senderID":"a","senderName":"b","timestamp":1.5})",
        R"({"type":"lock","senderName":"b","timestamp":1.5})",
        R"({"type":"lock","senderID":"a","timestamp":1.5})",
        R"({"type":"lock","senderID":"a","senderName":"b"})",
        R"({"type":"Lock","senderID":"a","senderName":"b","timestamp":1.5})",
        R"({"type":"lock","senderID":1,"senderName":"b","timestamp":1.5})",
        R"({"type":"lock","senderID":"a","senderName":"b","timestamp":"2025-03-01T00:00:00Z"})",
        R"({"type":"lock","senderID":"a","senderName":"b","timestamp":1.5,"payload":5})",
        R"({"type":"lock","senderID":"a","senderName":"b","timestamp":1.5,"authTag":false})",
        R"(["lock"])",
        R"({"type":"lock","senderID":"a","senderName":"b","timestamp":1.5)",
        "",
        "\xff\xfe",
        "{\"type\":\"lock\",\"senderID\":\"\xc3\x28\",\"senderName\":\"b\",\"timestamp\":1.5}",
    };
    for (const auto& text : bad) EXPECT_FALSE(parseText(text)) << text;

    // A null payload or authTag reads as absent, unknown keys like "extra" are ignored, and an
    // integer timestamp is accepted as the double 3.0.
    const auto nulls = parseText(R"({"type":"ping","senderID":"","senderName":"","timestamp":3,"payload":null,"authTag":null,"extra":1})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->payload);
    EXPECT_FALSE(nulls->authTag);
    EXPECT_EQ(nulls->timestamp, 3.0);
}

TEST(CommandMessage, DeclaredRoleReadsWordsAndRegisterPayloads) {
    struct Case {
        std::optional<std::string> payload;
        std::optional<PeerNodeRole> role;
    };
    // Bare words are trimmed and matched without regard to case. A JSON object counts only if it
    // has role, nodeID and nodeName, so {"role":"relay"} alone gives no role. Blank text or an
    // unknown word also gives none.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {std::string(" \n"), std::nullopt},
        {std::string(" Relay\n"), PeerNodeRole::relay},
        {std::string("TEACHER"), PeerNodeRole::teacher},
        {std::string(R"({"role":"student","nodeID":"n","nodeName":"m"})"), PeerNodeRole::student},
        {std::string(R"( {"role":"relay","nodeID":"n","nodeName":"m","listenPort":4477} )"), PeerNodeRole::relay},
        {std::string("observer"), std::nullopt},
        {std::string(R"({"role":"relay"})"), std::nullopt},
    };
    for (const auto& c : cases) {
        // The PIN is passed explicitly as absent here, so the process arguments do not affect
        // these messages.
        const auto msg = CommandMessage::withPIN(std::nullopt, CommandType::hello, "S", "N", c.payload, 0.0);
        EXPECT_EQ(msg.declaredRole(), c.role) << c.payload.value_or("<none>");
    }
}

TEST(CommandMessage, LoopRejectionIsExactHelloAckPayload) {
    // Only a helloAck whose payload is exactly "loop-rejected" qualifies. A trailing space, or the
    // same text sent in a hello, does not.
    EXPECT_TRUE(CommandMessage::loopRejectedAck("T", "TeacherApp").isLoopRejected());
    EXPECT_FALSE(CommandMessage::withPIN(std::nullopt, CommandType::helloAck, "", "", std::string("loop-rejected "))
                     .isLoopRejected());
    EXPECT_FALSE(CommandMessage::withPIN(std::nullopt, CommandType::hello, "", "", std::string("loop-rejected"))
                     .isLoopRejected());
    // A helloAck with no role carries no payload at all. A role is written as its lowercase word,
    // not as JSON.
    EXPECT_EQ(CommandMessage::helloAck(std::nullopt).payload, std::nullopt);
    EXPECT_EQ(CommandMessage::helloAck(PeerNodeRole::relay).payload, "relay");
    EXPECT_EQ(CommandMessage::hello(PeerNodeRole::teacher, "ID", "TeacherApp").payload, "teacher");
}

TEST(RelayPayloads, RoundTripThroughFactoriesAndStrictReaders) {
    RelayAssignPayload assign{"R1", 2, {{"S1", "Student 1", std::string("10.254.0.2"), 4477}, {"S2", "學生 2", std::nullopt, std::nullopt}}, true};
    const auto assignMsg = CommandMessage::relayAssign(assign, "T", "TeacherApp");
    EXPECT_EQ(decodeJSONPayload<RelayAssignPayload>(assignMsg.payload), assign);
    const json assignJson = json::parse(*assignMsg.payload);
    EXPECT_FALSE(assignJson["targets"][1].contains("host"));

    RelayRegisterPayload reg{PeerNodeRole::relay, "N1", "Relay One", 4477, 1, true};
    EXPECT_EQ(decodeJSONPayload<RelayRegisterPayload>(CommandMessage::relayRegister(reg).payload), reg);

    // Fields not set here keep their defaults, and the equality check compares those too.
    RelayTelemetryPayload tele;
    tele.relayID = "R1";
    tele.upstreamConnected = true;
    tele.downstreamCount = 3;
    // The largest uint64 must come back exactly, which it would not if the reader parsed the
    // number as a double.
    tele.forwardedVideoFrames = 18'446'744'073'709'551'615ULL;
    tele.congestedEvents = 7;
    tele.timestampMs = 1'740'000'000'123ULL;
    EXPECT_EQ(decodeJSONPayload<RelayTelemetryPayload>(CommandMessage::relayTelemetry(tele).payload), tele);

    RelayDegradePayload degrade{StreamTier::secondary, std::string("S9"), std::string("relay-congestion+2")};
    const auto degradeMsg = CommandMessage::relayDegrade(degrade);
    // The tier is written as an integer; secondary is 1.
    EXPECT_EQ(json::parse(*degradeMsg.payload)["targetTier"], 1);
    EXPECT_EQ(RelayDegradePayload::decode(degradeMsg.payload), degrade);

    DisplayDescriptor display{69, 0, "DP-1", 1920, 1080, true, 1.0};
    EXPECT_EQ(decodeJSONPayload<DisplayDescriptor>(encodeJSONPayload(display)), display);
    // The title is the name followed by the size in brackets, and the parenthesised suffix appears
    // only while isPrimary is true.
    EXPECT_EQ(display.displayTitle(), "DP-1 [1920x1080] (主螢幕)");
    display.isPrimary = false;
    EXPECT_EQ(display.displayTitle(), "DP-1 [1920x1080]");
}

TEST(RelayPayloads, StrictReadersRefuseWrongShapes) {
    // Refused in order: a text boolean, a fractional slot, a target without peerName, a port above
    // the 16-bit range, and targets given as an object instead of an array.
    const std::string bad[] = {
        R"({"relayID":"R","relaySlot":1,"targets":[],"replaceExisting":"yes"})",
        R"({"relayID":"R","relaySlot":1.5,"targets":[],"replaceExisting":true})",
        R"({"relayID":"R","relaySlot":1,"targets":[{"peerID":"S"}],"replaceExisting":true})",
        R"({"relayID":"R","relaySlot":1,"targets":[{"peerID":"S","peerName":"n","port":70000}],"replaceExisting":true})",
        R"({"relayID":"R","relaySlot":1,"targets":{},"replaceExisting":true})",
    };
    for (const auto& text : bad) EXPECT_FALSE(decodeJSONPayload<RelayAssignPayload>(text)) << text;
    // A whole number written as 1.0 is accepted as a slot, and a null host reads as absent.
    EXPECT_TRUE(decodeJSONPayload<RelayAssignPayload>(
        std::string(R"({"relayID":"R","relaySlot":1.0,"targets":[{"peerID":"S","peerName":"n","host":null}],"replaceExisting":true})")));
    // A negative value for an unsigned counter is refused.
    EXPECT_FALSE(decodeJSONPayload<RelayTelemetryPayload>(
        std::string(R"({"relayID":"R","upstreamConnected":true,"downstreamCount":0,"forwardedVideoFrames":-1,"forwardedAudioPackets":0,"controlMessagesForwarded":0,"droppedVideoFrames":0,"cachedIDRsServed":0,"congestedEvents":0,"timestampMs":0})")));
    EXPECT_FALSE(decodeJSONPayload<RelayRegisterPayload>(std::nullopt));
}

TEST(RelayPayloads, LenientReadersOfRegisterAndDegrade) {
    // The lenient reader accepts a bare role word and fills nodeID and nodeName from the fallback
    // arguments, leaving the other fields absent. Blank text or an unknown word is refused.
    const auto bare = RelayRegisterPayload::decode(std::string("relay"), "F-ID", "F-Name");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (RelayRegisterPayload{PeerNodeRole::relay, "F-ID", "F-Name", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(RelayRegisterPayload::decode(std::string("  "), "F", "N"));
    EXPECT_FALSE(RelayRegisterPayload::decode(std::string("boss"), "F", "N"));

    struct Case {
        std::optional<std::string> text;
        std::optional<StreamTier> tier;
    };
    // A tier can be given as a trimmed, case-insensitive name or as the digit 0 or 1. The value 2
    // is out of range whether it is bare or in JSON, and empty or absent text reads as nothing.
    const Case cases[] = {
        {std::string("1"), StreamTier::secondary},
        {std::string("  SECONDARY \n"), StreamTier::secondary},
        {std::string("primary"), StreamTier::primary},
        {std::string("0"), StreamTier::primary},
        {std::string("2"), std::nullopt},
        {std::string(R"({"targetTier":2})"), std::nullopt},
        {std::string(""), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = RelayDegradePayload::decode(c.text);
        EXPECT_EQ(read ? std::optional(read->targetTier) : std::nullopt, c.tier) << c.text.value_or("<none>");
        // Every case that yields a result has non-empty text, so front() is only reached on a
        // non-empty string. The bare forms carry only the tier.
        if (read && c.text && c.text->front() != '{') {
            EXPECT_FALSE(read->targetPeerID);
            EXPECT_FALSE(read->reason);
        }
    }
}

// Who is at a lab machine's desk rides in a key of its own: kept through the trip (the empty
// name too: nobody logged in), left out when not said, and a name no account has reads as not
// said.
TEST(CommandMessage, DeskUserTravelsInAKeyOfItsOwn) {
    struct Case {
        std::optional<std::string> sent;
        std::optional<std::string> read;
    };
    // One byte over the limit: the key is still written because a value was sent, but the reader
    // treats it as not said.
    const std::string tooLong(CommandMessage::maxDeskUserBytes + 1, 'a');
    for (const auto& c : {Case{"anna", "anna"}, Case{"", ""}, Case{std::nullopt, std::nullopt},
                          Case{tooLong, std::nullopt}}) {
        CommandMessage message(CommandType::pong, "node-1", "PC-01", std::string("1.5"), 1.0);
        message.deskUser = c.sent;
        const auto bytes = message.encoded();
        ASSERT_TRUE(bytes);
        const std::string text(bytes->begin(), bytes->end());
        // The deskUser key appears exactly when a value was set, even when that value is an empty
        // string.
        EXPECT_EQ(text.find("deskUser") != std::string::npos, c.sent.has_value()) << text;
        const auto back = CommandMessage::parse(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->deskUser, c.read) << text.substr(0, 120);
        // The desk user must not disturb the payload, which travels in its own key.
        EXPECT_EQ(back->payload, message.payload);
    }
}
