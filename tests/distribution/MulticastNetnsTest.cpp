// Real multicast between transports, only inside the private network namespace of scripts/netns
// (nothing may reach the machine's own network); elsewhere these cases report themselves
// skipped. ctest runs them through the fixture (see tests/CMakeLists.txt):
//
//   scripts/netns -- kalvora_distribution_tests --gtest_filter='MulticastNetns.*'
//   KALVORA_NETNS_LOSS=0.01 scripts/netns -- kalvora_distribution_tests
//   --gtest_filter='MulticastLoss.*'
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distribution/BroadcastRouter.hpp"
#include "distribution/MulticastProbeStats.hpp"
#include "distribution/MulticastTransport.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/DiagLogTail.hpp"
#include "support/TempDir.hpp"

using kalvora::distribution::BroadcastRouter;
using kalvora::distribution::MulticastProbeStats;
using kalvora::distribution::MulticastTransport;
using kalvora::runtime::Bytes;
using namespace std::chrono_literals;

namespace {

constexpr auto patience = 20s;
constexpr std::uint16_t testPort = 7100;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

bool inNamespace() {
    return !env("KALVORA_NETNS_IFACE").empty() && !env("KALVORA_NETNS_A_ADDR").empty();
}

// Messages as the receiver's callback hands them over.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> messages;

    MulticastTransport::DataHandler handler() {
        return [this](Bytes message) {
            {
                std::lock_guard lock(mutex);
                messages.push_back(std::move(message));
            }
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = patience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return messages.size() >= count; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

// Threads of this process carrying the receive thread's name (Linux keeps 15 bytes of it).
int receiveThreads() {
    const std::string name = std::string(MulticastTransport::receiveThreadName).substr(0, 15);
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// For a thread that ends on its own (not joined by the caller): true once it is gone.
bool receiveThreadsEnd() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (receiveThreads() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return receiveThreads() == 0;
}

// A message whose bytes tell its number and size apart from every other.
Bytes numbered(std::string_view magic, bool key, std::uint32_t number, std::size_t size) {
    Bytes out(magic.begin(), magic.end());
    if (magic == "KVHV")
        out.push_back(key ? 1 : 0);
    kalvora::runtime::appendU32BE(out, number);
    const std::size_t header = out.size();
    out.resize(size);
    for (std::size_t i = header; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(number * 31 + i * 7 + i / 997);
    return out;
}

class MulticastNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!inNamespace())
            GTEST_SKIP() << "runs only inside scripts/netns (ctest: netns.Multicast)";
        address_ = env("KALVORA_NETNS_A_ADDR");
        settings_.setString(MulticastTransport::groupSettingKey, "239.255.42.98");
        receiver_ = MulticastTransport::create(&settings_);
        sender_ = MulticastTransport::create(&settings_);
    }

    void startBoth(Inbox& inbox) {
        receiver_->startReceiver(testPort, address_, inbox.handler());
        ASSERT_TRUE(receiver_->isReceiving());
        sender_->startSender(testPort, std::nullopt, address_);
        ASSERT_TRUE(sender_->isSending());
    }

    std::string address_;
    kalvora::testing::TempDir dir_;
    kalvora::runtime::SettingsStore settings_{dir_.path() / "settings.json"};
    // Declared before the transports: a receive thread may use them until its transport is gone.
    Inbox inbox_;
    Inbox otherInbox_;
    MulticastProbeStats stats_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> lateDeliveries_{0};
    std::shared_ptr<MulticastTransport> receiver_;
    std::shared_ptr<MulticastTransport> sender_;
};

}  // namespace

TEST_F(MulticastNetns, MessagesOfEveryKindArriveWhole) {
    Inbox& inbox = inbox_;
    startBoth(inbox);
    std::vector<Bytes> sent = {
        numbered("KVMP", false, 1, 1000),       // one plain datagram
        numbered("KVHV", true, 2, 1000),        // one chunk
        numbered("KVHV", true, 3, 150'000),     // a 1080p keyframe: paced chunks and parities
        numbered("DATA", false, 4, 1473),       // just too large for one datagram
        numbered("KVHV", false, 5, 1360 * 16),  // exactly 16 chunks: not paced
    };
    // One at a time: a message overtaken by a newer complete one would be abandoned.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sender_->send(sent[i]);
        ASSERT_TRUE(inbox.waitFor(i + 1)) << "message " << i;
    }
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.messages, sent);
}

TEST_F(MulticastNetns, StopDuringABurstWakesTheThreadAndJoinsIt) {
    std::atomic<bool>& stopped = stopped_;
    std::atomic<int>& lateDeliveries = lateDeliveries_;
    Inbox& inbox = inbox_;
    auto handler = inbox.handler();
    receiver_->startReceiver(testPort, address_,
                             [&stopped, &lateDeliveries, handler](Bytes message) {
                                 if (stopped)
                                     ++lateDeliveries;
                                 handler(std::move(message));
                             });
    sender_->startSender(testPort, std::nullopt, address_);
    ASSERT_EQ(receiveThreads(), 1);

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (std::uint32_t n = 0; flooding; ++n) {
            sender_->send(numbered("KVHV", true, n, 20'000));
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(inbox.waitFor(20));
    receiver_->stop();
    stopped = true;
    // stop() returned after joining: the thread is gone and nothing is delivered any more.
    EXPECT_EQ(receiveThreads(), 0);
    EXPECT_FALSE(receiver_->isReceiving());
    const std::size_t atStop = inbox.size();
    EXPECT_FALSE(inbox.waitFor(atStop + 1, 200ms));
    flooding = false;
    flood.join();
    EXPECT_EQ(lateDeliveries, 0);
}

TEST_F(MulticastNetns, ReceiverEndsWhenStoppedFromItsCallbackOrDropped) {
    Inbox& inbox = inbox_;
    auto handler = inbox.handler();
    std::weak_ptr<MulticastTransport> weak = receiver_;
    receiver_->startReceiver(testPort, address_, [handler, weak](Bytes message) {
        handler(std::move(message));
        if (auto self = weak.lock())
            self->stop();  // from the receive thread itself: must not wait for itself
    });
    sender_->startSender(testPort, std::nullopt, address_);
    sender_->send(numbered("KVHV", true, 1, 5000));
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_TRUE(receiveThreadsEnd());

    // Dropping the last owner ends the thread too: it holds the transport only weakly (when the
    // thread itself held it for a moment, the transport ends there and the thread after it).
    receiver_->startReceiver(testPort, address_, otherInbox_.handler());
    ASSERT_EQ(receiveThreads(), 1);
    receiver_.reset();
    EXPECT_TRUE(receiveThreadsEnd());
}

TEST_F(MulticastNetns, JoinFailureIsLoggedAndNothingRuns) {
    kalvora::testing::DiagLogTail log;
    Inbox& inbox = inbox_;
    // 192.0.2.1 is no address of this namespace: the group cannot be joined there.
    receiver_->startReceiver(testPort, "192.0.2.1", inbox.handler());
    EXPECT_FALSE(receiver_->isReceiving());
    EXPECT_EQ(receiveThreads(), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("組播加入群組失敗 (239.255.42.98:7100): errno="), std::string::npos)
        << text;
    EXPECT_NE(text.find("組播接收啟動失敗（埠 7100）"), std::string::npos) << text;
}

TEST_F(MulticastNetns, RouterInMulticastModeFeedsTheGroup) {
    Inbox& inbox = inbox_;
    receiver_->startReceiver(MulticastTransport::videoPort, address_, inbox.handler());
    BroadcastRouter router({}, {}, {}, &settings_);
    router.multicastVideo().startSender(MulticastTransport::videoPort, std::nullopt, address_);
    BroadcastRouter::Snapshot s;
    s.isActive = true;
    s.useMulticast = true;
    router.installSnapshot(s);
    const Bytes frame = numbered("KVHV", true, 7, 40'000);
    router.handlePrimaryFrame(frame);
    ASSERT_TRUE(inbox.waitFor(1));
    const auto packet = kalvora::protocol::RelayFramePacket::unpack(inbox.messages[0]);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->innerKVHV, frame);
    EXPECT_EQ(packet->seq, 0U);
    // clear() stops the sender with the broadcast.
    router.clear();
    EXPECT_FALSE(router.multicastVideo().isSending());
}

TEST_F(MulticastNetns, ProbePacketsAreCountedWithoutGaps) {
    MulticastProbeStats& stats = stats_;
    Inbox& inbox = inbox_;
    auto handler = inbox.handler();
    receiver_->startReceiver(MulticastTransport::probePort, address_,
                             [&stats, handler](Bytes message) {
                                 stats.record(message);
                                 handler(std::move(message));
                             });
    sender_->startSender(MulticastTransport::probePort, std::nullopt, address_);
    for (std::uint32_t seq = 1; seq <= 200; ++seq) {
        sender_->send(MulticastProbeStats::makeProbePacket(seq, 2));
        if (seq % 10 == 0) {
            ASSERT_TRUE(inbox.waitFor(seq));
        }
    }
    ASSERT_TRUE(inbox.waitFor(200));
    EXPECT_EQ(stats.totalPackets(), 200);
    EXPECT_EQ(stats.totalBytes(), 200 * 1472);
    EXPECT_EQ(stats.windowStats().lossPercent, 0.0);
}

// With random datagram loss injected by the fixture (KALVORA_NETNS_LOSS), parity must rebuild
// most messages. At 1 % loss a 100 kB message (84 datagrams) arrives untouched only 43 % of the
// time, so a delivered share far above that proves recovery; the bound is generous for noise.
TEST(MulticastLoss, ParityRecoversMostMessagesUnderRandomLoss) {
    if (!inNamespace() || env("KALVORA_NETNS_LOSS").empty())
        GTEST_SKIP() << "runs only inside scripts/netns with KALVORA_NETNS_LOSS (ctest: "
                        "netns.MulticastLoss)";
    const double loss = std::atof(env("KALVORA_NETNS_LOSS").c_str());
    const std::string address = env("KALVORA_NETNS_A_ADDR");
    kalvora::testing::TempDir dir;
    kalvora::runtime::SettingsStore settings(dir.path() / "settings.json");
    Inbox inbox;  // before the transports, which may use it until they are gone
    auto receiver = MulticastTransport::create(&settings);
    auto sender = MulticastTransport::create(&settings);
    receiver->startReceiver(testPort, address, inbox.handler());
    sender->startSender(testPort, std::nullopt, address);

    constexpr std::uint32_t messages = 300;
    std::vector<Bytes> sent;
    for (std::uint32_t n = 0; n < messages; ++n) {
        sent.push_back(numbered("KVHV", true, n, 100'000));
        sender->send(sent.back());
        std::this_thread::sleep_for(8ms);  // about a 30 fps stream of large frames
    }
    sender->sendQueue().sync([] {});
    inbox.waitFor(messages, 1s);  // stragglers; a short wait, most are lost for good by now
    receiver->stop();

    std::lock_guard lock(inbox.mutex);
    for (const Bytes& message : inbox.messages) {
        const std::size_t n = static_cast<std::size_t>(message[5]) << 24 |
                              static_cast<std::size_t>(message[6]) << 16 |
                              static_cast<std::size_t>(message[7]) << 8 | message[8];
        ASSERT_LT(n, sent.size());
        ASSERT_EQ(message, sent[n]) << "message " << n << " arrived corrupted";
    }
    const double delivered = static_cast<double>(inbox.messages.size()) / messages;
    std::printf("loss %.3f: %.1f %% of %u messages delivered\n", loss, delivered * 100, messages);
    if (loss <= 0.011) {
        EXPECT_GE(delivered, 0.85);
    } else {
        EXPECT_GT(delivered, 0.0);
    }
}

// A datagram sent to the receiving machine's own address, shaped as a single-chunk message far
// ahead of the stream: bound to every address, the receiver took it and then dropped the next
// 4096 real messages as stale.
TEST_F(MulticastNetns, AUnicastDatagramToTheReceiversPortNeverReachesTheReassembler) {
    Inbox& inbox = inbox_;
    startBoth(inbox);
    Bytes poison = {'K', 'V', 'M', 'C'};
    kalvora::runtime::appendU32BE(poison, 4000);
    kalvora::runtime::appendU16BE(poison, 0);
    kalvora::runtime::appendU16BE(poison, 1);
    poison.resize(20, 'X');
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(testPort);
    ASSERT_EQ(inet_pton(AF_INET, address_.c_str(), &target.sin_addr), 1);
    ASSERT_EQ(::sendto(fd, poison.data(), poison.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
              static_cast<ssize_t>(poison.size()));
    ::close(fd);
    for (std::uint32_t n = 1; n <= 3; ++n) sender_->send(numbered("KVHV", n == 1, n, 4000));
    ASSERT_TRUE(inbox.waitFor(3));
    std::lock_guard lock(inbox.mutex);
    ASSERT_EQ(inbox.messages.size(), 3u);
    for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(inbox.messages[n - 1], numbered("KVHV", n == 1, n, 4000));
}

// Joined source-specifically, a receiver takes the group's datagrams from the teacher alone.
TEST_F(MulticastNetns, ASourceSpecificJoinTakesTheNamedSendersDatagramsOnly) {
    Inbox fromTeacher;
    Inbox fromOther;
    auto teacherOnly = MulticastTransport::create(&settings_);
    teacherOnly->startReceiver(testPort, address_, fromTeacher.handler(), address_);
    ASSERT_TRUE(teacherOnly->isReceiving());
    receiver_->startReceiver(testPort, address_, fromOther.handler(), std::string("10.254.254.254"));
    ASSERT_TRUE(receiver_->isReceiving());
    sender_->startSender(testPort, std::nullopt, address_);
    for (std::uint32_t n = 1; n <= 3; ++n) sender_->send(numbered("KVHV", n == 1, n, 4000));
    ASSERT_TRUE(fromTeacher.waitFor(3));
    // Both sockets get their copies at the same moment: by now the other would have had them.
    EXPECT_EQ(fromOther.size(), 0u);
    teacherOnly->stop();
}
