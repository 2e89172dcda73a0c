#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/SettingsKeys.hpp"
#include "app/TeacherViewModel.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {

// A connection the test drives: it records what the controller sends and makes the remote side
// answer, fail or vanish when the test says so.
class FakeLink : public app::PeerLink {
  public:
    explicit FakeLink(net::PeerEndpoint e) : endpoint(std::move(e)) {}

    void setEvents(app::PeerLinkEvents e) override { events = std::move(e); }
    void clearConnectionLost() override { events.onConnectionLost = nullptr; }
    void start() override { started = true; }
    void send(const protocol::CommandMessage& message) override {
        if (!closed)
            sent.push_back(message);
    }
    void close() override {
        closed = true;
        if (events.onConnectionLost)
            events.onConnectionLost();
    }
    bool isClosedState() const override { return closed; }
    bool isEncrypted() const override { return encrypted; }

    // The remote machine's side.
    void reply(const protocol::CommandMessage& message) { events.onCommand(message); }
    void ready(const std::string& host, std::uint16_t port) { events.onReady(host, port); }
    void lose() {
        closed = true;
        if (events.onConnectionLost)
            events.onConnectionLost();
    }
    std::vector<protocol::CommandType> sentTypes() const {
        std::vector<protocol::CommandType> types;
        for (const auto& m : sent)
            types.push_back(m.type);
        return types;
    }
    std::size_t count(protocol::CommandType type) const {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const auto& m) { return m.type == type; }));
    }
    const protocol::CommandMessage* last(protocol::CommandType type) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->type == type)
                return &*it;
        }
        return nullptr;
    }

    net::PeerEndpoint endpoint;
    app::PeerLinkEvents events;
    std::vector<protocol::CommandMessage> sent;
    bool started = false;
    bool closed = false;
    bool encrypted = true;
};

class FakeLinkFactory : public app::PeerLinkFactory {
  public:
    std::shared_ptr<app::PeerLink> connect(const net::PeerEndpoint& endpoint) override {
        auto link = std::make_shared<FakeLink>(endpoint);
        links.push_back(link);
        return link;
    }
    std::vector<std::shared_ptr<FakeLink>> links;
};

class FakeDiscovery : public app::PeerDiscovery {
  public:
    void start(std::function<void(Found)> discovered,
               std::function<void(net::PeerEndpoint)> lost) override {
        onDiscovered = std::move(discovered);
        onLost = std::move(lost);
    }
    void stop() override {}
    void setOnAvailability(std::function<void(bool)> handler) override {
        onAvailability = std::move(handler);
    }
    std::function<void(Found)> onDiscovered;
    std::function<void(net::PeerEndpoint)> onLost;
    std::function<void(bool)> onAvailability;
};

class FakeBroadcast : public app::BroadcastControl {
  public:
    void requestCongestionKeyframe() override { ++congestionKeyframes; }
    void requestPrimaryKeyframe() override { ++primaryKeyframes; }
    void requestSecondaryKeyframe() override { ++secondaryKeyframes; }
    int congestionKeyframes = 0, primaryKeyframes = 0, secondaryKeyframes = 0;
};

// The console signs with a teacher identity of its own while one of these is alive.
struct ProcessSigner {
    ProcessSigner()
        : identity(std::make_shared<const protocol::TeacherIdentity>(
              *protocol::TeacherIdentity::generate())) {
        protocol::TeacherSignature::installProcessSigner(identity);
    }
    ~ProcessSigner() { protocol::TeacherSignature::installProcessSigner(nullptr); }
    ProcessSigner(const ProcessSigner&) = delete;
    ProcessSigner& operator=(const ProcessSigner&) = delete;
    runtime::Bytes publicKey() const { return identity->publicKey(); }
    std::shared_ptr<const protocol::TeacherIdentity> identity;
};

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { create({"kalvora-teacher"}); }

    void create(runtime::Arguments arguments) {
        controller.reset();
        controller = app::TeacherViewModel::create(freshDependencies(std::move(arguments)));
    }
    // New fakes, and what the controller is made with from them; a test adds what it needs.
    app::TeacherViewModel::Dependencies freshDependencies(runtime::Arguments arguments) {
        links = std::make_shared<FakeLinkFactory>();
        discovery = std::make_shared<FakeDiscovery>();
        broadcast = std::make_shared<FakeBroadcast>();
        return {loop,      settings, links,   discovery, std::move(arguments),
                [this] { return loop.now(); }, broadcast, nullptr, nullptr, nullptr, nullptr};
    }

    static net::PeerEndpoint serviceEndpoint(const std::string& name,
                                             const std::string& iface = "veth0") {
        return net::ServiceEndpoint{name, "_classroom-ctrl._tcp", "local", 2, iface};
    }

    // A machine is advertised; returns the link the controller opened to it.
    std::shared_ptr<FakeLink> discover(
        const std::string& name, protocol::PeerNodeRole role = protocol::PeerNodeRole::student,
        const std::string& iface = "veth0") {
        const std::size_t before = links->links.size();
        discovery->onDiscovered({serviceEndpoint(name, iface), name, role});
        loop.runPending();
        return links->links.size() > before ? links->links.back() : nullptr;
    }

    // The teacher lets the machine relay (a relay machine is only one when the teacher says so).
    void approveRelay(const std::string& name) {
        controller->setRelayMachines(
            settings.string(app::SettingsKeys::relayMachines).value_or("") + name + "\n");
    }

    // Discovered and answering the teacher's hello with a helloAck naming its role; a relay is
    // one the teacher let relay.
    std::shared_ptr<FakeLink> online(
        const std::string& name, protocol::PeerNodeRole role = protocol::PeerNodeRole::student) {
        if (role == protocol::PeerNodeRole::relay)
            approveRelay(name);
        return selfDeclared(name, role);
    }
    // A machine of ours: its helloAck gives a challenge for the link (a fixed one, from its name).
    std::shared_ptr<FakeLink> ours(const std::string& name,
                                   protocol::PeerNodeRole role = protocol::PeerNodeRole::student) {
        if (role == protocol::PeerNodeRole::relay)
            approveRelay(name);
        auto link = discover(name, role);
        auto ack = protocol::CommandMessage::helloAck(role, "node-" + name, name);
        ack.linkNonce = challengeOf(name);
        link->reply(ack);
        loop.runPending();
        return link;
    }
    static std::string challengeOf(const std::string& name) { return "challenge-of-" + name; }
    static protocol::TeacherSignature::Recipient recipientOf(const std::string& name) {
        return {"node-" + name, challengeOf(name), {}};  // a fake link has no socket ends
    }

    // A relay of ours (named by the teacher), a desk of ours and a desk that reads only the
    // formats, all selected: the desks are dealt to the relay.
    struct ClassBehindARelay {
        std::shared_ptr<FakeLink> relay, desk, plain;
    };
    ClassBehindARelay classBehindARelay() {
        ClassBehindARelay machines{ours("R-1", protocol::PeerNodeRole::relay), ours("S-0"),
                                   online("S-1")};
        controller->selectAll(true);
        loop.runPending();
        return machines;
    }

    // The same, without the teacher's word on a relay.
    std::shared_ptr<FakeLink> selfDeclared(const std::string& name, protocol::PeerNodeRole role) {
        auto link = discover(name, role);
        link->reply(protocol::CommandMessage::helloAck(role, "node-" + name, name));
        loop.runPending();
        return link;
    }

    std::string idOf(const std::string& name) const {
        const auto* p = controller->peerNamed(name);
        return p != nullptr ? p->id : std::string();
    }
    std::shared_ptr<FakeLink> linkOf(const std::string& name) const {
        const auto* p = controller->peerNamed(name);
        std::shared_ptr<FakeLink> found;
        for (const auto& l : links->links) {
            if (p != nullptr && l->endpoint == p->endpoint)
                found = l;
        }
        return found;
    }
    bool logHas(const std::string& line) const {
        const auto& log = controller->log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    TempDir dir;
    runtime::SettingsStore settings{dir / "settings.json"};
    runtime::VirtualMainLoop loop{0.0};
    std::shared_ptr<FakeLinkFactory> links;
    std::shared_ptr<FakeDiscovery> discovery;
    std::shared_ptr<FakeBroadcast> broadcast;
    std::shared_ptr<app::TeacherViewModel> controller;
};

}  // namespace kalvora::testing
