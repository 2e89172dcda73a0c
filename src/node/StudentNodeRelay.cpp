// The relay role of a stand-in machine: the relay engine forwards the broadcast and the class's
// commands to the students behind it; the node prints what the teacher sends, plays the primary
// tier through the same receive path as a student, and prints the engine's telemetry.
#include <atomic>
#include <memory>

#include "node/LocalAddress.hpp"
#include "node/StudentNode.hpp"
#include "relay/RelayEngine.hpp"
#include "runtime/Clocks.hpp"

namespace kalvora::node {

using protocol::CommandMessage;
using protocol::CommandType;

bool StudentNode::startRelay() {
    relay::RelayEngine::Options options;
    options.nodeID = nodeID_;
    options.nodeName = options_.name;
    options.teacherKey = options_.teacherKey;
    options.trustTeacherOnFirstUse = options_.trustTeacherOnFirstUse;
    options.moreTeacherKeys = options_.moreTeacherKeys;
    options.requireTeacherKey = options_.requireTeacherKey;
    engine_ = relay::RelayEngine::create(options, loop_);
    std::weak_ptr<StudentNode> weak = weak_from_this();
    // Commands meant for this machine itself arrive on the engine's control queue; the node's
    // own state (stream, probe) lives on the main loop.
    engine_->setOnUpstreamCommand([weak, queue = queue_](const CommandMessage& message) {
        queue([weak, message] {
            if (auto self = weak.lock())
                self->handleRelayCommand(message);
        });
    });
    engine_->setOnLocalFrame([weak](runtime::ByteView kvhv) {
        auto self = weak.lock();
        if (!self)
            return;
        std::weak_ptr<net::PeerConnection> upstream;
        {
            std::lock_guard lock(self->mutex_);
            upstream = self->upstream_;
        }
        self->receiveVideo(kvhv, VideoSource::unicast, upstream);
    });
    // The machine behind the relay has a teacher exactly while the engine has its upstream.
    engine_->setOnTopologyChanged(
        [weak, queue = queue_](bool upstreamConnected, std::size_t /*downstreamCount*/) {
            queue([weak, upstreamConnected] {
                auto self = weak.lock();
                if (!self || upstreamConnected == (self->teacherLinks_ > 0))
                    return;
                self->teacherLinkChanged(upstreamConnected, "teacher");
            });
        });
    engine_->setOnTelemetry([weak](const relay::TelemetrySnapshot& snapshot) {
        if (auto self = weak.lock())
            self->print("telemetry " + snapshot.toJSON());
    });
    engine_->start();
    return true;
}

void StudentNode::acceptForRelay(net::AcceptedConnection accepted) {
    const std::string from = accepted.remoteHost + ":" + std::to_string(accepted.remotePort);
    const auto local = localIPv4(accepted.socket.get());
    auto connection = net::PeerConnection::accept(std::move(accepted),
                                                  runtime::executorOf(engine_->controlQueue()));
    pace(connection);
    engine_->acceptConnection(connection);
    // The engine handles hello, relayAssign, relayDegrade and ping itself and passes on only the
    // commands meant for the machine; the lines the class's tests read ("command hello teacher",
    // "command relayAssign ...") need every command from the teacher, so the engine's handler is
    // wrapped. The engine has only just started the connection: no message has arrived yet.
    auto engineHandler = connection->onCommand();
    std::weak_ptr<StudentNode> weak = weak_from_this();
    std::weak_ptr<relay::RelayEngine> weakEngine = engine_;
    std::weak_ptr<net::PeerConnection> weakConnection = connection;
    // A console repeats its hello signed over the link's challenge: one line per link.
    auto helloPrinted = std::make_shared<std::atomic<bool>>(false);
    connection->setOnCommand([weak, weakEngine, weakConnection, engineHandler, local,
                              helloPrinted](const CommandMessage& message) {
        if (engineHandler)
            engineHandler(message);
        auto self = weak.lock();
        auto engine = weakEngine.lock();
        auto c = weakConnection.lock();
        if (!self || !engine || !c || !engine->isUpstreamPeer(c))
            return;
        {
            std::lock_guard lock(self->mutex_);
            self->upstream_ = c;
            self->upstreamLocalIPv4_ = local;
        }
        // Forwarded commands and the stream's start and stop reach the engine's command
        // callback, which prints them.
        if (relay::RelayEngine::isForwardedDownstream(message.type) ||
            message.type == CommandType::streamStart || message.type == CommandType::streamStop)
            return;
        if (message.type == CommandType::hello && helloPrinted->exchange(true))
            return;
        self->printCommand(message);
    });
    print("connected " + from);
}

void StudentNode::handleRelayCommand(const CommandMessage& message) {
    printCommand(message);
    std::shared_ptr<net::PeerConnection> upstream;
    std::optional<std::string> iface;
    {
        std::lock_guard lock(mutex_);
        upstream = upstream_.lock();
        iface = upstreamLocalIPv4_;
    }
    switch (message.type) {
        case CommandType::streamStart:
            // The relay plays what the engine forwards; it does not join the multicast group
            // itself, which would play the same picture twice.
            print("stream start " + message.payload.value_or("unicast"));
            streaming_ = true;
            receiver_->reset();
            reporter_.streamStarted(protocol::StudentState::Via::unicast, std::nullopt,
                                    loop_.now());
            actions_->streamStarted(message.payload.value_or("unicast"));
            reportState(false);
            break;
        case CommandType::streamStop:
            print("stream stop");
            streaming_ = false;
            receiver_->reset();
            reporter_.streamStopped();
            actions_->streamStopped();
            reportState(false);
            break;
        case CommandType::multicastProbeStart:
            if (upstream) {
                const auto teacher = upstream->remoteAddress();
                startProbe(upstream, message.payload, iface,
                           teacher ? otherMachineIPv4(teacher->host) : std::nullopt);
            }
            break;
        case CommandType::multicastProbeStop:
            if (probe_ && probe_->isRunning()) {
                probe_->stop();
                print("probe stop");
            }
            break;
        default:
            act(message, upstream);
            break;
    }
}

}  // namespace kalvora::node
