#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ScreenCapture.hpp"

namespace kalvora::platform {

// NV12 buffers of one size, handed out again once every holder let go, so the steady state of a
// stream allocates no picture memory. Thread-safe; the buffers may be let go anywhere, also after
// the pool itself is gone (they are then freed).
//
// A buffer comes back through the deleter of its storage, which the last holder runs: it puts
// the bytes on the shelf under the shelf's mutex, and take() finds them there under the same
// mutex. That lock is the whole hand-over from the last reader to the next writer, which the
// race detector follows as easily as a reader does.
class PixelBufferPool {
  public:
    // Rows of both planes start `rowAlignment` bytes apart at least (a power of two; 1 packs them
    // at the width). At most `spareCapacity` let-go buffers are kept; more are freed.
    PixelBufferPool(int width, int height, int rowAlignment = 1, std::size_t spareCapacity = 4);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // A buffer to fill before sharing it: `planes` are the writable planes of `buffer`.
    struct Taken {
        std::shared_ptr<PixelBuffer> buffer;
        std::array<std::uint8_t*, 2> planes{};
    };
    // None only if memory runs out.
    Taken take();

  private:
    struct Shelf;
    struct ReturnToShelf;
    const int width_;
    const int height_;
    const int stride_;
    std::shared_ptr<Shelf> shelf_;
};

}  // namespace kalvora::platform
