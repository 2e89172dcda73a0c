// The payloads of the classroom tools beyond the formats and the network cards of a helloAck:
// what is written reads back, and what a sender could use against the student's screen, browser
// or the console's wake-up is refused.
#include <gtest/gtest.h>

#include "protocol/ClassroomTools.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/NetworkCards.hpp"

namespace kalvora::protocol {
namespace {

TEST(WebAddress, OnlyPlainHttpAndHttpsAddressesAreOpened) {
    for (const char* good : {"http://example.org", "https://example.org/a/b?c=1&d=%E4%B8%AD#top",
                             "HTTPS://Example.ORG", "https://10.254.0.1:8443/x",
                             "https://[2001:db8::1]/", "https://school.example/~anna/(1)"})
        EXPECT_FALSE(webAddressProblem(good)) << good;

    const std::string huge = "https://example.org/" + std::string(4096, 'a');
    for (const std::string& bad :
         {std::string(), std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
          std::string("ftp://example.org"), std::string("https:/example.org"),
          std::string("https://"), std::string("https://example.org/a b"),
          std::string("https://exa mple.org"), std::string("https://example.org/\n"),
          std::string("https://example.org/\t"), std::string("https://example.org/\"><script>"),
          std::string("https://school.example@evil.example/"), std::string("https://:80/"),
          std::string("https://example.org:99999/"), std::string("https://-x.example/"),
          std::string("https://example.org/中文"), std::string("data:text/html,hi"),
          std::string(" https://example.org"), huge})
        EXPECT_TRUE(webAddressProblem(bad)) << bad.substr(0, 60);
}

TEST(ClassMessage, PlainTextReadsBackAndEverythingElseIsRefused) {
    // Markup is text: shown as typed, never read.
    for (const std::string& text :
         {std::string("請打開課本第 12 頁"), std::string("<b>bold</b> & <img src=x>"),
          std::string("two\nlines\tand a tab"), std::string(ClassMessage::maxCharacters, 'x'),
          // 500 characters of three bytes each.
          [] {
              std::string s;
              for (std::size_t i = 0; i < ClassMessage::maxCharacters; ++i)
                  s += "字";
              return s;
          }()}) {
        EXPECT_FALSE(messageProblem(text)) << text.substr(0, 40);
        const ClassMessage message{"王老師", text};
        EXPECT_EQ(ClassMessage::decode(message.encoded()), message);
    }

    for (const std::string& bad :
         {std::string(), std::string("   \n\t "), std::string("　"),
          std::string(ClassMessage::maxCharacters + 1, 'x'), std::string(10 * 1024, 'x'),
          std::string("bell\a"), std::string("escape \x1b[2J"), std::string("nul\0here", 8),
          std::string("\r carriage"), std::string("\xc2\x85 next line"),
          std::string("bidi \xe2\x80\xae override"), std::string("bad \xff utf-8"),
          std::string("overlong \xc0\xaf"), std::string("surrogate \xed\xa0\x80")}) {
        EXPECT_TRUE(messageProblem(bad)) << bad.substr(0, 40);
        // What is not UTF-8 cannot be written as JSON at all (the writer puts replacement
        // characters in its place, which read back as text); everything else the reader refuses.
        const bool utf8 = bad.find_first_of("\xff\xc0\xed") == std::string::npos;
        if (utf8) {
            EXPECT_FALSE(ClassMessage::decode(ClassMessage{"老師", bad}.encoded()))
                << bad.substr(0, 40);
        }
    }
    for (const char* unreadable : {"", "text", R"({"text":"hi"})", R"({"from":"a"})",
                                   R"({"from":1,"text":"hi"})", R"(["a","b"])"})
        EXPECT_FALSE(ClassMessage::decode(unreadable)) << unreadable;
    EXPECT_FALSE(ClassMessage::decode(
        ClassMessage{std::string(ClassMessage::maxFromBytes + 1, 'a'), "hi"}.encoded()));
}

TEST(TimedLock, OnlyAReadableDurationShortensALock) {
    EXPECT_EQ(timedLockSeconds(timedLockPayload(600)), 600);
    EXPECT_EQ(timedLockSeconds(timedLockPayload(maxTimedLockMinutes * 60)),
              maxTimedLockMinutes * 60);
    // Whatever cannot be read locks until the teacher unlocks.
    for (const std::optional<std::string>& payload :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("600"), std::optional<std::string>(R"({"seconds":0})"),
          std::optional<std::string>(R"({"seconds":-5})"),
          std::optional<std::string>(R"({"seconds":"600"})"),
          std::optional<std::string>(R"({"seconds":10801})"),
          std::optional<std::string>(R"({"minutes":10})")})
        EXPECT_FALSE(timedLockSeconds(payload)) << payload.value_or("(none)");
}

TEST(NetworkCards, HardwareAddressesAndTheMagicPacket) {
    const auto address = parseHardwareAddress("52:54:00:AB:cd:0F");
    ASSERT_TRUE(address);
    EXPECT_EQ(hardwareAddressText(*address), "52:54:00:ab:cd:0f");
    EXPECT_EQ(parseHardwareAddress("52-54-00-ab-cd-0f"), address);
    for (const char* bad :
         {"", "52:54:00:ab:cd", "52:54:00:ab:cd:0g", "52:54-00:ab:cd:0f", "00:00:00:00:00:00",
          "ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "52:54:00:ab:cd:0f:00"})
        EXPECT_FALSE(parseHardwareAddress(bad)) << bad;

    const auto packet = wakePacket(*address);
    ASSERT_EQ(packet.size(), 102u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(packet[i], 0xFF);
    for (int copy = 0; copy < 16; ++copy)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(packet[6 + copy * 6 + i], (*address)[i]) << copy;

    EXPECT_EQ(ipv4Text("10.254.0.255"), "10.254.0.255");
    EXPECT_FALSE(ipv4Text("10.254.0"));
    EXPECT_FALSE(ipv4Text("fe80::1"));
}

// The cards ride in a key of their own, which a reader of the formats does not know: the
// message it reads and the tag it checks are those of the plain helloAck.
TEST(NetworkCards, TravelInTheHelloAckWithoutChangingWhatTheFormatsRead) {
    const std::optional<std::string> pin = "K7QM-3XRD-9PWA-TT4E";
    auto ack = CommandMessage::withPIN(pin, CommandType::helloAck, "node-1", "PC-01",
                                       std::string("student"), 1000.0);
    const auto plain = ack.encoded();
    ack.networkCards = std::vector<NetworkCard>{{"52:54:00:ab:cd:0f", false, "10.254.0.255"},
                                                {"52:54:00:ab:cd:10", true, std::nullopt}};
    const auto bytes = ack.encoded();
    ASSERT_TRUE(bytes && plain);
    const auto back = CommandMessage::parse(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->networkCards, ack.networkCards);
    EXPECT_EQ(back->authTag, ack.authTag);
    auto withoutCards = *back;
    withoutCards.networkCards.reset();
    EXPECT_EQ(withoutCards, *CommandMessage::parse(*plain));

    // Cards of the wrong shape are left out one by one; too many are not said at all.
    const std::string mixed =
        R"({"type":"helloAck","senderID":"n","senderName":"PC","timestamp":1.0,"networkCards":[)"
        R"({"mac":"52:54:00:ab:cd:0f","broadcast":"10.254.0.255"},{"mac":"nonsense"},7,)"
        R"({"mac":"52:54:00:ab:cd:11","wireless":"yes","broadcast":"not an address"}]})";
    const auto read = CommandMessage::parse(runtime::asBytes(mixed));
    ASSERT_TRUE(read && read->networkCards);
    ASSERT_EQ(read->networkCards->size(), 2u);
    EXPECT_EQ((*read->networkCards)[0], (NetworkCard{"52:54:00:ab:cd:0f", false, "10.254.0.255"}));
    EXPECT_EQ((*read->networkCards)[1], (NetworkCard{"52:54:00:ab:cd:11", false, std::nullopt}));
    std::string many =
        R"({"type":"helloAck","senderID":"n","senderName":"PC","timestamp":1.0,"networkCards":[)";
    for (std::size_t i = 0; i <= maxNetworkCards; ++i)
        many += std::string(i ? "," : "") + R"({"mac":"52:54:00:ab:cd:0f"})";
    many += "]}";
    EXPECT_FALSE(CommandMessage::parse(runtime::asBytes(many))->networkCards);
}

}  // namespace
}  // namespace kalvora::protocol
