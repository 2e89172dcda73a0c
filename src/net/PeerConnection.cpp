/*
 * Implements one WebSocket link between nodes, either dialled out as a client or wrapping a socket
 * the advertiser accepted as a server. Socket, timer and send-queue work runs on the IoState
 * strand, reached through posted handlers. Fields read from other threads (ready and closed flags,
 * addresses, timeouts, callback slots) sit under stateLock_. start() posts begin(), which accepts
 * or resolves and dials; linkEstablished() then reports ready and starts receiving. setupFailed()
 * and closeOnStrand() end the link, and reportState() turns every transition into a callback on
 * the command queue plus a single connection-lost notice.
 */
#include "net/PeerConnection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/LinkAdmission.hpp"
#include "net/PeerConnectionIo.hpp"
#include "net/WebSocketLink.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/IoPool.hpp"

namespace kalvora::net {

namespace asio = boost::asio;
using boost::system::error_code;
using peer_detail::share;
using protocol::CommandMessage;
using runtime::Bytes;
using runtime::ByteView;
using runtime::SharedBytes;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view noServiceResolverError = "無法解析服務位址（沒有可用的探索服務）: ";
constexpr std::string_view serviceNotResolvedError = "無法解析服務位址: ";
constexpr std::string_view setupTimedOutError = "連線建立逾時：未能在時限內完成連線與握手";
constexpr std::string_view helloTimedOutError = "對方未在時限內送出 hello，已關閉連線";

// Uses default stream formatting, so 5.0 prints as "5" and 2.5 as "2.5" in timeout messages.
std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// Zero, negative, infinite or NaN values fall back to the default; for example, positiveOr(0, 10)
// gives 10 and positiveOr(3, 10) gives 3.
double positiveOr(double seconds, double fallback) {
    return std::isfinite(seconds) && seconds > 0 ? seconds : fallback;
}

// Keyframe requests go to the encoder side, which must not wait behind control messages or
// socket work: one queue shared by every connection, apart from both.
std::string hostHeader(const std::string& host, std::uint16_t port) {
    const bool bracketed = !host.empty() && host.front() == '[';
    const bool ipv6 = host.find(':') != std::string::npos && !bracketed;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Combines several lambdas into one visitor, so std::visit in begin() can give each endpoint
// alternative its own branch.
template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace

// The fallback covers values outside the enumerators, which the switch does not handle.
std::string_view connectionStateName(ConnectionState state) {
    switch (state) {
        case ConnectionState::setup:
            return "setup";
        case ConnectionState::preparing:
            return "preparing";
        case ConnectionState::waiting:
            return "waiting";
        case ConnectionState::ready:
            return "ready";
        case ConnectionState::failed:
            return "failed";
        case ConnectionState::cancelled:
            return "cancelled";
    }
    return "unknown";
}

// Touched only on `strand`, except `strand` itself, which is set once.

// ---- Construction ----

PeerConnection::PeerConnection(PassKey, Mode mode, PeerTransport::ConnectionParameters parameters,
                               std::optional<PeerEndpoint> endpoint, AcceptedConnection* accepted,
                               runtime::Executor commandQueue)
    : mode_(mode),
      parameters_(std::move(parameters)),
      endpoint_(std::move(endpoint)),
      commandQueue_(commandQueue
                        ? std::move(commandQueue)
                        : runtime::executorOf(runtime::SerialQueue("kalvora.peer.command"))),
      callbackQueue_("kalvora.peer.callback"),
      audioCallbackQueue_("kalvora.peer.audiocallback"),
      io_(std::make_shared<IoState>(runtime::IoPool::shared().context())),
      linkNonce_(protocol::TeacherSignature::newLinkNonce().value_or("")) {
    // The WebSocket role follows the connection mode; if the link cannot be created,
    // io_->linkError holds the reason and begin() reports it as a setup failure.
    const auto role =
        mode == Mode::client ? WebSocketLink::Role::client : WebSocketLink::Role::server;
    io_->link = WebSocketLink::create(io_->strand, role, parameters_, io_->linkError);
    // An accepted connection hands over its admission token and hello deadline, whether or not its
    // socket can be adopted.
    if (accepted != nullptr) {
        io_->admissionToken = std::move(accepted->admissionToken);
        io_->helloDeadlineSeconds = accepted->helloDeadlineSeconds;
    }
    if (accepted == nullptr || !io_->link)
        return;
    // The socket's address family is read from the OS; if getsockname fails, the socket is adopted
    // as IPv4.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const bool v6 =
        ::getsockname(accepted->socket.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.ss_family == AF_INET6;
    error_code error;
    io_->link->socket().assign(v6 ? tcp::v6() : tcp::v4(), accepted->socket.get(), error);
    // On a failed assign the link is dropped and the descriptor stays owned by `accepted`; begin()
    // later fails with the stored message.
    if (error) {
        io_->linkError = error.message();
        io_->link.reset();
        return;
    }
    accepted->socket.release();  // the link's socket owns it now
}

// The destructor cannot touch strand-owned state directly, so it posts the teardown with its own
// reference to the IoState.
PeerConnection::~PeerConnection() {
    // Completions still pending hold the link, not this object; closing the socket on the strand
    // makes them finish, and the link goes with the last of them.
    asio::post(io_->strand, [io = io_] {
        io->cancelled = true;
        io->writes.clear();
        io->queuedBytes = 0;
        io->admissionToken.reset();
        if (io->helloTimer)
            io->helloTimer->cancel();
        if (io->setupTimer)
            io->setupTimer->cancel();
        if (io->readPaceTimer)
            io->readPaceTimer->cancel();
        if (io->resolver)
            io->resolver->cancel();
        if (io->link)
            io->link->cancel();
    });
}

std::shared_ptr<PeerConnection> PeerConnection::connect(PeerEndpoint endpoint,
                                                        runtime::Executor commandQueue) {
    // Client connections always use the default WebSocket parameters; only server-mode connections
    // carry parameters from the listener.
    return std::make_shared<PeerConnection>(PassKey{}, Mode::client,
                                            PeerTransport::webSocketParameters(),
                                            std::move(endpoint), nullptr, std::move(commandQueue));
}

std::shared_ptr<PeerConnection> PeerConnection::connect(std::string host, std::uint16_t port,
                                                        runtime::Executor commandQueue) {
    return connect(PeerTransport::endpoint(host, port), std::move(commandQueue));
}

std::shared_ptr<PeerConnection> PeerConnection::accept(AcceptedConnection connection,
                                                       runtime::Executor commandQueue) {
    // The token is copied before construction, because the constructor moves admissionToken out of
    // `connection`.
    auto parameters = connection.parameters;
    const auto token = connection.admissionToken;
    auto made =
        std::make_shared<PeerConnection>(PassKey{}, Mode::server, std::move(parameters),
                                         std::nullopt, &connection, std::move(commandQueue));
    // Let go (closed) when a teacher's link needs its place.
    LinkAdmission::setEvictAction(token, [weak = std::weak_ptr<PeerConnection>(made)] {
        if (auto self = weak.lock())
            self->close();
    });
    return made;
}

void PeerConnection::provedTeacher() {
    // Runs on the strand, because admissionToken is owned there and may already have been released
    // by a failure or close.
    asio::post(io_->strand, [io = io_] { LinkAdmission::prove(io->admissionToken); });
}

// ---- Callback slots ----

void PeerConnection::setOnStateChange(StateChangeHandler h) {
    setSlot(_onStateChange, std::move(h));
}
PeerConnection::StateChangeHandler PeerConnection::onStateChange() const {
    return copySlot(_onStateChange);
}
void PeerConnection::setOnCommand(CommandHandler h) {
    setSlot(_onCommand, std::move(h));
}
PeerConnection::CommandHandler PeerConnection::onCommand() const {
    return copySlot(_onCommand);
}
void PeerConnection::setOnFrame(BytesHandler h) {
    setSlot(_onFrame, std::move(h));
}
PeerConnection::BytesHandler PeerConnection::onFrame() const {
    return copySlot(_onFrame);
}
void PeerConnection::setOnKVT2(BytesHandler h) {
    setSlot(_onKVT2, std::move(h));
}
PeerConnection::BytesHandler PeerConnection::onKVT2() const {
    return copySlot(_onKVT2);
}
void PeerConnection::setOnMediaTag(BytesHandler h) {
    setSlot(_onMediaTag, std::move(h));
}

void PeerConnection::setOnStudentScreen(BytesHandler h) {
    setSlot(_onStudentScreen, std::move(h));
}
void PeerConnection::setOnRefused(RefusalHandler h) {
    setSlot(_onRefused, std::move(h));
}
void PeerConnection::setOnMultiDisplayFrame(MultiDisplayFrameHandler h) {
    setSlot(_onMultiDisplayFrame, std::move(h));
}
PeerConnection::MultiDisplayFrameHandler PeerConnection::onMultiDisplayFrame() const {
    return copySlot(_onMultiDisplayFrame);
}
void PeerConnection::setOnAudio(AudioHandler h) {
    setSlot(_onAudio, std::move(h));
}
PeerConnection::AudioHandler PeerConnection::onAudio() const {
    return copySlot(_onAudio);
}
void PeerConnection::setOnAirPlayAudio(AirPlayAudioHandler h) {
    setSlot(_onAirPlayAudio, std::move(h));
}
PeerConnection::AirPlayAudioHandler PeerConnection::onAirPlayAudio() const {
    return copySlot(_onAirPlayAudio);
}
void PeerConnection::setOnSoundCast(BytesHandler h) {
    setSlot(_onSoundCast, std::move(h));
}
PeerConnection::BytesHandler PeerConnection::onSoundCast() const {
    return copySlot(_onSoundCast);
}
void PeerConnection::setOnKeyframeNeeded(EventHandler h) {
    setSlot(_onKeyframeNeeded, std::move(h));
}
PeerConnection::EventHandler PeerConnection::onKeyframeNeeded() const {
    return copySlot(_onKeyframeNeeded);
}
void PeerConnection::setOnConnectionLost(EventHandler h) {
    setSlot(_onConnectionLost, std::move(h));
}
PeerConnection::EventHandler PeerConnection::onConnectionLost() const {
    return copySlot(_onConnectionLost);
}
void PeerConnection::setOnError(ErrorHandler h) {
    setSlot(_onError, std::move(h));
}
PeerConnection::ErrorHandler PeerConnection::onError() const {
    return copySlot(_onError);
}

std::string PeerConnection::linkChannel(bool teacherEnd) const {
    std::lock_guard lock(stateLock_);
    if (!_remoteAddress || !_localAddress)
        return {};
    const auto text = [](const RemoteAddress& a) { return a.host + " " + std::to_string(a.port); };
    // The teacher's end first, as both ends name the same link.
    return teacherEnd ? text(*_localAddress) + " > " + text(*_remoteAddress)
                      : text(*_remoteAddress) + " > " + text(*_localAddress);
}

std::optional<PeerConnection::RemoteAddress> PeerConnection::remoteAddress() const {
    std::lock_guard lock(stateLock_);
    return _remoteAddress;
}

bool PeerConnection::isReady() const {
    std::lock_guard lock(stateLock_);
    return _isReady;
}

bool PeerConnection::isClosedState() const {
    std::lock_guard lock(stateLock_);
    return _isClosedState;
}

// Reports only which receive slots are set, so the receive side can tell which kinds of message
// have a listener.
ReceiveListeners PeerConnection::receiveListeners() const {
    std::lock_guard lock(stateLock_);
    ReceiveListeners listeners;
    listeners.soundCast = static_cast<bool>(_onSoundCast);
    listeners.airPlayAudio = static_cast<bool>(_onAirPlayAudio);
    listeners.audio = static_cast<bool>(_onAudio);
    listeners.multiDisplayFrame = static_cast<bool>(_onMultiDisplayFrame);
    listeners.kvt2 = static_cast<bool>(_onKVT2);
    listeners.mediaTag = static_cast<bool>(_onMediaTag);
    listeners.studentScreen = static_cast<bool>(_onStudentScreen);
    listeners.frame = static_cast<bool>(_onFrame);
    return listeners;
}

void PeerConnection::dispatchCommand(std::function<void()> task) const {
    commandQueue_(std::move(task));
}

// ---- Starting and state ----

void PeerConnection::setTimeouts(Timeouts timeouts) {
    std::lock_guard lock(stateLock_);
    if (_started)
        return;
    _timeouts.setupSeconds = positiveOr(timeouts.setupSeconds, setupTimeoutSeconds);
    _timeouts.idleSeconds = positiveOr(timeouts.idleSeconds, idleTimeoutSeconds);
}

// A second call, or a call after close(), is ignored; the weak pointer lets a connection destroyed
// before the post runs simply skip begin().
void PeerConnection::start() {
    {
        std::lock_guard lock(stateLock_);
        if (_started || _isClosedState)
            return;
        _started = true;
    }
    asio::post(io_->strand, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->begin();
    });
}

// The timeouts are copied into the IoState under the lock once, so strand code reads them without
// locking. setup and preparing are reported back to back before any network work.
void PeerConnection::begin() {
    auto& io = *io_;
    if (io.cancelled)
        return;
    io.started = true;
    {
        std::lock_guard lock(stateLock_);
        io.timeouts = _timeouts;
    }
    reportState(ConnectionState::setup);
    reportState(ConnectionState::preparing);
    if (!io.link)
        return setupFailed(io.linkError);
    io.link->setTimeouts(io.timeouts.setupSeconds, io.timeouts.idleSeconds);

    std::weak_ptr<PeerConnection> weak = weak_from_this();
    // The server side arms its deadline before the accept handshake; the client side arms it in
    // dial(), after any service resolution.
    if (mode_ == Mode::server) {
        armSetupDeadline();
        io.link->accept([weak](const error_code& error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (error)
                return self->setupFailed(error.message());
            self->linkEstablished();
        });
        return;
    }

    std::visit(
        Overloaded{
            [&](const UrlEndpoint& url) {
                dial(url.bareHost(), url.port, hostHeader(url.bareHost(), url.port));
            },
            [&](const HostPortEndpoint& target) {
                dial(target.host, target.port, hostHeader(target.host, target.port));
            },
            [&](const ServiceEndpoint& service) {
                // A service endpoint is first resolved through the installed resolver; its answer
                // is posted back to the strand before anything else is touched.
                const auto resolve = serviceResolver();
                if (!resolve) {
                    return setupFailed(std::string(noServiceResolverError) + service.text());
                }
                resolve(service, [weak, strand = io.strand,
                                  text = service.text()](std::optional<ResolvedAddress> address) {
                    asio::post(strand, [weak, address = std::move(address), text] {
                        auto self = weak.lock();
                        if (!self)
                            return;
                        // A missing address or an empty host counts as unresolved.
                        if (!address || address->host.empty()) {
                            return self->setupFailed(std::string(serviceNotResolvedError) + text);
                        }
                        self->dial(address->host, address->port,
                                   hostHeader(address->host, address->port));
                    });
                });
            },
        },
        *endpoint_);
}

// The `dialing` flag guards against a backend that answers more than once, so only the first
// answer is dialled.
void PeerConnection::dial(const std::string& host, std::uint16_t port, const std::string& header) {
    auto& io = *io_;
    // A discovery backend may answer more than once; the first answer is the one dialled.
    if (io.cancelled || io.failed || io.dialing)
        return;
    io.dialing = true;
    // Finding a service is the discovery backend's business; the deadline covers what this
    // connection does itself.
    armSetupDeadline();
    io.resolver = std::make_shared<tcp::resolver>(io.strand);
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    // The resolver and the link are captured in the handlers so they outlive every pending
    // operation; numeric_service means the port is never looked up by name.
    io.resolver->async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        [weak, resolver = io.resolver, link = io.link, header](
            const error_code& error, const tcp::resolver::results_type& results) {
            auto self = weak.lock();
            if (!self || self->io_->cancelled || self->io_->failed)
                return;
            if (error)
                return self->setupFailed(error.message());
            // The connect operation refers to the socket until it completes: it holds the link.
            asio::async_connect(
                link->socket(), results,
                [weak, link, header](const error_code& connectError, const tcp::endpoint&) {
                    auto connecting = weak.lock();
                    if (!connecting || connecting->io_->cancelled || connecting->io_->failed) {
                        return;
                    }
                    if (connectError)
                        return connecting->setupFailed(connectError.message());
                    // Socket options are applied only after TCP connect succeeds and before the
                    // WebSocket handshake.
                    PeerTransport::applySocketOptions(link->socket().native_handle());
                    link->handshake(header, [weak](const error_code& handshakeError) {
                        auto handshaking = weak.lock();
                        if (!handshaking)
                            return;
                        if (handshakeError) {
                            return handshaking->setupFailed(handshakeError.message());
                        }
                        handshaking->linkEstablished();
                    });
                });
        });
}

void PeerConnection::linkEstablished() {
    auto& io = *io_;
    if (io.cancelled || io.failed)
        return;
    io.established = true;
    if (io.setupTimer)
        io.setupTimer->cancel();
    error_code error;
    const auto plain = [](asio::ip::address address) {
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        return address.to_string();
    };
    const auto remote = io.link->socket().remote_endpoint(error);
    if (!error) {
        std::lock_guard lock(stateLock_);
        _remoteAddress = RemoteAddress{plain(remote.address()), remote.port()};
    }
    const auto local = io.link->socket().local_endpoint(error);
    if (!error) {
        std::lock_guard lock(stateLock_);
        _localAddress = RemoteAddress{plain(local.address()), local.port()};
    }
    reportState(ConnectionState::ready);
    // Only server-mode links with a positive deadline must say hello in time.
    if (mode_ == Mode::server && io.helloDeadlineSeconds > 0)
        armHelloDeadline();
    // reportState() marks the link ready only if close() has not run meanwhile, so receiving
    // starts only on a link still open.
    if (isReady())
        startReceive();
}

// The handler captures the timer to keep it alive; a cancel arrives as an error and does nothing,
// and a hello seen before expiry also avoids the failure.
void PeerConnection::armHelloDeadline() {
    auto& io = *io_;
    io.helloTimer = std::make_shared<asio::steady_timer>(io.strand);
    io.helloTimer->expires_after(timerDuration(io.helloDeadlineSeconds));
    io.helloTimer->async_wait(
        [weak = weak_from_this(), timer = io.helloTimer](const error_code& error) {
            if (error)
                return;
            auto self = weak.lock();
            if (!self || self->io_->helloSeen)
                return;
            self->setupFailed(std::string(helloTimedOutError) + "（" +
                              secondsText(self->io_->helloDeadlineSeconds) + " 秒）");
        });
}

// Idempotent: once failed or cancelled, further calls do nothing. It stops every pending timer and
// operation and releases the admission token before logging and reporting the failure.
void PeerConnection::setupFailed(const std::string& error) {
    auto& io = *io_;
    if (io.cancelled || io.failed)
        return;
    if (io.setupTimer)
        io.setupTimer->cancel();
    if (io.helloTimer)
        io.helloTimer->cancel();
    if (io.resolver)
        io.resolver->cancel();
    if (io.link)
        io.link->cancel();
    io.admissionToken.reset();
    // A wrong classroom PIN shows up here (the TLS handshake fails), so IT staff can find it.
    const std::string target =
        endpoint_ ? endpointText(*endpoint_) : std::string("incoming connection");
    runtime::DiagLog::log("PeerConnection 連線失敗: " + target + ": " + error);
    reportState(ConnectionState::failed, error);
}

// Each call replaces the timer; a cancelled wait returns an error and is ignored.
void PeerConnection::armSetupDeadline() {
    auto& io = *io_;
    io.setupTimer = std::make_shared<asio::steady_timer>(io.strand);
    io.setupTimer->expires_after(timerDuration(io.timeouts.setupSeconds));
    io.setupTimer->async_wait(
        [weak = weak_from_this(), timer = io.setupTimer](const error_code& error) {
            if (error)
                return;  // setup finished, or the connection went
            if (auto self = weak.lock())
                self->setupTimedOut();
        });
}

void PeerConnection::setupTimedOut() {
    auto& io = *io_;
    // A timeout that fires after the link was established, closed or failed changes nothing.
    if (io.established || io.cancelled || io.failed)
        return;
    setupFailed(std::string(setupTimedOutError) + "（" + secondsText(io.timeouts.setupSeconds) +
                " 秒）");
}

// Nothing is reported once cancelled, and failed is reported at most once. A ready state flushes
// the queued messages (and any pending close) into writes, and any other state resets the queues.
// A terminal state closes, clears writes and triggers the single lost notice.
void PeerConnection::reportState(ConnectionState state, const std::string& error) {
    auto& io = *io_;
    if (io.cancelled)
        return;
    const bool terminal = state == ConnectionState::failed || state == ConnectionState::cancelled;
    if (state == ConnectionState::failed) {
        if (io.failed)
            return;
        io.failed = true;
    }
    if (state == ConnectionState::cancelled)
        io.cancelled = true;

    StateChangeHandler handler;
    bool ready = false;
    {
        std::lock_guard lock(stateLock_);
        // Ready is cleared by any other state and never set once the connection is closed.
        _isReady = state == ConnectionState::ready && !_isClosedState;
        ready = _isReady;
        handler = _onStateChange;
    }
    if (!ready) {
        io.sendQueue.resetSendQueues();
    } else {
        auto plan = io.sendQueue.linkBecameReady();
        for (auto& message : plan.messages)
            queueWrite(message.kind, std::move(message.data), false);
        if (plan.closeAfter)
            closeAfter(*plan.closeAfter);
        pumpWrites();
    }
    // State changes and the loss they cause share the command queue, so the holder sees
    // cancelled (or failed) before onConnectionLost.
    if (handler)
        dispatchCommand([handler, state, error] { handler(state, error); });
    if (terminal) {
        markClosed();
        io.sendQueue.shut();
        io.writes.clear();
        io.queuedBytes = 0;
        notifyConnectionLostOnce();
    }
}

void PeerConnection::markClosed() {
    std::lock_guard lock(stateLock_);
    _isReady = false;
    _isClosedState = true;
}

// The flag is tested and set under the lock, so however many terminal paths run, onConnectionLost
// is dispatched at most once.
void PeerConnection::notifyConnectionLostOnce() {
    EventHandler handler;
    {
        std::lock_guard lock(stateLock_);
        if (_didNotifyConnectionLost)
            return;
        _didNotifyConnectionLost = true;
        handler = _onConnectionLost;
    }
    if (handler)
        dispatchCommand(std::move(handler));
}

// ---- Closing ----

void PeerConnection::close() {
    {
        std::lock_guard lock(stateLock_);
        _isReady = false;
        _isClosedState = true;
    }
    // Holds the connection until the cancel has run, so a holder may drop it right away and
    // still get its cancelled and lost notifications.
    asio::post(io_->strand, [self = shared_from_this()] { self->closeOnStrand(); });
}

// Stops all pending work and releases the admission token; a connection that never began only gets
// its cancelled flag, so a later begin() returns and no state is reported.
void PeerConnection::closeOnStrand() {
    auto& io = *io_;
    io.sendQueue.shut();
    io.writes.clear();
    io.queuedBytes = 0;
    io.admissionToken.reset();
    if (io.helloTimer)
        io.helloTimer->cancel();
    if (io.setupTimer)
        io.setupTimer->cancel();
    if (io.readPaceTimer)
        io.readPaceTimer->cancel();
    if (io.resolver)
        io.resolver->cancel();
    if (io.link)
        io.link->cancel();
    if (io.started) {
        reportState(ConnectionState::cancelled);
    } else {
        io.cancelled = true;
    }
}

// The timer closes the connection however its wait ends, including a cancel, and holds the
// connection until then.
void PeerConnection::closeAfter(double seconds) {
    auto timer = std::make_shared<asio::steady_timer>(io_->strand);
    timer->expires_after(timerDuration(seconds));
    timer->async_wait([self = shared_from_this(), timer](const error_code&) { self->close(); });
}

// The message is signed and encoded on the caller's thread; a failed encoding leaves `encoded`
// empty for the send queue to decide on.
void PeerConnection::sendAndClose(const CommandMessage& message, double drainDelay) {
    std::optional<SharedBytes> encoded;
    if (auto bytes = protocol::TeacherSignature::signedForSending(message).encoded())
        encoded = share(std::move(*bytes));
    // Held strongly: the last word must go out even when the holder lets go right after.
    asio::post(io_->strand, [self = shared_from_this(), encoded = std::move(encoded), drainDelay] {
        auto& io = *self->io_;
        if (io.cancelled)
            return;
        bool ready = false;
        bool closedState = false;
        {
            std::lock_guard lock(self->stateLock_);
            ready = self->_isReady;
            closedState = self->_isClosedState;
        }
        using Action = PeerSendQueue::FinalMessageDecision::Action;
        // The send queue chooses the outcome from the ready and closed flags read just above.
        auto decision = io.sendQueue.sendAndClose(encoded, drainDelay, ready, closedState);
        switch (decision.action) {
            case Action::ignore:
                return;
            case Action::closeNow:
                self->close();
                return;
            case Action::sendFinal:
                // The drain delay is stored so the write path can wait that long after the final
                // message before closing.
                io.finalDrainDelay = decision.drainDelay;
                self->queueWrite(SendKind::commandFinal, std::move(decision.message), true);
                self->pumpWrites();
                return;
            case Action::waitForLink: {
                auto timer = std::make_shared<asio::steady_timer>(io.strand);
                timer->expires_after(timerDuration(decision.closeCheckAfter));
                // When the link does not become ready in time, the connection is closed unless
                // something else closed it first.
                timer->async_wait([self, timer](const error_code&) {
                    if (!self->isClosedState())
                        self->close();
                });
                return;
            }
        }
    });
}

}  // namespace kalvora::net
