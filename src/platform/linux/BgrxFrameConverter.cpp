#include "platform/linux/BgrxFrameConverter.hpp"

#include <string>
#include <utility>

#include "platform/linux/NV12Conversion.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kalvora::platform {

namespace {

// Rows of NV12 start on this boundary so the vector paths of the conversions apply.
constexpr int rowAlignment = 64;
// Let-go pictures kept for reuse: what the frame queue, the broadcaster's last picture and an
// encode in flight hold at once, with room to spare.
constexpr std::size_t spareBuffers = 8;

}  // namespace

BgrxFrameConverter::~BgrxFrameConverter() {
    sws_freeContext(scaler_);
}

bool BgrxFrameConverter::ensureScaler(int sourceWidth, int sourceHeight, int width, int height) {
    if (scaler_ != nullptr && scalerSource_[0] == sourceWidth && scalerSource_[1] == sourceHeight &&
        scalerOutput_[0] == width && scalerOutput_[1] == height)
        return true;
    sws_freeContext(scaler_);
    scaler_ = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGR0, width, height,
                             AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr)
        return false;
    // Full-range RGB in, video-range BT.709 out: what the encoder signals in its stream.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    scalerSource_[0] = sourceWidth;
    scalerSource_[1] = sourceHeight;
    scalerOutput_[0] = width;
    scalerOutput_[1] = height;
    return true;
}

std::variant<SharedPixelBuffer, CaptureError> BgrxFrameConverter::convert(const std::uint8_t* bgrx,
                                                                          int stride, int width,
                                                                          int height,
                                                                          int outputWidth,
                                                                          int outputHeight) {
    if (!pool_ || pool_->width() != outputWidth || pool_->height() != outputHeight)
        pool_.emplace(outputWidth, outputHeight, rowAlignment, spareBuffers);
    PixelBufferPool::Taken target = pool_->take();
    if (!target.buffer)
        return CaptureError{"記憶體不足，無法保存擷取的畫面"};
    std::uint8_t* targetPlanes[2] = {target.planes[0], target.planes[1]};
    const int targetStrides[2] = {target.buffer->strides[0], target.buffer->strides[1]};
    if (outputWidth == width && outputHeight == height) {
        // The common case, a display at its own size, every frame: swscale's generic path costs
        // most of a frame's budget at 1080p, the direct conversion a fraction of it.
        convertBgrxToNv12(bgrx, stride, width, height, targetPlanes[0], targetStrides[0],
                          targetPlanes[1], targetStrides[1]);
        return SharedPixelBuffer(std::move(target.buffer));
    }
    if (!ensureScaler(width, height, outputWidth, outputHeight))
        return CaptureError{"無法建立畫面色彩轉換（" + std::to_string(outputWidth) + "x" +
                            std::to_string(outputHeight) + "）"};
    const std::uint8_t* sourcePlanes[1] = {bgrx};
    const int sourceStrides[1] = {stride};
    sws_scale(scaler_, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
    return SharedPixelBuffer(std::move(target.buffer));
}

}  // namespace kalvora::platform
