/*
 * Listens for peer TCP connections, admits them under link limits and advertises the listening
 * port through service discovery. start() takes down any previous listener, bumping a generation
 * counter. It then opens a dual-stack socket, falls back once to a dynamic port if the preferred
 * one is in use, and publishes the service with a TXT record of role and node ID. Accepting runs
 * on the listener's strand. Each admitted socket is wrapped in an AcceptedConnection and posted to
 * the advertiser's queue, where handOver() passes it to the handler only if the listener and
 * generation are still current.
 */
#include "net/PeerAdvertiser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "net/DiscoveredPeer.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/Executor.hpp"
#include "runtime/IoPool.hpp"

namespace kalvora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A shortage of descriptors or memory makes accept fail at once, again and again; pausing keeps
// the listener from spinning until connections are closed.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(500);

// The two cases are told apart because only a listening error can be retried on another port.
struct ListenResult {
    std::error_code creation;   // no socket could be made at all
    std::error_code listening;  // made, but could not be bound or put in listening state
};

// IPv6 with IPv4 mapped in where the machine has IPv6, IPv4 alone where it has not.
ListenResult openAndListen(tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        // Dual-stack: IPv4 peers arrive on the same socket as IPv4-mapped IPv6 addresses.
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ec);
            if (!ec)
                acceptor.listen(asio::socket_base::max_listen_connections, ec);
            // Address in use is reported as a listening error instead of falling to IPv4 on the
            // same port, so startListener can answer it with its dynamic-port retry; any other
            // IPv6 failure falls through to IPv4 alone.
            if (!ec || ec == asio::error::address_in_use)
                return {{}, ec};
        }
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    acceptor.open(tcp::v4(), ec);
    if (ec)
        return {ec, {}};
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return {{}, ec};
}

std::string hostText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// A flood of refusals would be a flood of lines: the 1st, 10th, 100th… are logged.
void logRefusal(std::uint16_t port, std::uint64_t refused, const std::string& host) {
    // Logs only when refused is exactly a power of ten: for 100 the marks 1, 10 and 100 reach a
    // match; for 50 the loop stops after 10 without logging.
    for (std::uint64_t mark = 1; mark <= refused; mark *= 10) {
        if (mark == refused) {
            runtime::DiagLog::log("Advertiser 連線數已達上限，拒絕來自 " + host + " 的連線 (port=" +
                                  std::to_string(port) + "，累計拒絕 " + std::to_string(refused) +
                                  " 次)");
            return;
        }
    }
}

}  // namespace

// Owns one listening socket and everything tied to it: a strand on the shared I/O pool that
// serialises the acceptor and retry timer, the generation it was started under, its connection
// parameters and handler, its own LinkAdmission built from the limits captured at start, and its
// service publication.
struct PeerAdvertiser::Listener {
    Listener(std::uint64_t generation_, PeerTransport::ConnectionParameters parameters_,
             ConnectionHandler onConnection_, LinkLimits limits_)
        : strand(asio::make_strand(runtime::IoPool::shared().context())),
          acceptor(strand),
          retryTimer(strand),
          generation(generation_),
          parameters(std::move(parameters_)),
          onConnection(std::move(onConnection_)),
          limits(limits_),
          admission(LinkAdmission::create(limits_.maxLinks, limits_.maxLinksPerAddress)) {}

    // Once accepting has begun the acceptor is touched on its strand only.
    static void close(const std::shared_ptr<Listener>& listener) {
        // Posting onto the strand keeps the close off any accept handler that is running. Closing
        // cancels the pending accept, so it completes with operation_aborted and the accept chain
        // ends. The captured shared_ptr keeps the listener alive until the close runs.
        asio::post(listener->strand, [listener] {
            boost::system::error_code ignored;
            listener->acceptor.close(ignored);
            listener->retryTimer.cancel();
        });
    }

    // Also the executor of acceptor and retryTimer, so their completion handlers run here one at a
    // time.
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::uint16_t port = 0;
    const std::uint64_t generation;
    const PeerTransport::ConnectionParameters parameters;  // fixed when the listener started
    const ConnectionHandler onConnection;
    const LinkLimits limits;
    const std::shared_ptr<LinkAdmission> admission;
    bool acceptErrorLogged = false;                             // strand only
    // Moved out by takeDown() under stateLock_ and destroyed after the lock is released, which
    // withdraws the service.
    std::unique_ptr<platform::ServicePublication> publication;  // under the advertiser's stateLock_
};

std::shared_ptr<PeerAdvertiser> PeerAdvertiser::create(
    std::string serviceName, std::optional<std::uint16_t> preferredPort,
    protocol::PeerNodeRole role, std::string nodeID,
    std::shared_ptr<platform::Discovery> discovery) {
    // A null discovery means the platform's system discovery.
    if (!discovery)
        discovery = platform::systemDiscovery();
    return std::shared_ptr<PeerAdvertiser>(new PeerAdvertiser(
        std::move(serviceName), preferredPort, role, std::move(nodeID), std::move(discovery)));
}

PeerAdvertiser::PeerAdvertiser(std::string serviceName, std::optional<std::uint16_t> preferredPort,
                               protocol::PeerNodeRole role, std::string nodeID,
                               std::shared_ptr<platform::Discovery> discovery)
    : serviceName_(std::move(serviceName)),
      preferredPort_(preferredPort),
      discovery_(std::move(discovery)),
      queue_(std::string(queueLabel)),
      role_(role),
      nodeID_(std::move(nodeID)) {}

// Withdraws the publication and closes the listener, as stop() does; accept and handover tasks
// hold only a weak_ptr to the advertiser, so they end once it is gone.
PeerAdvertiser::~PeerAdvertiser() {
    takeDown();
}

std::map<std::string, std::string> PeerAdvertiser::txtRecord(protocol::PeerNodeRole role,
                                                             const std::string& nodeID) {
    // The role is always written; the id is written only when non-empty. DiscoveredPeer::fromTxt
    // reads a missing id as no node ID.
    std::map<std::string, std::string> txt{
        {std::string(DiscoveryTxt::roleKey), std::string(protocol::rawValue(role))}};
    if (!nodeID.empty())
        txt.emplace(std::string(DiscoveryTxt::nodeIDKey), nodeID);
    return txt;
}

std::error_code PeerAdvertiser::start(ConnectionHandler onConnection) {
    const std::uint64_t generation = takeDown();
    // A missing or zero preferred port means port 0, which the OS replaces with a free port. A
    // dynamic-port fallback is allowed only when a specific port was asked for.
    const bool preferred = preferredPort_.has_value() && *preferredPort_ != 0;
    return startListener(preferred ? *preferredPort_ : 0, preferred, generation,
                         std::move(onConnection));
}

void PeerAdvertiser::stop() {
    takeDown();
}

// Bumping generation_ invalidates every listener, pending publication callback and queued handOver
// from earlier starts. The new value is returned so start() can claim it for the listener it is
// about to make.
std::uint64_t PeerAdvertiser::takeDown() {
    std::shared_ptr<Listener> listener;
    std::unique_ptr<platform::ServicePublication> publication;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        listener = std::move(listener_);
        generation = ++generation_;
        if (listener)
            publication = std::move(listener->publication);
    }
    // Released outside stateLock_, so unpublishing never runs while the lock is held.
    publication.reset();
    if (listener)
        Listener::close(listener);
    return generation;
}

std::error_code PeerAdvertiser::startListener(std::uint16_t port, bool fallbackAllowed,
                                              std::uint64_t generation,
                                              ConnectionHandler onConnection) {
    LinkLimits limits;
    {
        std::lock_guard lock(stateLock_);
        // A snapshot: setLinkLimits() affects only listeners started after it.
        limits = linkLimits_;
    }
    auto listener = std::make_shared<Listener>(generation, PeerTransport::webSocketParameters(),
                                               onConnection, limits);
    const auto [creation, listening] = openAndListen(listener->acceptor, port);
    // No socket of either family could be made; this is returned as is, with no retry.
    if (creation)
        return creation;
    if (listening) {
        runtime::DiagLog::log("Advertiser 監聽失敗 (port=" + std::to_string(port) +
                              "): " + listening.message());
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
        bool retry = false;
        {
            std::lock_guard lock(stateLock_);
            // Retries only if this start has not been overtaken by a stop() or newer start()
            // meanwhile. The retry passes fallbackAllowed false, so there is at most one retry.
            retry = fallbackAllowed && generation == generation_;
        }
        if (!retry)
            return listening;
        runtime::DiagLog::log("Advertiser 預設埠佔用，自動切換動態埠重試");
        return startListener(0, false, generation, std::move(onConnection));
    }
    boost::system::error_code ec;
    // With port 0 this reads the port the OS picked; that port is the one published and reported
    // by actualPort().
    listener->port = listener->acceptor.local_endpoint(ec).port();

    const std::weak_ptr<PeerAdvertiser> weak = weak_from_this();
    {
        std::lock_guard lock(stateLock_);
        // Publication, listener_ and the first accept all happen under the same lock check, so a
        // takeDown() either sees this listener and closes it, or has already bumped the generation
        // and this branch is skipped.
        if (generation == generation_) {
            const std::weak_ptr<Listener> weakListener = listener;
            listener->publication = discovery_->publish(
                {serviceName_, std::string(PeerTransport::avahiServiceType), listener->port,
                 txtRecord(role_, nodeID_)},
                runtime::executorOf(queue_), [weak, weakListener](const std::string& error) {
                    const auto self = weak.lock();
                    const auto published = weakListener.lock();
                    // A publication error is logged only while this listener is still the current
                    // one; errors from replaced listeners are ignored.
                    if (!self || !published)
                        return;
                    {
                        std::lock_guard guard(self->stateLock_);
                        if (self->listener_ != published)
                            return;
                    }
                    runtime::DiagLog::log("Advertiser 發布失敗: " + error);
                });
            listener_ = listener;
            asio::post(listener->strand, [weak, listener] { acceptNext(weak, listener); });
            return {};
        }
    }
    // A stop() or a newer start() came in meanwhile and won.
    Listener::close(listener);
    // The start was overtaken, not failed, so no error is reported.
    return {};
}

// Keeps exactly one accept pending per listener: each completion starts the next accept directly,
// or through the retry timer after an error. The chain ends only when the acceptor is closed.
void PeerAdvertiser::acceptNext(const std::weak_ptr<PeerAdvertiser>& owner,
                                const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept(
        [owner, listener](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !listener->acceptor.is_open())
                return;
            if (ec) {
                // Logged once per listener, so a descriptor shortage repeating every 500 ms yields
                // one line.
                if (!listener->acceptErrorLogged) {
                    listener->acceptErrorLogged = true;
                    runtime::DiagLog::log("Advertiser 接受連線失敗 (port=" +
                                          std::to_string(listener->port) + "): " + ec.message());
                }
                listener->retryTimer.expires_after(acceptRetryDelay);
                listener->retryTimer.async_wait(
                    [owner, listener](const boost::system::error_code& waitError) {
                        // Close cancels the timer, which gives a waitError, and the is_open check
                        // covers a close that lands after the timer fired.
                        if (!waitError && listener->acceptor.is_open())
                            acceptNext(owner, listener);
                    });
                return;
            }
            boost::system::error_code remoteError;
            // If the remote endpoint cannot be read, no admission is attempted and the socket is
            // closed when it leaves this handler.
            const tcp::endpoint remote = socket.remote_endpoint(remoteError);
            // A peer that is already gone again is not worth handing over.
            LinkAdmission::Token token;
            if (!remoteError) {
                // Refused links are accepted and closed at once: left in the backlog they would
                // keep the first real peer waiting behind them.
                token = listener->admission->admit(hostText(remote.address()));
                if (!token)
                    logRefusal(listener->port, listener->admission->refusedCount(),
                               hostText(remote.address()));
            }
            if (!remoteError && token) {
                auto connection = std::make_shared<AcceptedConnection>();
                connection->remoteHost = hostText(remote.address());
                connection->remotePort = remote.port();
                // The token now lives in the connection: dropping the connection, here or later,
                // frees its place in the admission.
                connection->admissionToken = std::move(token);
                connection->helloDeadlineSeconds = listener->limits.helloDeadlineSeconds;
                connection->socket = runtime::UniqueFd(socket.release());
                connection->parameters = listener->parameters;
                PeerTransport::applySocketOptions(connection->socket.get());
                // If the advertiser is already gone, the connection is destroyed with the
                // handler's captures, which closes the socket and releases the token.
                if (const auto self = owner.lock()) {
                    self->queue_.post([owner, listener, connection] {
                        if (const auto advertiser = owner.lock())
                            advertiser->handOver(listener, std::move(*connection));
                    });
                }
            }
            // Reached after a success, a refusal or an unreadable remote endpoint alike, so
            // accepting continues in every case.
            acceptNext(owner, listener);
        });
}

// Runs on the advertiser's queue. The handler is copied out under stateLock_ and called after
// releasing it, so the handler may call back into the advertiser.
void PeerAdvertiser::handOver(const std::shared_ptr<Listener>& listener,
                              AcceptedConnection connection) {
    ConnectionHandler handler;
    {
        std::lock_guard lock(stateLock_);
        // A connection of a stopped or replaced listener is closed here, as it goes out of scope.
        if (listener_ != listener || listener->generation != generation_)
            return;
        handler = listener->onConnection;
    }
    if (handler)
        handler(std::move(connection));
}

void PeerAdvertiser::setLinkLimits(LinkLimits limits) {
    std::lock_guard lock(stateLock_);
    linkLimits_ = limits;
}

void PeerAdvertiser::updateRole(protocol::PeerNodeRole role, std::string nodeID) {
    std::lock_guard lock(stateLock_);
    role_ = role;
    nodeID_ = std::move(nodeID);
    // Only the TXT record of the current publication changes; a listener started later publishes
    // the new role and ID from role_ and nodeID_.
    if (listener_ && listener_->publication)
        listener_->publication->replaceTxt(txtRecord(role_, nodeID_));
}

std::optional<std::uint16_t> PeerAdvertiser::actualPort() const {
    std::lock_guard lock(stateLock_);
    if (!listener_)
        return std::nullopt;
    // The port the listener actually bound, which may be a dynamic one after a failed preferred
    // port.
    return listener_->port;
}

}  // namespace kalvora::net
