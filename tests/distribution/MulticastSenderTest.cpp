// The send side of the multicast transport, on this machine's loopback only: the "group" here is
// 127.0.0.1, so every datagram goes to a plain UDP socket of the test and nothing can leave the
// machine. Real multicast runs in MulticastNetnsTest.cpp, inside a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "distribution/MulticastTransport.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/DiagLogTail.hpp"
#include "support/TempDir.hpp"

using kalvora::distribution::MulticastTransport;
using kalvora::platform::LANInterfaceCandidate;
using kalvora::runtime::Bytes;
using kalvora::runtime::UniqueFd;

namespace {

// A UDP socket on 127.0.0.1 standing in for the group.
class LoopbackSink {
  public:
    // sin_port is left zero, so bind picks a free port, which getsockname reads back. The 4 MiB
    // receive buffer holds a whole burst of queued sends until drain runs.
    LoopbackSink() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int size = 4 * 1024 * 1024;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    std::uint16_t port() const { return port_; }

    // Every datagram that has arrived so far.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        // 65536 bytes holds any UDP datagram whole.
        Bytes buffer(65536);
        for (;;) {
            // MSG_DONTWAIT ends the loop at the first failure, EAGAIN once empty, so drain returns
            // only what has already arrived. Callers sync the send queue first.
            const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return out;
    }

  private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

Bytes kvhv(std::size_t size, bool key) {
    // Byte 4 is the key flag that the delta and keyframe limits look at. The rest is filler.
    Bytes out = {'K', 'V', 'H', 'V', static_cast<std::uint8_t>(key ? 1 : 0)};
    out.resize(size, 0x42);
    return out;
}

Bytes plain(std::size_t size, std::uint8_t tag) {
    Bytes out(size, tag);
    // A leading 'X' keeps the message from starting with any magic the transport recognizes. size
    // must be at least 1.
    out[0] = 'X';
    return out;
}

// Chunk and parity datagrams both keep the big-endian message ID at bytes 4-7.
std::uint32_t messageIDOf(const Bytes& datagram) {
    return static_cast<std::uint32_t>(datagram[4]) << 24 |
           static_cast<std::uint32_t>(datagram[5]) << 16 |
           static_cast<std::uint32_t>(datagram[6]) << 8 | datagram[7];
}

class MulticastSender : public ::testing::Test {
  protected:
    void SetUp() override {
        transport_ = MulticastTransport::create(&settings_);
        // The second argument overrides the group and the third is the local address to bind. With
        // both set to loopback, every datagram lands in sink_.
        transport_->startSender(sink_.port(), "127.0.0.1", "127.0.0.1");
        ASSERT_TRUE(transport_->isSending());
    }

    // Holds the send queue until the returned promise is fulfilled, so sends pile up.
    std::promise<void> holdQueue() {
        std::promise<void> release;
        // The future is shared through a shared_ptr so the posted task stays copyable. Until
        // set_value is called, the queue's worker blocks, and so does a sync.
        auto held = std::make_shared<std::shared_future<void>>(release.get_future().share());
        transport_->sendQueue().post([held] { held->wait(); });
        return release;
    }
    // Everything queued so far has been written.
    std::vector<Bytes> sent() {
        // An empty task that returns only after all earlier posted work has run, including the
        // writes.
        transport_->sendQueue().sync([] {});
        return sink_.drain();
    }

    kalvora::testing::TempDir dir_;
    kalvora::runtime::SettingsStore settings_{dir_.path() / "settings.json"};
    LoopbackSink sink_;
    std::shared_ptr<MulticastTransport> transport_;
};

}  // namespace

// 1472 bytes still goes as one plain datagram and 1473 is chunked. A KVHV message is chunked even
// at 1000 bytes.
TEST_F(MulticastSender, SmallNonVideoGoesAsOneDatagramAndVideoIsAlwaysChunked) {
    const Bytes probe = plain(1000, 1);
    const Bytes largest = plain(1472, 2);
    transport_->send(probe);
    transport_->send(largest);
    transport_->send(kvhv(1000, true));
    transport_->send(plain(1473, 3));
    const auto datagrams = sent();
    ASSERT_EQ(datagrams.size(), 6U);
    EXPECT_EQ(datagrams[0], probe);
    EXPECT_EQ(datagrams[1], largest);
    // 1000-byte KVHV: one chunk of a one-chunk message, no parity.
    EXPECT_EQ(std::string(datagrams[2].begin(), datagrams[2].begin() + 4), "KVMC");
    EXPECT_EQ(datagrams[2].size(), 12U + 1000U);
    // Low byte of the chunk count: a one-chunk message.
    EXPECT_EQ(datagrams[2][11], 1);
    // 1473 bytes of something else: 1360 + 113 and one parity, under the next message ID.
    EXPECT_EQ(datagrams[3].size(), 12U + 1360U);
    EXPECT_EQ(datagrams[4].size(), 12U + 113U);
    EXPECT_EQ(std::string(datagrams[5].begin(), datagrams[5].begin() + 4), "KVFE");
    // Plain datagrams take no message ID. Each chunked message takes the next one.
    EXPECT_EQ(messageIDOf(datagrams[3]), messageIDOf(datagrams[2]) + 1);
}

// While the queue is held, a delta is refused once 4 sends wait, and any message once 16 wait. 4
// deltas plus 12 keyframes or plain messages reach exactly 16.
TEST_F(MulticastSender, DeltasAreDroppedBeyondFourWaitingAndEverythingBeyondSixteen) {
    auto release = holdQueue();
    for (int i = 0; i < 4; ++i)
        transport_->send(kvhv(100, false));
    EXPECT_EQ(transport_->pendingSendCount(), 4);
    transport_->send(kvhv(100, false));  // a fifth delta: dropped
    Bytes relayDelta = {'K', 'V', 'T', '2', 0};
    relayDelta.resize(17);
    const Bytes inner = kvhv(20, false);
    relayDelta.insert(relayDelta.end(), inner.begin(), inner.end());
    // A KVT2 message wrapping a non-key KVHV counts as a delta under the same limit.
    transport_->send(relayDelta);  // a KVT2 delta too
    EXPECT_EQ(transport_->pendingSendCount(), 4);
    for (int i = 0; i < 12; ++i)
        transport_->send(i % 2 == 0 ? kvhv(100, true) : plain(100, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(transport_->pendingSendCount(), 16);
    transport_->send(kvhv(100, true));  // the seventeenth: dropped although a keyframe
    EXPECT_EQ(transport_->pendingSendCount(), 16);
    release.set_value();
    // Every 100-byte message here is a single datagram, so 16 queued sends give 16 datagrams.
    EXPECT_EQ(sent().size(), 16U);
    EXPECT_EQ(transport_->pendingSendCount(), 0);
}

TEST_F(MulticastSender, RestartDiscardsQueuedSendsAndPicksNewMessageIDs) {
    transport_->send(kvhv(100, true));
    const auto before = sent();
    ASSERT_EQ(before.size(), 1U);

    auto release = holdQueue();
    transport_->send(kvhv(100, true));
    transport_->send(plain(10, 1));
    // Restarting while the queue is held discards the two waiting sends, so nothing appears once
    // the queue is released.
    transport_->startSender(sink_.port(), "127.0.0.1", "127.0.0.1");
    release.set_value();
    EXPECT_TRUE(sent().empty());

    transport_->send(kvhv(100, true));
    const auto after = sent();
    ASSERT_EQ(after.size(), 1U);
    // Random again, not the old sequence continued (a clash has odds of 2 in 2^32).
    EXPECT_NE(messageIDOf(after[0]), messageIDOf(before[0]) + 1);
    EXPECT_NE(messageIDOf(after[0]), messageIDOf(before[0]) + 2);
}

TEST_F(MulticastSender, StopDropsQueuedAndLaterSends) {
    auto release = holdQueue();
    transport_->send(plain(10, 1));
    transport_->stop();
    // Calling stop again changes nothing and must not fail.
    transport_->stop();  // again: harmless
    release.set_value();
    // Sends after stop are dropped too.
    transport_->send(plain(10, 2));
    EXPECT_FALSE(transport_->isSending());
    EXPECT_TRUE(sent().empty());
}

TEST_F(MulticastSender, SenderThatCannotStartIsLoggedAndDropsEverything) {
    kalvora::testing::DiagLogTail log;
    // 192.0.2.1 (a documentation address) is no address of this machine: binding to it fails.
    transport_->startSender(sink_.port(), "127.0.0.1", "192.0.2.1");
    EXPECT_FALSE(transport_->isSending());
    // An unparsable group address also fails start.
    transport_->startSender(sink_.port(), "not-an-address", "127.0.0.1");
    EXPECT_FALSE(transport_->isSending());
    transport_->send(plain(10, 1));
    EXPECT_TRUE(sent().empty());
    const std::string expected = "組播發送端建立失敗（埠 " + std::to_string(sink_.port()) + "）";
    const std::string text = log.text();
    const auto first = text.find(expected);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again past the first match checks that each failed start logged its own line.
    EXPECT_NE(text.find(expected, first + 1), std::string::npos) << text;
}

// The group is read from the setting on each call. Surrounding whitespace is trimmed. Anything
// absent, empty, not four parts, out of range or not multicast falls back to 239.255.42.99.
TEST_F(MulticastSender, GroupComesFromTheSettingOnEveryUse) {
    struct Case {
        std::optional<std::string> stored;
        std::string group;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "239.255.42.99"},
        {" 239.1.2.3\n", "239.1.2.3"},
        {"", "239.255.42.99"},
        {"  \t", "239.255.42.99"},
        {"255.255.255.255", "239.255.42.99"},
        {"239.1.2", "239.255.42.99"},
        {"239.1.2.300", "239.255.42.99"},
        {"classroom", "239.255.42.99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        if (c.stored) {
            // Each case overwrites the previous value, so group() must not cache.
            ASSERT_TRUE(settings_.setString(MulticastTransport::groupSettingKey, *c.stored));
        } else {
            settings_.remove(MulticastTransport::groupSettingKey);
        }
        EXPECT_EQ(transport_->group(), c.group);
    }
}

// An announced group replaces the setting only if it parses to a multicast address. A short form
// fills the last byte, so 239.7 becomes 239.0.0.7. Anything else, or nullopt, leaves the setting
// in force.
TEST_F(MulticastSender, AnAnnouncedGroupOverridesTheSettingOnlyWhenItIsAMulticastGroup) {
    ASSERT_TRUE(settings_.setString(MulticastTransport::groupSettingKey, "239.1.2.3"));
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"239.255.7.7", "239.255.7.7"},
        {" 239.7 ", "239.0.0.7"},       // a short form, as a person may type it
        {"10.254.0.9", "239.1.2.3"},     // a unicast address is never joined
        {"255.255.255.255", "239.1.2.3"},
        {"classroom", "239.1.2.3"},
        {std::nullopt, "239.1.2.3"},
    };
    for (const auto& [announced, group] : cases) {
        SCOPED_TRACE(announced.value_or("(none)"));
        transport_->setGroup(announced);
        EXPECT_EQ(transport_->group(), group);
    }
}

TEST(MulticastInterfaceRanking, BestCandidateWins) {
    const auto addr = [](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    };
    // name, address, wired, primary, link active, physical LAN, first physical LAN
    const auto lan = [&](const char* name, const char* ip, bool wired, bool primary, bool active,
                         bool first = false) {
        // Every candidate built here is marked a physical LAN port.
        return LANInterfaceCandidate{name, addr(ip), wired, primary, active, true, first};
    };
    struct Case {
        std::string what;
        std::vector<LANInterfaceCandidate> candidates;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"nothing to choose from", {}, "0.0.0.0"},
        {"wired primary active beats wired active",
         {lan("eth1", "10.0.0.2", true, false, true), lan("eth0", "10.0.0.1", true, true, true)},
         "10.0.0.1"},
        {"wired active beats primary Wi-Fi",
         {lan("wlan0", "10.0.0.3", false, true, true), lan("eth0", "10.0.0.1", true, false, true)},
         "10.0.0.1"},
        {"primary active Wi-Fi beats a wired port without link",
         {lan("eth0", "10.0.0.1", true, false, false), lan("wlan0", "10.0.0.3", false, true, true)},
         "10.0.0.3"},
        {"the first LAN port among active non-wired, non-primary ones",
         {lan("wlan1", "10.0.0.4", false, false, true),
          lan("wlan0", "10.0.0.3", false, false, true, true)},
         "10.0.0.3"},
        {"any active LAN port, in list order",
         {lan("wlan1", "10.0.0.4", false, false, true),
          lan("wlan2", "10.0.0.5", false, false, true)},
         "10.0.0.4"},
        {"without link: wired first",
         {lan("wlan0", "10.0.0.3", false, true, false),
          lan("eth0", "10.0.0.1", true, false, false)},
         "10.0.0.1"},
        {"without link: primary next",
         {lan("wlan1", "10.0.0.4", false, false, false),
          lan("wlan0", "10.0.0.3", false, true, false)},
         "10.0.0.3"},
        {"without link: the first LAN port next",
         {lan("wlan1", "10.0.0.4", false, false, false),
          lan("wlan0", "10.0.0.3", false, false, false, true)},
         "10.0.0.3"},
        {"without link: any LAN port last",
         {lan("wlan1", "10.0.0.4", false, false, false)},
         "10.0.0.4"},
        {"unusable addresses are skipped",
         {lan("eth0", "169.254.3.4", true, true, true), lan("eth1", "0.0.0.0", true, true, true),
          lan("eth2", "255.255.255.255", true, true, true),
          lan("wlan0", "10.0.0.3", false, false, false)},
         "10.0.0.3"},
        {"virtual interfaces never count",
         {LANInterfaceCandidate{"veth0", addr("10.254.0.1"), true, true, true, false, false}},
         "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared as s_addr, in network byte order.
        EXPECT_EQ(MulticastTransport::selectBestLANInterfaceAddr(c.candidates), addr(c.expected));
    }
}

TEST(MulticastInterfaceRanking, ExplicitAddressIsUsedAsGiven) {
    in_addr expected{};
    inet_pton(AF_INET, "10.254.7.1", &expected);
    // Whitespace around an explicit address is trimmed, and the address is taken without ranking.
    EXPECT_EQ(MulticastTransport::resolveLANInterfaceAddr(" 10.254.7.1 "), expected.s_addr);
}

// With the broadcast's key, each chunked message is framed by its tag datagram, before and
// after; the datagrams in between are exactly those of the untagged sender.
TEST_F(MulticastSender, WithAKeyEachMessageIsFramedByItsTag) {
    const auto key = kalvora::protocol::MediaKey::generate();
    ASSERT_TRUE(key);
    transport_->setMediaKey(*key);
    const Bytes frame = kvhv(5000, true);
    transport_->send(frame);
    transport_->send(plain(200, 7));  // small non-video: one plain datagram, never tagged
    auto datagrams = sent();
    // 5000 bytes makes 4 chunks (3 × 1360 + 920) and one parity for the 4-chunk group. A tag goes
    // before and after, then the plain datagram.
    ASSERT_EQ(datagrams.size(), 1U + 4U + 1U + 1U + 1U);  // tag, 4 chunks, parity, tag, plain
    const auto id = messageIDOf(datagrams[1]);
    const auto expected = kalvora::distribution::MulticastFec::encodeToDatagrams(id, frame);
    // The tags only wrap the message: the datagrams between them match the untagged encoding under
    // the same ID.
    EXPECT_EQ(std::vector<Bytes>(datagrams.begin() + 1, datagrams.begin() + 6), expected);
    for (const auto& tagged : {datagrams[0], datagrams[6]}) {
        const auto tag = kalvora::protocol::MediaAuth::unpackMessageTag(tagged);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->messageID, id);
        EXPECT_EQ(tag->chunkCount, 4);
        // The tag must verify with the key over the whole frame, not over any single datagram.
        EXPECT_TRUE(kalvora::protocol::MediaAuth::verifyMessage(*key, id, tag->tag, frame));
    }
    EXPECT_EQ(datagrams[7], plain(200, 7));

    transport_->setMediaKey(std::nullopt);
    transport_->send(frame);
    // 4 chunks and one parity, with no tags once the key is cleared.
    EXPECT_EQ(sent().size(), 5U);  // untagged again
}
