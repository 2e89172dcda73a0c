// The student service's side of the session agents, in virtual time over real socket pairs: who
// may be the agent, what it is told, and how a lost or missing agent is replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/SeqPacketSocket.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "student/AgentHub.hpp"

namespace kalvora::testing {
namespace {

using student::AgentHub;
using namespace student::agentwire;
namespace SeqPacket = platform::SeqPacket;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uid_t student = 1001;

class AgentHubTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AgentHub::Options options{loop};
        options.startAgent = [this](const platform::LoginSession& session,
                                    const AgentHub::SessionEnvironment&) {
            started.push_back(session.id);
            return std::optional<AgentHub::Started>(AgentHub::Started{nextPid++, {}});
        };
        options.sessionOf = [this](pid_t pid) -> std::optional<std::string> {
            const auto it = scopes.find(pid);
            if (it == scopes.end())
                return std::nullopt;
            return it->second;
        };
        options.log = [this](const std::string& line) { log.push_back(line); };
        options.tellTeacher = [this](const std::string& text) { told.push_back(text); };
        hub = AgentHub::create(std::move(options));
        hub->start();
    }

    static platform::LoginSession desk(const std::string& id, uid_t uid) {
        platform::LoginSession s;
        s.id = id;
        s.uid = uid;
        s.user = "student" + std::to_string(uid);
        s.type = "x11";
        s.sessionClass = "user";
        s.seat = "seat0";
        s.active = true;
        return s;
    }

    // An agent knocking with these credentials; its end of the connection.
    runtime::UniqueFd knock(pid_t pid, uid_t uid) {
        auto [service, agent] = SeqPacket::pair();
        hub->connected(std::move(service), {pid, uid, uid});
        return std::move(agent);
    }

    // Everything the agent was sent so far; nothing (and `closed`) once the hub let go of it.
    std::vector<ServiceMessage> received(int socket, bool* closed = nullptr) {
        std::vector<ServiceMessage> out;
        for (;;) {
            auto packet = SeqPacket::receive(socket, maxPacketBytes);
            if (closed)
                *closed = packet.kind == SeqPacket::Received::Kind::closed;
            if (packet.kind != SeqPacket::Received::Kind::packet)
                return out;
            if (auto m = decodeServiceMessage(packet.bytes))
                out.push_back(*m);
        }
    }

    bool refused(int socket) {
        bool closed = false;
        received(socket, &closed);
        return closed;
    }

    void answer(int socket) {
        for (const auto& m : received(socket))
            if (const auto* ping = std::get_if<Ping>(&m))
                SeqPacket::send(socket, encode(AgentMessage(Pong{ping->sequence})));
        hub->pump();
    }

    runtime::VirtualMainLoop loop;
    std::shared_ptr<AgentHub> hub;
    std::vector<std::string> started;
    std::map<pid_t, std::string> scopes;
    std::vector<std::string> log;
    std::vector<std::string> told;
    pid_t nextPid = 50000;
};

TEST_F(AgentHubTest, OnlyTheDeskUsersAgentInTheDeskSessionIsTaken) {
    // Before logind has answered nobody is judged: a restarted service keeps its agent.
    auto early = knock(700, student);
    scopes[700] = "3";
    EXPECT_FALSE(refused(early.get()));
    hub->deskChanged(desk("3", student));
    EXPECT_TRUE(hub->agentConnected());
    EXPECT_EQ(hub->agentPid(), 700);

    struct Case {
        const char* what;
        pid_t pid;
        uid_t uid;
        std::optional<std::string> scope;
    };
    const Case cases[] = {
        {"another user", 701, student + 1, "3"},
        {"the user, outside every session (ssh, cron)", 702, student, std::nullopt},
        {"the user, in another session", 703, student, "9"},
        {"the user, in the session, while an agent is there", 704, student, "3"},
    };
    for (const auto& c : cases) {
        if (c.scope)
            scopes[c.pid] = *c.scope;
        auto agent = knock(c.pid, c.uid);
        EXPECT_TRUE(refused(agent.get())) << c.what;
        EXPECT_EQ(hub->agentPid(), 700) << c.what;
    }
    hub->deskChanged(std::nullopt);
    EXPECT_TRUE(refused(early.get())) << "the agent of a session that ended was kept";
    auto late = knock(705, student);
    EXPECT_TRUE(refused(late.get())) << "taken with nobody at the desk";
}

TEST_F(AgentHubTest, AnAgentIsToldEverythingAtOnceAndAgainOnEveryChange) {
    hub->deskChanged(desk("3", student));
    hub->showLock("請專心聽老師講解");
    hub->setTeacherConnected(true, "老師");
    scopes[700] = "3";
    auto agent = knock(700, student);
    auto first = received(agent.get());
    ASSERT_FALSE(first.empty());
    const auto& state = std::get<ScreenState>(first.front());
    EXPECT_TRUE(state.locked);
    EXPECT_EQ(state.lockText, "請專心聽老師講解");
    EXPECT_TRUE(state.teacherConnected);

    hub->hideLock();
    hub->openViewer();
    const auto later = received(agent.get());
    ASSERT_EQ(later.size(), 2u);
    EXPECT_FALSE(std::get<ScreenState>(later[1]).locked);
    EXPECT_TRUE(std::get<ScreenState>(later[1]).viewerOpen);
}

TEST_F(AgentHubTest, AMissingOrLostAgentIsStartedAgainAndTheTeacherHearsOfItWhileLocked) {
    // A desk session gets the grace to start its own agent, then one is started for it.
    hub->deskChanged(desk("3", student));
    loop.advance(AgentHub::startGrace - 0.1);
    EXPECT_TRUE(started.empty());
    loop.advance(0.2);
    ASSERT_THAT(started, ElementsAre("3"));
    // It never connects: another one after the same wait.
    loop.advance(AgentHub::startGrace);
    EXPECT_EQ(started.size(), 2u);

    // The one started connects; the machine is locked; then it stops answering (SIGSTOP).
    auto agent = knock(nextPid - 1, student);
    EXPECT_TRUE(hub->agentConnected());
    hub->showLock("locked");
    for (int i = 0; i < 6; ++i) {
        loop.advance(AgentHub::heartbeatInterval);
        answer(agent.get());
    }
    EXPECT_TRUE(hub->agentConnected()) << "an answering agent was dropped";
    loop.advance(AgentHub::heartbeatTimeout + AgentHub::heartbeatInterval);
    EXPECT_FALSE(hub->agentConnected());
    EXPECT_TRUE(refused(agent.get()));
    EXPECT_THAT(told, ElementsAre(HasSubstr(std::string(AgentHub::relockedText))));
    // Replaced at once, not after the grace.
    loop.runPending();
    EXPECT_EQ(started.size(), 3u);

    // The next one is killed (its socket closes): the same, at once.
    auto next = knock(nextPid - 1, student);
    ASSERT_TRUE(hub->agentConnected());
    next.reset();
    hub->pump();
    loop.runPending();
    EXPECT_FALSE(hub->agentConnected());
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(started.size(), 4u);

    // Unlocked, a lost agent is replaced without a word to the teacher; a locked machine's new
    // desk session gets its agent at once.
    auto third = knock(nextPid - 1, student);
    hub->hideLock();
    third.reset();
    hub->pump();
    EXPECT_EQ(told.size(), 2u);
    hub->showLock("locked");
    hub->deskChanged(desk("4", student + 1));
    loop.runPending();
    EXPECT_EQ(started.back(), "4");
}

}  // namespace
}  // namespace kalvora::testing

namespace kalvora::testing {
namespace {

// A KVSC message in memory of the given kind, as the agent hands pictures over.
runtime::UniqueFd memoryHolding(const std::string& bytes) {
    runtime::UniqueFd fd(::memfd_create("test-screen", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

TEST_F(AgentHubTest, TheTeachersWatchReachesEachAgentAndOnlyPicturesInMemoryComeBack) {
    std::vector<std::size_t> forwarded;
    int changes = 0;
    hub->setOutputs([&](const runtime::SharedBytes& m) { forwarded.push_back(m->size()); },
                    [&] { ++changes; });
    EXPECT_EQ(hub->state(), protocol::StudentState::Screen::noDesktop);
    hub->deskChanged(desk("3", student));
    hub->watch({protocol::WatchMode::thumbnail, false});  // before any agent: kept for it
    scopes[700] = "3";
    auto agent = knock(700, student);
    const auto first = received(agent.get());
    const auto watch = std::find_if(first.begin(), first.end(),
                                    [](const auto& m) { return std::holds_alternative<Watch>(m); });
    ASSERT_NE(watch, first.end());
    // A new agent starts from a keyframe.
    EXPECT_EQ(std::get<Watch>(*watch).request,
              (protocol::ScreenWatchRequest{protocol::WatchMode::thumbnail, true}));
    EXPECT_EQ(hub->state(), protocol::StudentState::Screen::idle);

    SeqPacket::send(agent.get(), encode(AgentMessage(WatchState{protocol::StudentState::Screen::thumbnail})));
    hub->pump();
    EXPECT_EQ(hub->state(), protocol::StudentState::Screen::thumbnail);
    EXPECT_GE(changes, 2);

    std::string picture = "KVSC";
    picture.resize(300, '\1');
    const auto frame = [&](std::uint64_t bytes) { return encode(AgentMessage(ScreenFrame{bytes})); };
    SeqPacket::send(agent.get(), frame(picture.size()), memoryHolding(picture).get());
    // A pipe (a read could block the service), memory shorter than said, and not a KVSC message.
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    runtime::UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    SeqPacket::send(agent.get(), frame(picture.size()), readEnd.get());
    SeqPacket::send(agent.get(), frame(picture.size() + 1), memoryHolding(picture).get());
    SeqPacket::send(agent.get(), frame(picture.size()), memoryHolding("XXXX" + picture.substr(4)).get());
    hub->pump();
    EXPECT_THAT(forwarded, ElementsAre(picture.size()));
    EXPECT_TRUE(hub->agentConnected()) << "dropping a picture is no reason to drop the agent";

    // Watching off: what the agent still sends is not passed on.
    hub->watch({protocol::WatchMode::off, false});
    SeqPacket::send(agent.get(), frame(picture.size()), memoryHolding(picture).get());
    hub->pump();
    EXPECT_EQ(forwarded.size(), 1u);

    hub->setWatched(true);
    const auto state = received(agent.get());
    ASSERT_FALSE(state.empty());
    EXPECT_TRUE(std::get<ScreenState>(state.back()).watched);
}

}  // namespace
}  // namespace kalvora::testing
