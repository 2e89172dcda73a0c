#include "platform/linux/PixelBufferPool.hpp"

#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

namespace kalvora::platform {

namespace {

struct AvFree {
    void operator()(std::uint8_t* bytes) const { av_free(bytes); }
};
using Storage = std::unique_ptr<std::uint8_t, AvFree>;

}  // namespace

struct PixelBufferPool::Shelf {
    explicit Shelf(std::size_t spareCapacity) : capacity(spareCapacity) {}
    const std::size_t capacity;
    std::mutex mutex;  // guards spare
    std::vector<Storage> spare;
};

// Runs in whichever thread lets go of a buffer last. The pool's shelf is held weakly: a pool that
// is gone (ended, or replaced for another size) takes nothing back.
struct PixelBufferPool::ReturnToShelf {
    std::weak_ptr<Shelf> shelf;
    void operator()(void* bytes) const {
        Storage returned(static_cast<std::uint8_t*>(bytes));
        auto owner = shelf.lock();
        if (!owner)
            return;
        std::lock_guard lock(owner->mutex);
        if (owner->spare.size() < owner->capacity)
            owner->spare.push_back(std::move(returned));
    }
};

namespace {

int strideFor(int width, int rowAlignment) {
    const int alignment = rowAlignment > 1 ? rowAlignment : 1;
    return (width + alignment - 1) / alignment * alignment;
}

}  // namespace

PixelBufferPool::PixelBufferPool(int width, int height, int rowAlignment, std::size_t spareCapacity)
    : width_(width),
      height_(height),
      stride_(strideFor(width, rowAlignment)),
      shelf_(std::make_shared<Shelf>(spareCapacity)) {}

PixelBufferPool::~PixelBufferPool() = default;

PixelBufferPool::Taken PixelBufferPool::take() {
    const std::size_t lumaBytes =
        static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_);
    const std::size_t chromaBytes =
        static_cast<std::size_t>(stride_) * static_cast<std::size_t>((height_ + 1) / 2);
    Storage storage;
    {
        std::lock_guard lock(shelf_->mutex);
        if (!shelf_->spare.empty()) {
            storage = std::move(shelf_->spare.back());
            shelf_->spare.pop_back();
        }
    }
    if (!storage) {
        // One row more than the planes need: scalers may read a row's worth past the last one.
        storage.reset(static_cast<std::uint8_t*>(
            av_malloc(lumaBytes + chromaBytes + static_cast<std::size_t>(stride_))));
        if (!storage)
            return {};
    }
    std::uint8_t* const bytes = storage.get();
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width_;
    buffer->height = height_;
    buffer->planes = {bytes, bytes + lumaBytes};
    buffer->strides = {stride_, stride_};
    buffer->storage =
        std::shared_ptr<void>(storage.release(), ReturnToShelf{std::weak_ptr<Shelf>(shelf_)});
    return Taken{std::move(buffer), {bytes, bytes + lumaBytes}};
}

}  // namespace kalvora::platform
