// The relay engine's connections: taking a link the listener accepted, dialling the students it
// is given and the teacher, dropping a student, and wiring each link's callbacks to the engine.
#include <utility>

#include "net/PeerTransport.hpp"
#include "relay/LoopbackHost.hpp"
#include "relay/RelayEngine.hpp"

namespace kalvora::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::StreamTier;

// Checks the running state before wrapping the socket, so a stopped engine never builds a
// PeerConnection for it; adopt checks again because the engine can stop in between.
void RelayEngine::acceptConnection(net::AcceptedConnection connection) {
    {
        std::lock_guard lock(stateLock_);
        // Dropping the accepted socket closes it.
        if (!isRunning_)
            return;
    }
    adopt(net::PeerConnection::accept(std::move(connection), controlExecutor()));
}

void RelayEngine::acceptConnection(std::shared_ptr<net::PeerConnection> connection) {
    if (connection)
        adopt(std::move(connection));
}

void RelayEngine::adopt(PeerPtr connection) {
    // Stays 0 unless the engine was running when the link was recorded; a zero value then means
    // the link was refused, and it is closed rather than wired.
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        if (isRunning_) {
            PendingPeerEntry entry;
            entry.peer = connection;
            // An accepted link has no requested tier, so it gets the engine's default, which
            // makeDownstreamEntry later reads from this pending entry.
            entry.tier = defaultDownstreamTier_;
            pendingPeers_[connection.get()] = std::move(entry);
            generation = generation_;
        }
    }
    if (generation == 0) {
        connection->close();
        return;
    }
    // Callbacks are set before start so that events the link raises once started reach the engine;
    // our hello, carrying the link's nonce, then opens the handshake.
    wire(connection, generation);
    connection->start();
    connection->send(helloOn(connection));
}

void RelayEngine::connectDownstream(const std::string& host, std::uint16_t port,
                                    const std::string& peerID, const std::string& name,
                                    StreamTier tier) {
    // Host and port are passed on as well, so the loop check and the pending entry can see them.
    connectDownstream(net::PeerTransport::endpoint(host, port), peerID, name, tier, host, port);
}

void RelayEngine::connectDownstream(const net::PeerEndpoint& endpoint, const std::string& peerID,
                                    const std::optional<std::string>& name, StreamTier tier,
                                    const std::optional<std::string>& host,
                                    std::optional<std::uint16_t> port) {
    // Dialling a peer id equal to our own would connect this node to itself.
    if (!peerID.empty() && peerID == nodeID_) {
        log("RelayEngine 拒絕環路自連（peerID=" + peerID + "）");
        return;
    }
    PeerPtr connection;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(stateLock_);
        if (!isRunning_)
            return;
        // A loopback host with our own listen port is the same loop, found by address instead of
        // id; port 0 and a missing port never count as ours. The lock is released before logging.
        if (port && *port != 0 && *port == listenPort_ && isLoopbackHost(host)) {
            lock.unlock();
            log("RelayEngine 拒絕環路自連（本機監聽埠=" + std::to_string(*port) + "）");
            return;
        }
        // A peer already registered under this id, or already being dialled for it, is not dialled
        // twice; an empty id skips this check.
        if (!peerID.empty()) {
            for (const auto& [key, entry] : downstreamPeers_) {
                if (entry.id == peerID)
                    return;
            }
            for (const auto& [key, entry] : pendingPeers_) {
                if (entry.expectedID == peerID)
                    return;
            }
        }
        connection = net::PeerConnection::connect(endpoint, controlExecutor());
        PendingPeerEntry entry;
        entry.peer = connection;
        // isOutbound marks our own dial: handleHelloAck completes only such entries, and the
        // expected id and name stand in when the student's greeting leaves out its own.
        entry.isOutbound = true;
        entry.expectedID = peerID;
        entry.expectedName = name;
        entry.tier = tier;
        entry.host = host;
        entry.port = port;
        pendingPeers_[connection.get()] = std::move(entry);
        // Taken while the entry is recorded, so this link's callbacks are tied to the run that
        // created it.
        generation = generation_;
    }
    wire(connection, generation);
    connection->start();
    connection->send(helloOn(connection));
}

void RelayEngine::connectUpstream(const std::string& host, std::uint16_t port) {
    bool ownPort = false;
    {
        std::lock_guard lock(stateLock_);
        // Guards against dialling our own listener; with no listen port (0), nothing counts as
        // ours.
        ownPort = listenPort_ != 0 && port == listenPort_ && isLoopbackHost(host);
    }
    if (ownPort) {
        log("RelayEngine 拒絕上行環路自連（" + host + ":" + std::to_string(port) + "）");
        return;
    }
    connectUpstream(net::PeerTransport::endpoint(host, port));
}

void RelayEngine::connectUpstream(const net::PeerEndpoint& endpoint) {
    PeerPtr connection;
    PeerPtr previous;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_)
            return;
        // The new link replaces the upstream at once; the teacher's id and name stay cleared until
        // its greeting on this link supplies them.
        connection = net::PeerConnection::connect(endpoint, controlExecutor());
        previous = std::exchange(upstreamPeer_, connection);
        upstreamID_.reset();
        upstreamName_.reset();
        generation = generation_;
        port = listenPort_;
    }
    // The replaced link is detached and closed only after the lock is released.
    detachAndClose(previous);
    wire(connection, generation);
    connection->start();
    // Our hello goes first, then a registration naming this node as a relay; the listen port is
    // included only when it is nonzero.
    connection->send(helloOn(connection));
    protocol::RelayRegisterPayload registration;
    registration.role = PeerNodeRole::relay;
    registration.nodeID = nodeID_;
    registration.nodeName = nodeName_;
    if (port != 0)
        registration.listenPort = port;
    connection->send(CommandMessage::relayRegister(registration, nodeID_, nodeName_));
    notifyTopology();
}

void RelayEngine::removeDownstream(const std::string& id) {
    std::vector<PeerPtr> removed;
    {
        std::lock_guard lock(stateLock_);
        // Removes every registered student with this id and every pending dial expecting it; the
        // links are closed after the lock is released, and the topology is announced only if at
        // least one was found.
        for (auto it = downstreamPeers_.begin(); it != downstreamPeers_.end();) {
            if (it->second.id == id) {
                removed.push_back(it->second.peer);
                it = downstreamPeers_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = pendingPeers_.begin(); it != pendingPeers_.end();) {
            if (it->second.expectedID == id) {
                removed.push_back(it->second.peer);
                it = pendingPeers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& peer : removed)
        detachAndClose(peer);
    if (!removed.empty())
        notifyTopology();
}

// Each callback runs only while both the engine and this connection are still alive; otherwise the
// event is dropped. Every handler receives the generation captured here, so the engine can ignore
// events from an earlier run.
void RelayEngine::wire(const PeerPtr& connection, std::uint64_t generation) {
    std::weak_ptr<RelayEngine> weakEngine = weak_from_this();
    std::weak_ptr<net::PeerConnection> weakPeer = connection;
    // Both ends are held weakly: the connection stores these closures, so a strong reference to
    // itself would keep it alive for good, and the engine must be free to go first.
    auto bind = [weakEngine, weakPeer](auto&& body) {
        return [weakEngine, weakPeer, body = std::forward<decltype(body)>(body)](auto&&... args) {
            auto engine = weakEngine.lock();
            auto peer = weakPeer.lock();
            if (engine && peer)
                body(*engine, peer, std::forward<decltype(args)>(args)...);
        };
    };
    connection->setOnCommand(
        bind([generation](RelayEngine& engine, const PeerPtr& peer, const CommandMessage& m) {
            engine.handleCommand(peer, m, generation);
        }));
    connection->setOnFrame(
        bind([generation](RelayEngine& engine, const PeerPtr& peer, const runtime::SharedBytes& d) {
            // Untiered frames with no payload are dropped here; the other data callbacks pass the
            // shared bytes on unchecked.
            if (d)
                engine.handleUntieredFrame(peer, *d, generation);
        }));
    connection->setOnKVT2(
        bind([generation](RelayEngine& engine, const PeerPtr& peer, const runtime::SharedBytes& d) {
            engine.handleTieredFrame(peer, d, generation);
        }));
    connection->setOnMediaTag(
        bind([generation](RelayEngine& engine, const PeerPtr& peer, const runtime::SharedBytes& d) {
            engine.handleMediaTag(peer, d, generation);
        }));
    connection->setOnSoundCast(
        bind([generation](RelayEngine& engine, const PeerPtr& peer, const runtime::SharedBytes& d) {
            engine.handleSoundCast(peer, d, generation);
        }));
    // A keyframe request from the link is handled as congestion on that peer.
    connection->setOnKeyframeNeeded(bind([generation](RelayEngine& engine, const PeerPtr& peer) {
        engine.handleCongestion(peer, generation);
    }));
    connection->setOnConnectionLost(bind([generation](RelayEngine& engine, const PeerPtr& peer) {
        engine.handleConnectionLost(peer, generation);
    }));
}

}  // namespace kalvora::relay
