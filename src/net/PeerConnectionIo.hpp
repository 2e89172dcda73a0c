#pragma once

// What a peer connection keeps on its I/O strand, shared by the files that make up the
// connection (PeerConnection.cpp and PeerConnectionSend.cpp); not for other users.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "net/PeerConnection.hpp"
#include "net/PeerSendQueue.hpp"
#include "net/WebSocketLink.hpp"

namespace kalvora::net {

namespace peer_detail {

inline runtime::SharedBytes share(runtime::Bytes bytes) {
    return std::make_shared<const runtime::Bytes>(std::move(bytes));
}
inline runtime::SharedBytes share(runtime::ByteView view) {
    return std::make_shared<const runtime::Bytes>(view.begin(), view.end());
}

}  // namespace peer_detail

struct PeerConnection::IoState {
    explicit IoState(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)) {}

    WebSocketLink::Strand strand;
    std::shared_ptr<WebSocketLink> link;  // null when it could not be made; see linkError
    std::string linkError;
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver;
    PeerSendQueue sendQueue;

    // Beast allows one write at a time: messages handed to the wire wait here, in order.
    struct Write {
        SendKind kind = SendKind::command;
        runtime::SharedBytes data;
        // The last message of sendAndClose and its close frame keep the connection alive, so a
        // holder may let go right after asking for them.
        std::shared_ptr<PeerConnection> keepAlive;
    };
    std::deque<Write> writes;
    bool writing = false;
    std::size_t writingBytes = 0;
    std::size_t queuedBytes = 0;  // of `writes`
    std::uint64_t bytesWritten = 0;

    Timeouts timeouts;
    std::shared_ptr<boost::asio::steady_timer> setupTimer;
    bool established = false;

    // An accepted link's place under its listener's limits, given back when the link ends.
    std::shared_ptr<void> admissionToken;
    // An accepted link whose peer has not said hello this long after opening is closed: a peer
    // that only answers WebSocket pings would otherwise hold it for ever. 0 = no deadline.
    double helloDeadlineSeconds = 0;
    std::shared_ptr<boost::asio::steady_timer> helloTimer;
    bool helloSeen = false;

    bool started = false;
    bool dialing = false;
    bool failed = false;
    // After cancel nothing more is delivered: late completions of aborted operations are
    // ignored.
    bool cancelled = false;
    // Read pacing (setReadRateLimit): when the next read may start, and the timer that waits.
    std::chrono::steady_clock::time_point readAllowedAt{};
    std::shared_ptr<boost::asio::steady_timer> readPaceTimer;
    double finalDrainDelay = PeerSendQueue::minimumDrainDelay;
};

}  // namespace kalvora::net
