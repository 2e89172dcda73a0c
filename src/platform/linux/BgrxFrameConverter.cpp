#include "platform/linux/BgrxFrameConverter.hpp"

#include <atomic>
#include <string>

#include "platform/linux/NV12Conversion.hpp"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kalvora::platform {

namespace {

// Rows of NV12 start on this boundary so the vector paths of the conversions apply.
constexpr int rowAlignment = 64;

int alignedStride(int width) {
    return (width + rowAlignment - 1) / rowAlignment * rowAlignment;
}

}  // namespace

BgrxFrameConverter::~BgrxFrameConverter() {
    sws_freeContext(scaler_);
}

BgrxFrameConverter::PooledBuffer* BgrxFrameConverter::takeBuffer(int width, int height) {
    // A buffer nobody else holds has use count 1; the acquire fence pairs with the release of
    // the last holder's reference so its reads are over before we write.
    for (auto it = pool_.begin(); it != pool_.end();) {
        if (it->buffer.use_count() != 1) {
            ++it;
            continue;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (it->buffer->width == width && it->buffer->height == height)
            return &*it;
        it = pool_.erase(it);  // an old size: no longer useful
    }
    const int stride = alignedStride(width);
    const std::size_t lumaBytes =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    const std::size_t chromaBytes =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>((height + 1) / 2);
    auto* bytes = static_cast<std::uint8_t*>(av_malloc(lumaBytes + chromaBytes));
    if (bytes == nullptr)
        return nullptr;
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->planes = {bytes, bytes + lumaBytes};
    buffer->strides = {stride, stride};
    buffer->storage = std::shared_ptr<void>(bytes, [](void* memory) { av_free(memory); });
    pool_.push_back(PooledBuffer{std::move(buffer), bytes});
    return &pool_.back();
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
    PooledBuffer* pooled = takeBuffer(outputWidth, outputHeight);
    if (pooled == nullptr)
        return CaptureError{"記憶體不足，無法保存擷取的畫面"};
    PooledBuffer& target = *pooled;
    std::uint8_t* targetPlanes[2] = {
        target.bytes, target.bytes + static_cast<std::size_t>(target.buffer->strides[0]) *
                                         static_cast<std::size_t>(outputHeight)};
    const int targetStrides[2] = {target.buffer->strides[0], target.buffer->strides[1]};
    if (outputWidth == width && outputHeight == height) {
        // The common case, a display at its own size, every frame: swscale's generic path costs
        // most of a frame's budget at 1080p, the direct conversion a fraction of it.
        convertBgrxToNv12(bgrx, stride, width, height, targetPlanes[0], targetStrides[0],
                          targetPlanes[1], targetStrides[1]);
        return SharedPixelBuffer(target.buffer);
    }
    if (!ensureScaler(width, height, outputWidth, outputHeight))
        return CaptureError{"無法建立畫面色彩轉換（" + std::to_string(outputWidth) + "x" +
                            std::to_string(outputHeight) + "）"};
    const std::uint8_t* sourcePlanes[1] = {bgrx};
    const int sourceStrides[1] = {stride};
    sws_scale(scaler_, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
    return SharedPixelBuffer(target.buffer);
}

}  // namespace kalvora::platform
