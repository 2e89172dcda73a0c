#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "platform/ScreenCapture.hpp"
#include "platform/linux/PixelBufferPool.hpp"

struct SwsContext;

namespace kalvora::platform {

// Turns a picture of 32-bit B,G,R,X pixels into NV12 (video range, BT.709) at the output size,
// the way every capture backend hands frames to the encoder: NV12Conversion.hpp at the source's
// own size, swscale when scaling. Output buffers come from a PixelBufferPool of the output size,
// so steady state allocates no picture memory; a new output size starts a new pool, and buffers of
// the old size are freed when let go. Not thread-safe: it belongs to one capture thread.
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
    bool ensureScaler(int sourceWidth, int sourceHeight, int width, int height);

    SwsContext* scaler_ = nullptr;
    int scalerSource_[2] = {0, 0};
    int scalerOutput_[2] = {0, 0};
    std::optional<PixelBufferPool> pool_;
};

}  // namespace kalvora::platform
