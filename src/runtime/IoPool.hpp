#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace kalvora::runtime {

// The shared I/O pool: one io_context run by one thread per core. Serial queues (strands) and
// socket I/O of every subsystem run on it.
class IoPool {
public:
    explicit IoPool(unsigned threadCount);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // Started on first use, stopped and joined at process exit.
    static IoPool& shared();

    boost::asio::io_context& context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kalvora::runtime
