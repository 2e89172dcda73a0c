// A connection told to read slowly takes in its messages no faster than the limit, whole and in
// order. Only a lower bound on the time is checked: the limiter guarantees it, and a slow machine
// can only make the span longer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "LoopbackListener.hpp"
#include "net/PeerConnection.hpp"
#include "runtime/SerialQueue.hpp"

using namespace kalvora::net;
using kalvora::runtime::Bytes;

namespace {

constexpr auto patience = std::chrono::seconds(30);

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> messages;
    std::vector<std::chrono::steady_clock::time_point> times;
    bool ready = false;
};

}  // namespace

TEST(PeerConnectionReadPacing, MessagesAreReadNoFasterThanTheLimitAndArriveWholeInOrder) {
    kalvora::testing::LoopbackListener listener;
    kalvora::runtime::SerialQueue commands("kalvora.test.pacing");
    auto client = PeerConnection::connect("127.0.0.1", listener.port(), kalvora::runtime::executorOf(commands));
    auto clientReady = std::make_shared<Arrivals>();
    client->setOnStateChange([clientReady](ConnectionState state, const std::string&) {
        if (state != ConnectionState::ready)
            return;
        std::lock_guard lock(clientReady->mutex);
        clientReady->ready = true;
        clientReady->changed.notify_all();
    });
    client->start();
    auto accepted = listener.next(PeerTransport::webSocketParameters());
    ASSERT_TRUE(accepted);
    auto server = PeerConnection::accept(std::move(*accepted), kalvora::runtime::executorOf(commands));
    auto arrivals = std::make_shared<Arrivals>();
    server->setOnSoundCast([arrivals](const kalvora::runtime::SharedBytes& message) {
        std::lock_guard lock(arrivals->mutex);
        arrivals->messages.push_back(*message);
        arrivals->times.push_back(std::chrono::steady_clock::now());
        arrivals->changed.notify_all();
    });
    // 25,000 bytes at 1 Mbit/s is 0.2 s of reading each.
    server->setReadRateLimit(1'000'000);
    server->start();
    {
        std::unique_lock lock(clientReady->mutex);
        ASSERT_TRUE(clientReady->changed.wait_for(lock, patience, [&] { return clientReady->ready; }));
    }

    constexpr int count = 5;
    std::vector<Bytes> sent;
    for (int i = 0; i < count; ++i) {
        Bytes message{'K', 'V', 'S', '2'};
        message.resize(25'000, static_cast<std::uint8_t>(i + 1));
        sent.push_back(message);
        // The audio queue keeps every message, so all five are on the wire at once.
        client->sendSoundCast(std::make_shared<const Bytes>(std::move(message)));
    }

    std::unique_lock lock(arrivals->mutex);
    ASSERT_TRUE(arrivals->changed.wait_for(lock, patience, [&] { return arrivals->messages.size() == count; }));
    EXPECT_EQ(arrivals->messages, sent);
    // Four paced gaps of 0.2 s between the first and the last; a little is allowed for the
    // callback queue delivering the first message later than it was read.
    EXPECT_GE(arrivals->times.back() - arrivals->times.front(), std::chrono::milliseconds(700));
    lock.unlock();
    client->close();
    server->close();
}
