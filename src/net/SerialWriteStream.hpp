#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace kalvora::net {

// A socket under a WebSocket stream that also takes whole frames written beside the stream.
// The link builds its own masked data frames, while the WebSocket stream still writes its
// control frames (pong, keep-alive ping, close) and the handshake. Both kinds meet here: every
// write, from either side, is one job that puts its bytes on the wire completely before the next
// job starts, so a control frame can never land inside a data frame however slowly the peer
// reads. Not thread-safe: every call and completion runs on the socket's strand.
//
// A write issued from within the completion of the previous one starts at once, ahead of queued
// jobs, so a writer that continues one frame over several writes is never split.
template <class Socket>
class SerialWriteStream {
  public:
    using next_layer_type = Socket;
    using executor_type = typename Socket::executor_type;

    template <class... Args>
    explicit SerialWriteStream(Args&&... args)
        : socket_(std::forward<Args>(args)...), queue_(std::make_shared<Queue>()) {
        queue_->socket = &socket_;
    }
    ~SerialWriteStream() { queue_->socket = nullptr; }
    SerialWriteStream(const SerialWriteStream&) = delete;
    SerialWriteStream& operator=(const SerialWriteStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    // No write is under way or waiting: bytes written straight to the socket now keep their
    // place in the stream.
    bool idle() const noexcept { return !queue_->busy && queue_->waiting.empty(); }
    Socket& next_layer() noexcept { return socket_; }
    const Socket& next_layer() const noexcept { return socket_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    // Completes only once every byte is written (or the socket failed).
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [queue = queue_](auto handler, const ConstBuffers& b) {
                Queue::submit(queue, b, std::move(handler));
            },
            token, buffers);
    }

  private:
    struct Queue;

    struct Job {
        virtual ~Job() = default;
        virtual void start(const std::shared_ptr<Queue>& queue) = 0;
    };

    struct Queue {
        Socket* socket = nullptr;
        bool busy = false;
        std::deque<std::unique_ptr<Job>> waiting;

        template <class ConstBuffers, class Handler>
        static void submit(const std::shared_ptr<Queue>& queue, const ConstBuffers& buffers,
                           Handler handler) {
            auto job =
                std::make_unique<BufferJob<ConstBuffers, Handler>>(buffers, std::move(handler));
            if (queue->busy) {
                queue->waiting.push_back(std::move(job));
                return;
            }
            std::unique_ptr<Job> running = std::move(job);
            queue->busy = true;
            running->start(queue);
        }

        // Runs after a job's handler returned: the next waiting job, unless that handler has
        // already started a write of its own.
        static void next(const std::shared_ptr<Queue>& queue) {
            if (queue->busy || queue->waiting.empty() || queue->socket == nullptr)
                return;
            auto job = std::move(queue->waiting.front());
            queue->waiting.pop_front();
            queue->busy = true;
            job->start(queue);
        }
    };

    template <class ConstBuffers, class Handler>
    struct BufferJob final : Job {
        BufferJob(const ConstBuffers& b, Handler h) : buffers(b), handler(std::move(h)) {}

        void start(const std::shared_ptr<Queue>& queue) override {
            auto executor =
                boost::asio::get_associated_executor(handler, queue->socket->get_executor());
            boost::asio::async_write(
                *queue->socket, buffers,
                boost::asio::bind_executor(
                    executor, [queue, handler = std::move(handler)](
                                  const boost::system::error_code& error, std::size_t n) mutable {
                        queue->busy = false;
                        std::move(handler)(error, n);
                        Queue::next(queue);
                    }));
        }

        ConstBuffers buffers;
        Handler handler;
    };

    Socket socket_;
    std::shared_ptr<Queue> queue_;
};

// The WebSocket stream closes the connection through these, found by argument lookup.
template <class Socket>
void teardown(boost::beast::role_type role, SerialWriteStream<Socket>& stream,
              boost::system::error_code& error) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class Socket, class Handler>
void async_teardown(boost::beast::role_type role, SerialWriteStream<Socket>& stream,
                    Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kalvora::net
