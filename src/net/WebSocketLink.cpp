#include "net/WebSocketLink.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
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

#include "net/SerialWriteStream.hpp"
#include "net/TlsPsk.hpp"
#include "net/WebSocketClientFrame.hpp"

namespace kalvora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t clientMaskingBufferBytes = 64 * 1024;
// Frames up to this size are masked in the I/O thread's buffer; a rare larger one (a huge
// keyframe) would only make that buffer stay large.
constexpr std::size_t warmBufferLimit = 1024 * 1024;

// Plain links put their own client frames beside the WebSocket stream's writes (see write()).
using PlainLayer = SerialWriteStream<tcp::socket>;

template <class NextLayer>
class BasicWebSocketLink final : public WebSocketLink {
  public:
    static constexpr bool usesTLS = !std::is_same_v<NextLayer, PlainLayer>;

    BasicWebSocketLink(const Strand& strand, Role role) requires(!usesTLS)
        : role_(role), ws_(strand) {
        configure();
    }

    BasicWebSocketLink(const Strand& strand, Role role, std::shared_ptr<TlsPskContext> tls) requires(
        usesTLS)
        : role_(role), tls_(std::move(tls)), ws_(strand, tls_->context()) {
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
        if constexpr (!usesTLS) {
            if (role_ == Role::client)
                return writeClientFrame(std::move(message), std::move(done));
        }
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
    // A dialling link masks every frame with a fresh key, so each receiver needs its own copy
    // of a payload shared by all. The stream's own client path copies into its buffer and masks
    // in place, one socket write per 64 KiB. Here the copy is the masking, into a buffer of the
    // I/O thread that the previous link's frame has just left warm in the cache, and the kernel
    // takes header and payload in one non-blocking write. Only what the socket cannot take at
    // once moves to the link's own buffer and waits in its write queue; at most one write is
    // outstanding (the owner's rule), so that buffer is free again when its completion runs.
    void writeClientFrame(runtime::SharedBytes message, Completion done) {
        auto self = shared_from_this();
        if (!ws_.is_open()) {
            // After a close frame, in either direction, no data frame may follow.
            asio::post(ws_.get_executor(),
                       [self, done = std::move(done)] { done(websocket::error::closed); });
            return;
        }
        auto& layer = ws_.next_layer();
        const auto key = keys_.next();
        if (!layer.idle() || message->size() > warmBufferLimit) {
            WebSocketClientFrame::build(*message, key, frame_);
            return queueFrame(std::move(done));
        }
        thread_local runtime::Bytes warm;
        WebSocketClientFrame::build(*message, key, warm);
        const ssize_t sent = ::send(layer.next_layer().native_handle(), warm.data(), warm.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(warm.size())) {
            asio::post(ws_.get_executor(), [self, done = std::move(done)] { done({}); });
            return;
        }
        // A full socket, or an error the queued write will meet and report itself.
        const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        frame_.assign(warm.begin() + static_cast<std::ptrdiff_t>(taken), warm.end());
        queueFrame(std::move(done));
    }

    void queueFrame(Completion done) {
        ws_.next_layer().async_write_some(
            asio::buffer(frame_),
            [self = shared_from_this(), done = std::move(done)](const error_code& error,
                                                                std::size_t) { done(error); });
    }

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

    const Role role_;
    std::shared_ptr<TlsPskContext> tls_;  // outlives the stream that uses its context
    websocket::stream<NextLayer> ws_;
    runtime::Bytes frame_;  // what the socket has still to take of a client frame
    WebSocketClientFrame::KeySource keys_;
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
        return std::make_shared<BasicWebSocketLink<PlainLayer>>(strand, role);
    auto tls = TlsPskContext::create(
        role == Role::client ? TlsPskContext::Role::client : TlsPskContext::Role::server,
        params.preSharedKey, error);
    if (!tls)
        return nullptr;
    return std::make_shared<BasicWebSocketLink<asio::ssl::stream<tcp::socket>>>(strand, role,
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
