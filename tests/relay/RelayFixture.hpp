#pragma once

// A relay engine on a real loopback listener, with test peers playing the teacher and the
// students over real PeerConnections. Timers and the engine's clock run in virtual time; every
// wait on the network is for an event, with a generous limit, never for a duration.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/LoopbackListener.hpp"
#include "net/PeerConnection.hpp"
#include "net/PeerTransport.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/H264Frame.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "relay/RelayEngine.hpp"
#include "runtime/Executor.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/VirtualMainLoop.hpp"

namespace kalvora::testing {

inline constexpr auto relayPatience = std::chrono::seconds(30);

// What one test peer received, in the order its queues delivered it.
struct PeerEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<protocol::CommandMessage> commands;
    std::vector<runtime::Bytes> video;  // KVT2 and KVFR messages, whole
    std::vector<runtime::Bytes> soundCasts;
    int lost = 0;

    template <class F>
    void record(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, relayPatience, done);
    }
    std::size_t countOf(protocol::CommandType type) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& c : commands)
            n += c.type == type ? 1 : 0;
        return n;
    }
    bool waitForCommand(protocol::CommandType type, std::size_t count = 1) {
        return waitFor([&] {
            std::size_t n = 0;
            for (const auto& c : commands)
                n += c.type == type ? 1 : 0;
            return n >= count;
        });
    }
    std::optional<protocol::CommandMessage> lastOf(protocol::CommandType type) {
        std::lock_guard lock(mutex);
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            if (it->type == type)
                return *it;
        }
        return std::nullopt;
    }
    bool waitForVideo(std::size_t count) {
        return waitFor([&] { return video.size() >= count; });
    }
    std::vector<runtime::Bytes> videoSnapshot() {
        std::lock_guard lock(mutex);
        return video;
    }
    std::vector<runtime::Bytes> soundSnapshot() {
        std::lock_guard lock(mutex);
        return soundCasts;
    }
    int lostCount() {
        std::lock_guard lock(mutex);
        return lost;
    }
    bool waitForLoss() {
        return waitFor([&] { return lost > 0; });
    }
};

// One end of a real connection the test drives: a teacher or a student.
struct TestPeer {
    std::shared_ptr<net::PeerConnection> connection;
    std::shared_ptr<PeerEvents> events;

    void send(const protocol::CommandMessage& message) const { connection->send(message); }
};

inline std::shared_ptr<PeerEvents> watchPeer(net::PeerConnection& connection) {
    auto events = std::make_shared<PeerEvents>();
    connection.setOnCommand([events](const protocol::CommandMessage& message) {
        events->record([&] { events->commands.push_back(message); });
    });
    // A KVFR arrives here without its magic; it is put back so every video entry is a whole
    // wire message.
    connection.setOnFrame([events](const runtime::SharedBytes& data) {
        events->record([&] {
            runtime::Bytes whole = runtime::toBytes(protocol::RelayFramePacket::unicastFrameMagic);
            runtime::appendBytes(whole, *data);
            events->video.push_back(std::move(whole));
        });
    });
    connection.setOnKVT2([events](const runtime::SharedBytes& data) {
        events->record([&] { events->video.push_back(*data); });
    });
    connection.setOnSoundCast([events](const runtime::SharedBytes& data) {
        events->record([&] { events->soundCasts.push_back(*data); });
    });
    connection.setOnConnectionLost([events] { events->record([&] { ++events->lost; }); });
    return events;
}

inline runtime::SharedBytes shared(runtime::Bytes bytes) {
    return std::make_shared<const runtime::Bytes>(std::move(bytes));
}

// Small stand-ins for encoder output: AVCC units with a 4-byte length each.
inline runtime::Bytes spsUnit(std::uint8_t marker = 0x11) {
    return {0x67, 0x64, 0x00, 0x28, marker};
}
inline runtime::Bytes ppsUnit(std::uint8_t marker = 0x22) {
    return {0x68, 0xEE, 0x3C, marker};
}
inline runtime::Bytes sliceUnits(std::uint8_t marker, bool idr) {
    return {0x00, 0x00, 0x00,  0x04, static_cast<std::uint8_t>(idr ? 0x65 : 0x41),
            0x88, 0x84, marker};
}

// A KVHV access unit; a keyframe carries the given parameter sets in its header.
inline runtime::Bytes kvhv(bool key, std::uint8_t marker,
                           std::optional<runtime::Bytes> sps = std::nullopt,
                           std::optional<runtime::Bytes> pps = std::nullopt) {
    auto out = protocol::packH264Frame(sliceUnits(marker, key), key,
                                       sps ? std::optional<runtime::ByteView>(*sps) : std::nullopt,
                                       pps ? std::optional<runtime::ByteView>(*pps) : std::nullopt);
    return *out;
}

inline runtime::Bytes kvt2(protocol::StreamTier tier, std::uint32_t seq,
                           const runtime::Bytes& inner) {
    return protocol::RelayFramePacket::pack(tier, seq, 1'000'000ULL + seq, inner);
}

inline runtime::Bytes soundCast(std::uint8_t marker) {
    runtime::Bytes out = runtime::toBytes("KVS2");
    out.resize(24, marker);
    return out;
}

class RelayFixture : public ::testing::Test {
  protected:
    static constexpr const char* relayID = "relay-node-1";
    static constexpr const char* relayName = "Relay A";

    void SetUp() override { makeEngine(relayEngineOptions()); }

    void TearDown() override {
        if (engine)
            engine->stop();
        for (auto& peer : peers_) {
            peer.connection->setOnConnectionLost(nullptr);
            peer.connection->close();
        }
        commands_.sync([] {});
    }

    relay::RelayEngine::Options relayEngineOptions(double interval = 2.0) {
        relay::RelayEngine::Options options;
        options.nodeID = relayID;
        options.nodeName = relayName;
        options.telemetryInterval = interval;
        options.wallClock = [this] { return loop.now(); };
        return options;
    }

    void makeEngine(relay::RelayEngine::Options options) {
        if (engine)
            engine->stop();
        engine = relay::RelayEngine::create(std::move(options), loop);
        engine->setOnLog([this](const std::string& line) {
            {
                std::lock_guard lock(logMutex_);
                logLines_.push_back(line);
            }
            logChanged_.notify_all();
        });
        engine->setListenPort(engineListener.port());
    }

    std::vector<std::string> logLines() {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }
    bool logged(const std::string& line) {
        for (const auto& l : logLines()) {
            if (l == line)
                return true;
        }
        return false;
    }
    // For lines that follow something the engine learns from the network by itself (a loss).
    // Returns once the control-queue task that logged it has finished too.
    bool waitForLog(const std::string& line) {
        bool found = false;
        {
            std::unique_lock lock(logMutex_);
            found = logChanged_.wait_for(lock, relayPatience, [&] {
                for (const auto& l : logLines_) {
                    if (l == line)
                        return true;
                }
                return false;
            });
        }
        settleEngine();
        return found;
    }

    runtime::Executor testQueue() const { return runtime::executorOf(commands_); }

    // Waits until the engine's control queue has run everything posted to it so far.
    void settleEngine() const {
        engine->controlQueue().sync([] {});
    }

    // A peer that dialled the engine's listener and was handed to the engine. The engine greets
    // every accepted connection with its own hello; that is waited for.
    TestPeer dialEngine() {
        TestPeer peer;
        peer.connection =
            net::PeerConnection::connect("127.0.0.1", engineListener.port(), testQueue());
        peer.events = watchPeer(*peer.connection);
        peer.connection->start();
        auto accepted = engineListener.next(net::PeerTransport::webSocketParameters());
        EXPECT_TRUE(accepted);
        if (accepted)
            engine->acceptConnection(std::move(*accepted));
        EXPECT_TRUE(peer.events->waitForCommand(protocol::CommandType::hello));
        peers_.push_back(peer);
        return peer;
    }

    // As dialEngine, but the test also keeps the engine's end of the connection.
    std::pair<TestPeer, std::shared_ptr<net::PeerConnection>> dialEngineKeepingServerSide() {
        TestPeer peer;
        peer.connection =
            net::PeerConnection::connect("127.0.0.1", engineListener.port(), testQueue());
        peer.events = watchPeer(*peer.connection);
        peer.connection->start();
        auto accepted = engineListener.next(net::PeerTransport::webSocketParameters());
        EXPECT_TRUE(accepted);
        std::shared_ptr<net::PeerConnection> serverSide;
        if (accepted) {
            serverSide = net::PeerConnection::accept(std::move(*accepted),
                                                     runtime::executorOf(engine->controlQueue()));
            engine->acceptConnection(serverSide);
        }
        EXPECT_TRUE(peer.events->waitForCommand(protocol::CommandType::hello));
        peers_.push_back(peer);
        return {peer, serverSide};
    }

    TestPeer connectTeacher(const std::string& name = "Ms Lin",
                            const std::string& id = "teacher-1") {
        auto teacher = dialEngine();
        teacher.send(protocol::CommandMessage::hello(protocol::PeerNodeRole::teacher, id, name));
        EXPECT_TRUE(teacher.events->waitForCommand(protocol::CommandType::helloAck));
        settleEngine();  // the registration's log line and topology call follow the reply
        return teacher;
    }

    TestPeer connectStudent(const std::string& id, const std::string& name) {
        auto student = dialEngine();
        student.send(protocol::CommandMessage::hello(protocol::PeerNodeRole::student, id, name));
        EXPECT_TRUE(student.events->waitForCommand(protocol::CommandType::helloAck));
        settleEngine();
        return student;
    }

    // The teacher side of a student the engine dialled: accepted from `listener`.
    TestPeer acceptDialledStudent(LoopbackListener& listener) {
        TestPeer peer;
        auto accepted = listener.next(net::PeerTransport::webSocketParameters());
        EXPECT_TRUE(accepted);
        if (!accepted)
            return peer;
        peer.connection = net::PeerConnection::accept(std::move(*accepted), testQueue());
        peer.events = watchPeer(*peer.connection);
        peer.connection->start();
        peers_.push_back(peer);
        return peer;
    }

    // Sends one whole media message from a test peer exactly as given. It goes through the
    // peer's audio queue, which keeps every message in order (the video queue would drop frames
    // sent back to back, and the test would then prove nothing about the engine); the engine
    // routes received messages by their magic alone.
    static void sendRaw(const TestPeer& peer, const runtime::Bytes& wire) {
        peer.connection->sendPrepackedAudio(shared(wire));
    }

    runtime::VirtualMainLoop loop;
    LoopbackListener engineListener;
    std::shared_ptr<relay::RelayEngine> engine;

  private:
    runtime::SerialQueue commands_{"kalvora.test.relay"};
    std::mutex logMutex_;
    std::condition_variable logChanged_;
    std::vector<std::string> logLines_;
    std::vector<TestPeer> peers_;
};

}  // namespace kalvora::testing
