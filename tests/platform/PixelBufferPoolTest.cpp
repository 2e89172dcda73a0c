// The hand-over of pooled pictures between the capture thread that fills them and the threads
// that read them: a buffer is reused only once its last holder, wherever it runs, let go, and a
// holder may outlive the pool. Under ThreadSanitizer (make tsan) the first case also proves that
// the pool's own lock orders the reader's last touch before the next writer's first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/PixelBufferPool.hpp"

namespace kalvora::testing {
namespace {

using platform::PixelBufferPool;

TEST(PixelBufferPool, ABufferComesBackOnlyAfterItsLastHolderOnAnotherThreadLetGo) {
    PixelBufferPool pool(64, 32, 64);
    auto first = pool.take();
    ASSERT_TRUE(first.buffer);
    std::memset(first.planes[0], 0x10, 64 * 32);
    const std::uint8_t* const firstBytes = first.planes[0];

    // The reader takes its own reference; no other synchronisation with this thread follows but
    // the flag, which orders nothing (relaxed): only the pool may make the hand-over safe.
    std::atomic<bool> readerMayGo{false};
    std::atomic<bool> readerDone{false};
    std::atomic<int> readerSaw{0};
    std::thread reader([held = first.buffer, &readerMayGo, &readerDone, &readerSaw]() mutable {
        while (!readerMayGo.load(std::memory_order_acquire))
            std::this_thread::yield();
        readerSaw.store(held->planes[0][64 * 32 - 1], std::memory_order_relaxed);
        held.reset();
        readerDone.store(true, std::memory_order_relaxed);
    });
    first = {};

    // Still held by the reader: the pool must hand out other memory.
    auto second = pool.take();
    ASSERT_TRUE(second.buffer);
    EXPECT_NE(second.planes[0], firstBytes);

    readerMayGo.store(true, std::memory_order_release);
    while (!readerDone.load(std::memory_order_relaxed))
        std::this_thread::yield();
    // The reader's release ran the return to the shelf before it raised the flag.
    auto third = pool.take();
    ASSERT_TRUE(third.buffer);
    EXPECT_EQ(third.planes[0], firstBytes);
    std::memset(third.planes[0], 0x20, 64 * 32);
    reader.join();
    EXPECT_EQ(readerSaw.load(), 0x10);
}

TEST(PixelBufferPool, BuffersLetGoAfterThePoolEndedAreFreed) {
    auto pool = std::make_unique<PixelBufferPool>(48, 30, 1);
    auto kept = pool->take();
    auto spare = pool->take();
    ASSERT_TRUE(kept.buffer && spare.buffer);
    spare = {};  // on the shelf, freed with the pool
    pool.reset();

    // Still whole: both planes can be written and read to their last byte.
    std::memset(kept.planes[0], 0x33, 48 * 30);
    std::memset(kept.planes[1], 0x44, 48 * 15);
    EXPECT_EQ(kept.buffer->planes[1][48 * 15 - 1], 0x44);
    // Let go on another thread, with nothing left to return to.
    std::thread([held = std::move(kept.buffer)]() mutable { held.reset(); }).join();
}

TEST(PixelBufferPool, PlanesFollowTheRowAlignment) {
    struct Case {
        int width;
        int height;
        int alignment;
        int stride;
    };
    for (const Case c : {Case{1920, 1080, 64, 1920}, Case{1366, 768, 64, 1408}, Case{17, 9, 64, 64},
                         Case{1280, 720, 1, 1280}, Case{33, 7, 1, 33}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " / " +
                     std::to_string(c.alignment));
        PixelBufferPool pool(c.width, c.height, c.alignment);
        auto taken = pool.take();
        ASSERT_TRUE(taken.buffer);
        const auto& buffer = *taken.buffer;
        EXPECT_EQ(buffer.width, c.width);
        EXPECT_EQ(buffer.height, c.height);
        EXPECT_EQ(buffer.strides[0], c.stride);
        EXPECT_EQ(buffer.strides[1], c.stride);
        EXPECT_EQ(buffer.planes[0], taken.planes[0]);
        EXPECT_EQ(buffer.planes[1],
                  taken.planes[0] + static_cast<std::ptrdiff_t>(c.stride) * c.height);
        EXPECT_EQ(buffer.planes[1], taken.planes[1]);
        // The chroma plane's last row (an odd height rounds up) is there to be written.
        std::memset(taken.planes[1], 0x80,
                    static_cast<std::size_t>(c.stride) * ((c.height + 1) / 2));
    }
}

}  // namespace
}  // namespace kalvora::testing
