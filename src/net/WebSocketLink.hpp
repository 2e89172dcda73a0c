#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/PeerTransport.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::net {

// One WebSocket over TCP, or over TLS with a pre-shared key, behind one small interface so the
// connection's logic is written once for both. Internal to the networking library: it keeps
// Beast and asio::ssl out of PeerConnection.hpp.
//
// Every call must be made on the strand the link was created with, and every completion runs
// there. A pending operation keeps the link alive until its completion has run, so the owner
// may drop its reference at any time after cancel().
class WebSocketLink : public std::enable_shared_from_this<WebSocketLink> {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using Completion = std::function<void(const boost::system::error_code&)>;
    // The message is valid only during the call.
    using ReadCompletion =
        std::function<void(const boost::system::error_code&, runtime::ByteView message)>;

    enum class Role { client, server };

    // A link with an unopened socket (client: connect it, then handshake) or one to which the
    // caller assigns an accepted socket (server). Nothing when TLS cannot be set up; `error`
    // then says why.
    static std::shared_ptr<WebSocketLink> create(const Strand& strand, Role role,
                                                 const PeerTransport::ConnectionParameters& params,
                                                 std::string& error);

    virtual ~WebSocketLink() = default;

    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // Client: the TLS handshake when the parameters ask for it, then the WebSocket handshake to
    // path "/" with `hostHeader` as the Host field.
    virtual void handshake(const std::string& hostHeader, Completion done) = 0;
    // Server: the TLS handshake when the parameters ask for it, then the WebSocket accept.
    virtual void accept(Completion done) = 0;
    // Limits that keep a silent or stalled peer from holding the link for good. The WebSocket
    // handshake (and a closing handshake the peer does not finish) may take `handshakeSeconds`;
    // once open, a peer from which nothing arrives gets a ping after half of `idleSeconds` and
    // the link fails when the whole passes without an answer. Set before the handshake; the TLS
    // handshake is not covered, the owner bounds the whole setup itself.
    virtual void setTimeouts(double handshakeSeconds, double idleSeconds) = 0;
    // One whole message; at most one read may be outstanding.
    virtual void read(ReadCompletion done) = 0;
    // One binary message; at most one write (or close) may be outstanding.
    virtual void write(runtime::SharedBytes message, Completion done) = 0;
    // A close frame with code 1000 (normal closure), then the closing handshake; the peer has
    // `replyTimeoutSeconds` to answer before the socket is closed anyway.
    virtual void close(double replyTimeoutSeconds, Completion done) = 0;
    // Closes the socket at once; pending operations complete with an error.
    virtual void cancel() = 0;

    // The peer sent a close frame.
    static bool isCloseFrame(const boost::system::error_code& error);
    // The peer ended the stream without a close frame.
    static bool isEndOfStream(const boost::system::error_code& error);
};

// A delay in seconds as a timer takes it: not a number or negative counts as 0, and anything
// beyond a day as a day, which keeps the conversion in range.
std::chrono::steady_clock::duration timerDuration(double seconds);

}  // namespace kalvora::net
