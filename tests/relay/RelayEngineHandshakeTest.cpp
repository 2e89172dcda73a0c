// The relay engine's handshake, loop refusal, topology, control forwarding, assignment and
// telemetry, against real connections on loopback.
#include <gtest/gtest.h>

#include "relay/RelayFixture.hpp"
#include "support/DiagLogTail.hpp"

using namespace kalvora::testing;
using kalvora::net::PeerConnection;
using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;
using kalvora::protocol::PeerNodeRole;
using kalvora::protocol::RelayAssignPayload;
using kalvora::protocol::RelayDegradePayload;
using kalvora::protocol::RelayDownstreamTarget;
using kalvora::protocol::RelayRegisterPayload;
using kalvora::protocol::StreamTier;
using kalvora::relay::RelayEngine;

namespace {

namespace asio = boost::asio;

// A bare listening socket, to prove that nobody dialled it.
class SilentListener {
  public:
    // Binding loopback port 0 lets the system pick a free port. Non-blocking mode makes accept
    // return an error at once when nobody has connected.
    SilentListener()
        : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        acceptor_.non_blocking(true);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // A single synchronous accept that succeeds only if a connection is already queued. The
    // accepted socket closes when it goes out of scope.
    bool hasWaitingConnection() {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        return !error;
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

// The fixture records topology changes and upstream commands under one mutex, because engine
// callbacks append to them while the test body reads them.
class RelayEngineHandshake : public RelayFixture {
  protected:
    void SetUp() override {
        RelayFixture::SetUp();
        engine->setOnTopologyChanged([this](bool upstream, std::size_t count) {
            std::lock_guard lock(topologyMutex_);
            topology_.emplace_back(upstream, count);
        });
        engine->setOnUpstreamCommand([this](const CommandMessage& message) {
            std::lock_guard lock(topologyMutex_);
            upstreamCommands_.push_back(message.type);
        });
        engine->start();
    }

    // Returns the latest (upstream present, downstream count) pair, or nullopt before any change
    // has been reported.
    std::optional<std::pair<bool, std::size_t>> lastTopology() {
        std::lock_guard lock(topologyMutex_);
        if (topology_.empty())
            return std::nullopt;
        return topology_.back();
    }
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<CommandType> upstreamCommands() {
        std::lock_guard lock(topologyMutex_);
        return upstreamCommands_;
    }

    // The slot defaults to 2; the other fields are passed as given.
    static CommandMessage assign(std::vector<RelayDownstreamTarget> targets, bool replaceExisting,
                                 std::int64_t slot = 2) {
        return CommandMessage::relayAssign(
            RelayAssignPayload{relayID, slot, std::move(targets), replaceExisting}, "teacher-1",
            "TeacherApp");
    }

    std::mutex topologyMutex_;
    std::vector<std::pair<bool, std::size_t>> topology_;
    std::vector<CommandType> upstreamCommands_;
};

}  // namespace

TEST_F(RelayEngineHandshake, TeacherAndStudentsRegisterCommandsGoDownAndRepliesGoUp) {
    auto teacher = connectTeacher("Ms Lin");
    EXPECT_EQ(engine->currentUpstreamName(), "Ms Lin");
    // Registering a teacher reports an upstream with zero students.
    EXPECT_EQ(lastTopology(), std::make_pair(true, std::size_t{0}));
    // The engine greets as a relay and acknowledges as one.
    EXPECT_EQ(teacher.events->lastOf(CommandType::hello)->payload, "relay");
    EXPECT_EQ(teacher.events->lastOf(CommandType::helloAck)->senderID, relayID);

    auto amy = connectStudent("s-amy", "Amy");
    auto ben = connectStudent("s-ben", "Ben");
    EXPECT_EQ(lastTopology(), std::make_pair(true, std::size_t{2}));
    const auto list = engine->downstreamSnapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Amy");
    EXPECT_EQ(list[0].id, "s-amy");
    EXPECT_TRUE(list[0].isConnected);
    EXPECT_EQ(list[1].name, "Ben");

    // A student cannot command its classmates: only the upstream's commands go down.
    amy.send(CommandMessage(CommandType::lock, "s-amy", "Amy"));
    teacher.send(CommandMessage(CommandType::lock, "teacher-1", "Ms Lin", "until-break"));
    ASSERT_TRUE(ben.events->waitForCommand(CommandType::lock));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::lock));
    EXPECT_EQ(ben.events->lastOf(CommandType::lock)->payload, "until-break");
    EXPECT_EQ(ben.events->countOf(CommandType::lock), 1u);

    // Replies go up unchanged; other student messages do not.
    ben.send(CommandMessage(CommandType::shutdown, "s-ben", "Ben"));
    ben.send(CommandMessage(CommandType::wipeResult, "s-ben", "Ben", "done"));
    amy.send(CommandMessage(CommandType::multicastProbeReport, "s-amy", "Amy", "{}"));
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::wipeResult));
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::multicastProbeReport));
    EXPECT_EQ(teacher.events->lastOf(CommandType::wipeResult)->senderID, "s-ben");
    EXPECT_EQ(teacher.events->countOf(CommandType::shutdown), 0u);
    settleEngine();
    // The lock is the only command handed to the upstream-command callback.
    EXPECT_EQ(upstreamCommands(), std::vector<CommandType>{CommandType::lock});
    EXPECT_EQ(engine->snapshotTelemetry().controlMessagesForwarded, 4u);  // lock to 2, two replies
}

TEST_F(RelayEngineHandshake, AStudentJoiningALockedClassIsLockedUntilTheUnlock) {
    auto teacher = connectTeacher("Ms Lin");
    // Settling before Amy joins ensures the lock has been recorded, so she is sent it with its
    // payload on joining.
    teacher.send(CommandMessage(CommandType::lock, "teacher-1", "Ms Lin", "until-break"));
    settleEngine();
    auto amy = connectStudent("s-amy", "Amy");
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::lock));
    EXPECT_EQ(amy.events->lastOf(CommandType::lock)->payload, "until-break");

    teacher.send(CommandMessage(CommandType::unlock, "teacher-1", "Ms Lin"));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::unlock));
    // After the unlock, the remembered lock is cleared, so Ben joins without one.
    auto ben = connectStudent("s-ben", "Ben");
    settleEngine();
    EXPECT_EQ(ben.events->countOf(CommandType::lock), 0u);
}

TEST_F(RelayEngineHandshake, PingIsAnsweredByTheRelayAloneOrPassedToEveryStudent) {
    auto teacher = connectTeacher();
    // With no students the relay answers the ping itself, echoing the payload under its own id.
    teacher.send(CommandMessage(CommandType::ping, "teacher-1", "Ms Lin", "p-1"));
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::pong));
    EXPECT_EQ(teacher.events->lastOf(CommandType::pong)->payload, "p-1");
    EXPECT_EQ(teacher.events->lastOf(CommandType::pong)->senderID, relayID);

    auto amy = connectStudent("s-amy", "Amy");
    // With a student present, the ping is passed down, and the student's pong goes up under the
    // student's id.
    teacher.send(CommandMessage(CommandType::ping, "teacher-1", "Ms Lin", "p-2"));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::ping));
    amy.send(CommandMessage(CommandType::pong, "s-amy", "Amy", "p-2"));
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::pong, 2));
    EXPECT_EQ(teacher.events->lastOf(CommandType::pong)->senderID, "s-amy");
}

TEST_F(RelayEngineHandshake, LoopingPeersAreRefusedWithTheReasonLogged) {
    struct Case {
        const char* label;
        CommandMessage message;
        std::string reason;
    };
    // Used only by the relayRegister case below.
    RelayRegisterPayload relayRegistration{PeerNodeRole::relay, "relay-9",   "Relay Z", 4477,
                                           std::nullopt,        std::nullopt};
    // Each case pairs a loop-forming first message with the reason text expected in the refusal
    // log. The last two are refused because the sender id is the relay's own.
    const Case cases[] = {
        {"hello from a relay", CommandMessage::hello(PeerNodeRole::relay, "relay-9", "Relay Z"),
         "節點角色=relay sender=Relay Z"},
        {"relayRegister from a relay",
         CommandMessage::relayRegister(relayRegistration, "relay-9", "Relay Z"),
         "節點角色=relay sender=Relay Z"},
        {"hello without role from itself", CommandMessage(CommandType::hello, relayID, "Echo"),
         "節點角色=self sender=Echo"},
        {"student hello from itself", CommandMessage::hello(PeerNodeRole::student, relayID, "Echo"),
         "節點角色=student sender=Echo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Captures diagnostic log output for this case only; the refusal line must appear both
        // there and in the fixture log.
        DiagLogTail tail;
        auto peer = dialEngine();
        peer.send(c.message);
        // The peer must be sent a loop-rejected message, then lose its connection, and must never
        // be listed downstream.
        ASSERT_TRUE(peer.events->waitFor([&] {
            for (const auto& m : peer.events->commands) {
                if (m.isLoopRejected())
                    return true;
            }
            return false;
        }));
        EXPECT_TRUE(peer.events->waitForLoss());
        settleEngine();
        const std::string line = "RelayEngine 拒絕環路連線（" + c.reason + "）";
        EXPECT_TRUE(logged(line));
        EXPECT_NE(tail.text().find(line), std::string::npos);
        EXPECT_TRUE(engine->downstreamSnapshot().empty());
    }

    // A peer that answers our hello with loop-rejected is dropped the same way.
    auto teacher = connectTeacher();
    // A loop-rejected reply from the upstream drops it: no upstream name remains, and the topology
    // returns to no upstream and zero students.
    teacher.send(CommandMessage::loopRejectedAck("teacher-1", "Ms Lin"));
    EXPECT_TRUE(teacher.events->waitForLoss());
    settleEngine();
    EXPECT_TRUE(logged("RelayEngine 拒絕環路連線（收到對方 loop-rejected 回應）"));
    EXPECT_FALSE(engine->currentUpstreamName());
    EXPECT_EQ(lastTopology(), std::make_pair(false, std::size_t{0}));
}

TEST_F(RelayEngineHandshake, DialsThatWouldReachThisNodeAreRefused) {
    // Stands in for the relay's own listening port. Any connection it receives would mean the
    // engine dialled itself.
    SilentListener self;
    engine->setListenPort(self.port());
    // Three refused dials. The first uses the relay's own id as the peer. The second goes to
    // localhost (trimmed, any case) at its own listen port. The third goes upstream to ::1 at that
    // port. Each is logged.
    engine->connectDownstream("127.0.0.1", 5000, relayID, "Me", StreamTier::primary);
    engine->connectDownstream(" LOCALHOST ", self.port(), "s-x", "X", StreamTier::primary);
    engine->connectUpstream("::1", self.port());
    EXPECT_TRUE(logged(std::string("RelayEngine 拒絕環路自連（peerID=") + relayID + "）"));
    EXPECT_TRUE(
        logged("RelayEngine 拒絕環路自連（本機監聽埠=" + std::to_string(self.port()) + "）"));
    EXPECT_TRUE(logged("RelayEngine 拒絕上行環路自連（::1:" + std::to_string(self.port()) + "）"));

    // The teacher naming this relay among its targets does not make it dial itself either.
    auto teacher = connectTeacher();
    LoopbackListener students;
    // Only Amy is dialled. The target naming the relay at its own port is skipped, which the empty
    // SilentListener queue confirms.
    teacher.send(assign(
        {{relayID, "Me", "127.0.0.1", self.port()}, {"s-amy", "Amy", "127.0.0.1", students.port()}},
        true));
    auto amy = acceptDialledStudent(students);
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::hello));
    amy.send(CommandMessage::helloAck(PeerNodeRole::student, "s-amy", "Amy"));
    ASSERT_TRUE(waitForLog("RelayEngine 出站下游連線已就緒：Amy"));
    EXPECT_FALSE(self.hasWaitingConnection());
}

TEST_F(RelayEngineHandshake, AssignDialsTargetsAndReplaceExistingWithdrawsOnlyDialledStudents) {
    auto teacher = connectTeacher();
    auto walkIn = connectStudent("s-walk", "Walk-in");
    LoopbackListener students;
    // Three targets: Amy has a host and port, one target has no host, and one has port 0. Only Amy
    // is dialled, so the list holds Amy and the walk-in.
    teacher.send(assign({{"s-amy", "Amy", "127.0.0.1", students.port()},
                         {"s-nohost", "No host", std::nullopt, students.port()},
                         {"s-noport", "No port", "127.0.0.1", 0}},
                        true, 3));
    auto amy = acceptDialledStudent(students);
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::hello));
    EXPECT_EQ(amy.events->lastOf(CommandType::hello)->payload, "relay");
    // A student that answers with an acknowledgement only is registered under the teacher's id
    // and name for it.
    amy.send(CommandMessage::helloAck(PeerNodeRole::student));
    ASSERT_TRUE(waitForLog("RelayEngine 出站下游連線已就緒：Amy"));
    ASSERT_EQ(engine->downstreamSnapshot().size(), 2u);
    EXPECT_EQ(engine->relaySlot(), 3);
    const auto list = engine->downstreamSnapshot();
    EXPECT_EQ(list[0].id, "s-amy");
    EXPECT_EQ(list[1].id, "s-walk");

    // Assigning an already connected student again dials nothing new.
    teacher.send(assign({{"s-amy", "Amy", "127.0.0.1", students.port()}}, true));
    // Without replaceExisting nothing is withdrawn.
    teacher.send(assign({}, false));
    teacher.send(CommandMessage(CommandType::ping, "teacher-1", "Ms Lin", "barrier"));
    ASSERT_TRUE(walkIn.events->waitForCommand(CommandType::ping));
    EXPECT_EQ(engine->downstreamSnapshot().size(), 2u);

    // An empty list with replaceExisting withdraws Amy, whom the relay dialled. The walk-in, who
    // dialled the relay, stays, and the topology reports one student.
    teacher.send(assign({}, true));
    EXPECT_TRUE(amy.events->waitForLoss());
    settleEngine();
    ASSERT_EQ(engine->downstreamSnapshot().size(), 1u);
    EXPECT_EQ(engine->downstreamSnapshot()[0].id, "s-walk");
    EXPECT_EQ(lastTopology(), std::make_pair(true, std::size_t{1}));
}

TEST_F(RelayEngineHandshake, UnreadableAssignAndDegradePayloadsAreIgnored) {
    auto teacher = connectTeacher();
    auto amy = connectStudent("s-amy", "Amy");
    // A numeric relayID, a missing payload, non-JSON text and a targetTier of 5 are all ignored.
    // None sets a slot, changes the tier or logs a relayDegrade line.
    teacher.send(
        CommandMessage(CommandType::relayAssign, "teacher-1", "TeacherApp", "{\"relayID\": 7}"));
    teacher.send(CommandMessage(CommandType::relayAssign, "teacher-1", "TeacherApp", std::nullopt));
    teacher.send(CommandMessage(CommandType::relayDegrade, "teacher-1", "TeacherApp", "tier two"));
    teacher.send(CommandMessage(CommandType::relayDegrade, "teacher-1", "TeacherApp",
                                "{\"targetTier\": 5}"));
    teacher.send(CommandMessage(CommandType::ping, "teacher-1", "Ms Lin", "barrier"));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::ping));
    EXPECT_FALSE(engine->relaySlot());
    EXPECT_EQ(engine->currentDefaultTier(), StreamTier::primary);
    for (const auto& line : logLines())
        EXPECT_EQ(line.find("relayDegrade"), std::string::npos) << line;

    // The same channel still works for a readable order.
    teacher.send(CommandMessage::relayDegrade(
        RelayDegradePayload{StreamTier::secondary, std::nullopt, "test"}, "teacher-1",
        "TeacherApp"));
    teacher.send(CommandMessage(CommandType::ping, "teacher-1", "Ms Lin", "barrier"));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::ping, 2));
    EXPECT_EQ(engine->currentDefaultTier(), StreamTier::secondary);
    EXPECT_TRUE(logged("RelayEngine 套用 relayDegrade 切換 StreamTier=secondary（target=all）"));
}

TEST_F(RelayEngineHandshake, ASecondTeacherReplacesTheFirstAndAnUnnamedOneIsCalledTeacher) {
    auto first = connectTeacher("Ms Lin");
    // The second teacher, with an empty name and id teacher-2, replaces the first. The first link
    // is dropped, and the name falls back to "Teacher".
    auto second = connectTeacher("", "teacher-2");
    EXPECT_TRUE(first.events->waitForLoss());
    EXPECT_EQ(engine->currentUpstreamName(), "Teacher");
    EXPECT_TRUE(logged("RelayEngine 上游教師已註冊：Teacher"));
    settleEngine();
    // The replaced link went without a loss report of its own.
    for (const auto& line : logLines())
        EXPECT_EQ(line.find("上游連線中斷"), std::string::npos) << line;

    second.connection->close();
    ASSERT_TRUE(waitForLog("RelayEngine 上游連線中斷（Teacher）"));
    EXPECT_FALSE(engine->currentUpstreamName());
    EXPECT_EQ(lastTopology(), std::make_pair(false, std::size_t{0}));
}

TEST_F(RelayEngineHandshake, StopClosesEveryLinkAndAStoppedEngineRefusesConnections) {
    auto teacher = connectTeacher();
    auto amy = connectStudent("s-amy", "Amy");
    // stop must raise the generation, close both links and clear the student list.
    const auto generation = engine->generation();
    engine->stop();
    EXPECT_TRUE(teacher.events->waitForLoss());
    EXPECT_TRUE(amy.events->waitForLoss());
    EXPECT_TRUE(logged("RelayEngine 已停止中繼模式"));
    EXPECT_EQ(lastTopology(), std::make_pair(false, std::size_t{0}));
    EXPECT_GT(engine->generation(), generation);
    EXPECT_TRUE(engine->downstreamSnapshot().empty());

    // Stopping again is silent; an accepted connection is closed at once.
    const auto lines = logLines().size();
    engine->stop();
    EXPECT_EQ(logLines().size(), lines);
    // The late connection is accepted from the listener and handed to the stopped engine, which
    // closes it at once.
    auto late = PeerConnection::connect("127.0.0.1", engineListener.port(), testQueue());
    auto lateEvents = watchPeer(*late);
    late->start();
    auto accepted = engineListener.next(kalvora::net::PeerTransport::webSocketParameters());
    ASSERT_TRUE(accepted);
    engine->acceptConnection(std::move(*accepted));
    EXPECT_TRUE(lateEvents->waitForLoss());
    late->close();

    // A second start of a running engine keeps its links working.
    engine->start();
    engine->start();
    auto again = connectTeacher();
    auto ben = connectStudent("s-ben", "Ben");
    again.send(CommandMessage(CommandType::unlock, "teacher-1", "Ms Lin"));
    EXPECT_TRUE(ben.events->waitForCommand(CommandType::unlock));
}

TEST_F(RelayEngineHandshake, TelemetryGoesUpEveryIntervalWithTheCounters) {
    // A requested interval of 0.05 s is raised to the engine's minimum.
    makeEngine(relayEngineOptions(0.05));
    EXPECT_EQ(engine->telemetryInterval(), RelayEngine::minimumTelemetryInterval);
    std::vector<kalvora::relay::TelemetrySnapshot> snapshots;
    std::mutex mutex;
    engine->setOnTelemetry([&](const kalvora::relay::TelemetrySnapshot& s) {
        std::lock_guard lock(mutex);
        snapshots.push_back(s);
    });
    engine->start();
    auto teacher = connectTeacher();
    auto amy = connectStudent("s-amy", "Amy");
    teacher.send(CommandMessage(CommandType::lock, "teacher-1", "Ms Lin"));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::lock));
    // Sets slot 2 directly, without a teacher message, so the report below carries that slot.
    engine->handleAssignCommand(assign({}, true, 2));

    // No report has gone up by 0.15 s of virtual time; one has by 0.25 s.
    loop.advance(0.15);
    settleEngine();
    EXPECT_EQ(teacher.events->countOf(CommandType::relayTelemetry), 0u);
    loop.advance(0.1);
    settleEngine();
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::relayTelemetry));
    const auto report =
        kalvora::protocol::decodeJSONPayload<kalvora::protocol::RelayTelemetryPayload>(
            teacher.events->lastOf(CommandType::relayTelemetry)->payload);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->relayID, relayID);
    EXPECT_EQ(report->relaySlot, 2);
    EXPECT_TRUE(report->upstreamConnected);
    EXPECT_EQ(report->downstreamCount, 1);
    // Only the lock sent to Amy has been forwarded so far, so the count is 1.
    EXPECT_EQ(report->controlMessagesForwarded, 1u);
    // The narrow bounds tie the timestamp to the virtual clock rather than to wall time.
    EXPECT_GE(report->timestampMs, 1'000'199u);
    EXPECT_LE(report->timestampMs, 1'000'250u);
    {
        std::lock_guard lock(mutex);
        // The local telemetry callback ran once for the single report so far.
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_EQ(snapshots[0].relayName, relayName);
        EXPECT_EQ(snapshots[0].downstreamCount, 1);
    }
    // After a further 0.4 s the teacher has at least three reports.
    loop.advance(0.4);
    settleEngine();
    EXPECT_TRUE(teacher.events->waitForCommand(CommandType::relayTelemetry, 3));
}
