#include "net/WebSocketLink.hpp"

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "net/TlsPsk.hpp"

namespace kalvora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t clientMaskingBufferBytes = 64 * 1024;

template <class NextLayer>
class BasicWebSocketLink final : public WebSocketLink {
  public:
    static constexpr bool usesTLS = !std::is_same_v<NextLayer, tcp::socket>;

    explicit BasicWebSocketLink(const Strand& strand) requires(!usesTLS) : ws_(strand) {
        configure();
    }

    BasicWebSocketLink(const Strand& strand, std::shared_ptr<TlsPskContext> tls) requires(usesTLS)
        : tls_(std::move(tls)), ws_(strand, tls_->context()) {
        configure();
    }

    tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

    void handshake(const std::string& hostHeader, Completion done) override {
        auto self = shared_from_this();
        if constexpr (usesTLS) {
            ws_.next_layer().async_handshake(
                asio::ssl::stream_base::client,
                [this, self, hostHeader, done = std::move(done)](const error_code& error) mutable {
                    if (error)
                        return done(error);
                    websocketHandshake(hostHeader, std::move(done));
                });
        } else {
            websocketHandshake(hostHeader, std::move(done));
        }
    }

    void accept(Completion done) override {
        auto self = shared_from_this();
        if constexpr (usesTLS) {
            ws_.next_layer().async_handshake(
                asio::ssl::stream_base::server,
                [this, self, done = std::move(done)](const error_code& error) mutable {
                    if (error)
                        return done(error);
                    websocketAccept(std::move(done));
                });
        } else {
            websocketAccept(std::move(done));
        }
    }

    void setTimeouts(double handshakeSeconds, double idleSeconds) override {
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = timerDuration(handshakeSeconds);
        limits.idle_timeout = timerDuration(idleSeconds);
        limits.keep_alive_pings = true;
        ws_.set_option(limits);
    }

    void read(ReadCompletion done) override {
        // A buffer per message: the completion may start the next read before it returns.
        auto buffer = std::make_shared<beast::flat_buffer>();
        ws_.async_read(*buffer, [self = shared_from_this(), buffer, done = std::move(done)](
                                    const error_code& error, std::size_t) {
            const auto data = buffer->cdata();
            done(error,
                 runtime::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
        });
    }

    void write(runtime::SharedBytes message, Completion done) override {
        const auto buffer = asio::buffer(message->data(), message->size());
        ws_.async_write(buffer, [self = shared_from_this(), message = std::move(message),
                                 done = std::move(done)](const error_code& error, std::size_t) {
            done(error);
        });
    }

    void close(double replyTimeoutSeconds, Completion done) override {
        // Beast finishes a close only when the peer answers; without a limit a silent peer
        // would hold the connection open for good.
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = timerDuration(replyTimeoutSeconds);
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this(),
                         done = std::move(done)](const error_code& error) { done(error); });
    }

    void cancel() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

  private:
    void configure() {
        ws_.read_message_max(PeerTransport::maxMessageSize);
        ws_.binary(true);
        // One frame per message: the peer reassembles fragments too, but there is no reason to
        // make it.
        ws_.auto_fragment(false);
        // A client masks what it sends through this buffer, one socket write per buffer: the
        // default 4 KiB would cost hundreds of writes per video frame.
        ws_.write_buffer_bytes(clientMaskingBufferBytes);
    }

    void websocketHandshake(const std::string& hostHeader, Completion done) {
        ws_.async_handshake(hostHeader, "/",
                            [self = shared_from_this(),
                             done = std::move(done)](const error_code& error) { done(error); });
    }

    void websocketAccept(Completion done) {
        ws_.async_accept([self = shared_from_this(),
                          done = std::move(done)](const error_code& error) { done(error); });
    }

    std::shared_ptr<TlsPskContext> tls_;  // outlives the stream that uses its context
    websocket::stream<NextLayer> ws_;
};

}  // namespace

std::chrono::steady_clock::duration timerDuration(double seconds) {
    constexpr double longest = 86400.0;
    double clamped = 0;
    if (std::isfinite(seconds))
        clamped = std::clamp(seconds, 0.0, longest);
    if (seconds == std::numeric_limits<double>::infinity())
        clamped = longest;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(clamped));
}

std::shared_ptr<WebSocketLink> WebSocketLink::create(
    const Strand& strand, Role role, const PeerTransport::ConnectionParameters& params,
    std::string& error) {
    if (!params.useTLS)
        return std::make_shared<BasicWebSocketLink<tcp::socket>>(strand);
    auto tls = TlsPskContext::create(
        role == Role::client ? TlsPskContext::Role::client : TlsPskContext::Role::server,
        params.preSharedKey, error);
    if (!tls)
        return nullptr;
    return std::make_shared<BasicWebSocketLink<asio::ssl::stream<tcp::socket>>>(strand,
                                                                                std::move(tls));
}

bool WebSocketLink::isCloseFrame(const error_code& error) {
    return error == websocket::error::closed;
}

bool WebSocketLink::isEndOfStream(const error_code& error) {
    // Over TLS a peer that drops the TCP connection without close_notify looks like this.
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace kalvora::net
