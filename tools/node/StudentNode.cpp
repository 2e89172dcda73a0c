/*
 * Listens through a PeerAdvertiser, wraps each accepted connection in a PeerConnection on the
 * shared executor and keeps it in connections_ under mutex_ until it is lost or stop() runs.
 * Commands are printed, then hello, ping and deleteAllFiles get a reply and every other type is
 * only printed. All callbacks hold weak pointers, so a node or connection that is gone is skipped
 * rather than kept alive. Only create() builds a node, because start() and accept() need
 * weak_from_this().
 */
#include "StudentNode.hpp"

#include "runtime/Uuid.hpp"

namespace kalvora::node {

using protocol::CommandMessage;
using protocol::CommandType;

// Wraps the private constructor directly, since std::make_shared cannot reach it; without shared
// ownership weak_from_this() would be empty and every callback would do nothing.
std::shared_ptr<StudentNode> StudentNode::create(Options options, runtime::Executor queue, Output output) {
    return std::shared_ptr<StudentNode>(new StudentNode(std::move(options), std::move(queue), std::move(output)));
}

// A fresh random id per instance, so the same name restarted shows up as a new node.
StudentNode::StudentNode(Options options, runtime::Executor queue, Output output)
    : options_(std::move(options)),
      nodeID_(runtime::randomUuidText()),
      queue_(std::move(queue)),
      output_(std::move(output)) {}

StudentNode::~StudentNode() { stop(); }

void StudentNode::print(const std::string& text) const { output_("[" + options_.name + "] " + text); }

std::optional<std::uint16_t> StudentNode::port() const {
    return advertiser_ ? advertiser_->actualPort() : std::nullopt;
}

bool StudentNode::start() {
    advertiser_ = net::PeerAdvertiser::create(options_.name, options_.port, options_.role, nodeID_);
    // A weak capture keeps the advertiser, which stores the callback, from owning the node.
    std::weak_ptr<StudentNode> weak = weak_from_this();
    const auto error = advertiser_->start([weak](net::AcceptedConnection connection) {
        if (auto self = weak.lock()) self->accept(std::move(connection));
    });
    if (error) {
        print("無法開始監聽: " + error.message());
        return false;
    }
    const auto actual = advertiser_->actualPort();
    print("listening port=" + (actual ? std::to_string(*actual) : std::string("?")) + " role=" +
          std::string(protocol::rawValue(options_.role)) + " id=" + nodeID_);
    return true;
}

void StudentNode::stop() {
    if (advertiser_) advertiser_->stop();
    // Swapping the set out under the lock lets close() run with mutex_ free.
    std::set<std::shared_ptr<net::PeerConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (const auto& c : connections) {
        // Clearing the loss handler first keeps a closing connection from erasing itself or
        // printing "disconnected".
        c->setOnConnectionLost(nullptr);
        c->close();
    }
}

void StudentNode::accept(net::AcceptedConnection accepted) {
    // Taken before `accepted` is moved away.
    const std::string from = accepted.remoteHost + ":" + std::to_string(accepted.remotePort);
    auto connection = net::PeerConnection::accept(std::move(accepted), queue_);
    std::weak_ptr<StudentNode> weak = weak_from_this();
    // The connection's own callbacks hold it weakly; connections_ is what owns it.
    std::weak_ptr<net::PeerConnection> weakConnection = connection;
    connection->setOnCommand([weak, weakConnection](const CommandMessage& message) {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (self && c) self->handle(c, message);
    });
    // Erases and closes under the lock; "disconnected" is printed even when the connection is
    // already gone.
    connection->setOnConnectionLost([weak, weakConnection, from] {
        auto self = weak.lock();
        if (!self) return;
        if (auto c = weakConnection.lock()) {
            std::lock_guard lock(self->mutex_);
            self->connections_.erase(c);
            c->close();
        }
        self->print("disconnected " + from);
    });
    {
        std::lock_guard lock(mutex_);
        // Registered before start(), so the set holds the connection by the time it begins
        // reading.
        connections_.insert(connection);
    }
    connection->start();
    print("connected " + from);
}

void StudentNode::handle(const std::shared_ptr<net::PeerConnection>& connection, const CommandMessage& message) {
    const std::string type(protocol::rawValue(message.type));
    // The administrator password is a secret: the node notes that it arrived, never its text.
    if (message.type == CommandType::setAdminPassword) {
        print("command " + type + " <hidden>");
    } else if (message.type != CommandType::ping) {
        // Pings are not printed, so periodic pings do not flood the output; a payload is appended
        // when present.
        print("command " + type + (message.payload ? " " + *message.payload : std::string()));
    }
    switch (message.type) {
        case CommandType::hello:
            connection->send(CommandMessage::helloAck(options_.role, nodeID_, options_.name));
            break;
        case CommandType::ping:
            // The pong echoes the ping's payload so the sender can match the reply.
            connection->send(CommandMessage(CommandType::pong, nodeID_, options_.name, message.payload));
            break;
        case CommandType::deleteAllFiles:
            // Answers with the fixed wipeReply text; nothing is deleted.
            connection->send(CommandMessage(CommandType::wipeResult, nodeID_, options_.name, std::string(wipeReply)));
            break;
        // setAdminPassword and every other type are only printed, with no reply.
        default:
            break;
    }
}

}  // namespace kalvora::node
