/*
 * Wraps an Asio strand on the pool's io_context, so posted tasks run one at a time in posting
 * order. The strand and the label sit in a shared Impl, which makes copies of a queue post to the
 * same strand. sync posts a task and blocks the caller until it has run.
 */
#include "runtime/SerialQueue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>

namespace kalvora::runtime {

namespace asio = boost::asio;

struct SerialQueue::Impl {
    Impl(std::string l, asio::io_context& io) : label(std::move(l)), strand(asio::make_strand(io)) {}
    std::string label;
    asio::strand<asio::io_context::executor_type> strand;
};

SerialQueue::SerialQueue(std::string label, IoPool& pool)
    : impl_(std::make_shared<Impl>(std::move(label), pool.context())) {}

void SerialQueue::post(std::function<void()> task) const { asio::post(impl_->strand, std::move(task)); }

void SerialQueue::sync(const std::function<void()>& task) const {
    std::promise<void> done;
    // Capturing by reference works because the caller waits below until set_value; called from the
    // queue itself, the wait would never end, as the task could not start.
    asio::post(impl_->strand, [&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

const std::string& SerialQueue::label() const { return impl_->label; }

}  // namespace kalvora::runtime
