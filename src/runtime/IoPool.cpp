/*
 * Runs one io_context on a fixed set of worker threads, each named "kalvora.io.N" and blocked in
 * run(). The work guard keeps the threads alive while idle. Destruction drops the guard and joins,
 * so the workers exit only once queued work has drained.
 */
#include "runtime/IoPool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ThreadName.hpp"

namespace kalvora::runtime {

namespace asio = boost::asio;

struct IoPool::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
};

IoPool::IoPool(unsigned threadCount) : impl_(std::make_unique<Impl>()) {
    // A request for 0 threads still starts one.
    const unsigned count = std::max(threadCount, 1U);
    for (unsigned i = 0; i < count; ++i) {
        // The threads read impl_ through `this`; impl_ is built in the initialiser list before any
        // thread starts.
        impl_->threads.emplace_back([this, i] {
            setCurrentThreadName("kalvora.io." + std::to_string(i));
            impl_->io.run();
        });
    }
}

IoPool::~IoPool() {
    // Let queued work finish, then stop: lines still waiting in the diagnostic log get written.
    impl_->guard.reset();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
}

IoPool& IoPool::shared() {
    // hardware_concurrency may return 0; the pool then gets 2 threads.
    static IoPool pool(std::max(std::thread::hardware_concurrency(), 2U));
    return pool;
}

asio::io_context& IoPool::context() { return impl_->io; }

}  // namespace kalvora::runtime
