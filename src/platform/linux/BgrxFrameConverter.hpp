#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "platform/ScreenCapture.hpp"

struct SwsContext;

namespace kalvora::platform {

// Turns a picture of 32-bit B,G,R,X pixels into NV12 (video range, BT.709) at the output size,
// the way every capture backend hands frames to the encoder: NV12Conversion.hpp at the source's
// own size, swscale when scaling. Output buffers are reused once every holder let go of them, so
// steady state allocates no picture memory. Not thread-safe: it belongs to one capture thread.
class BgrxFrameConverter {
  public:
    BgrxFrameConverter() = default;
    ~BgrxFrameConverter();
    BgrxFrameConverter(const BgrxFrameConverter&) = delete;
    BgrxFrameConverter& operator=(const BgrxFrameConverter&) = delete;

    std::variant<SharedPixelBuffer, CaptureError> convert(const std::uint8_t* bgrx, int stride,
                                                          int width, int height, int outputWidth,
                                                          int outputHeight);

  private:
    struct PooledBuffer {
        std::shared_ptr<PixelBuffer> buffer;
        std::uint8_t* bytes = nullptr;
    };
    PooledBuffer* takeBuffer(int width, int height);  // none when memory runs out
    bool ensureScaler(int sourceWidth, int sourceHeight, int width, int height);

    SwsContext* scaler_ = nullptr;
    int scalerSource_[2] = {0, 0};
    int scalerOutput_[2] = {0, 0};
    std::vector<PooledBuffer> pool_;
};

}  // namespace kalvora::platform
