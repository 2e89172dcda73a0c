/*
 * Accepts loopback TCP connections for tests, one per call to next(), by running its own
 * io_context synchronously inside that call. Each accepted socket gets the transport's socket
 * options and is wrapped in an AcceptedConnection shaped like the real listener's output.
 */
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "net/AcceptedConnection.hpp"
#include "net/PeerTransport.hpp"

namespace kalvora::testing {

// A listening socket on 127.0.0.1 that hands over connections as the real listener does.
class LoopbackListener {
  public:
    // Binding port 0 lets the system pick a free port, and port() reports which one it picked.
    explicit LoopbackListener(std::chrono::seconds patience = std::chrono::seconds(30))
        : patience_(patience),
          acceptor_(io_,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The next connection, or nothing when none arrives within the patience.
    std::optional<net::AcceptedConnection> next(
        net::PeerTransport::ConnectionParameters parameters) {
        boost::asio::ip::tcp::socket socket(io_);
        // The would_block value stays in place when no accept completes within the patience, so a
        // timeout takes the same path as an accept error.
        boost::system::error_code error = boost::asio::error::would_block;
        acceptor_.async_accept(socket, [&](const boost::system::error_code& e) { error = e; });
        // restart is needed because an earlier run_for or run leaves the context stopped, and a
        // stopped context would return at once.
        io_.restart();
        io_.run_for(patience_);
        if (error) {
            // After cancel, running the context lets the aborted handler finish here; the handler
            // writes to this frame's error by reference and must not run after next() returns.
            acceptor_.cancel();
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        net::PeerTransport::applySocketOptions(socket.native_handle());
        const auto remote = socket.remote_endpoint(error);
        return net::AcceptedConnection{runtime::UniqueFd(socket.release()), std::move(parameters),
                                       remote.address().to_string(), remote.port(), {}, 0};
    }

  private:
    std::chrono::seconds patience_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kalvora::testing
