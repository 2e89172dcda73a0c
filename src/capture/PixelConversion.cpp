/*
 * Converts NV12 capture buffers and decoded 4:2:0 pictures into BGRA preview images, wraps capture
 * buffers as encoder frames without copying, and scales NV12 into fixed-size pooled NV12 buffers
 * by centred crop-to-fill. Every conversion goes through swscale with BT.709 coefficients set by
 * useBt709. The preview functions build a fresh context on each call, while FillCropScaler keeps
 * one and rebuilds it only when the crop size changes.
 */
#include "capture/PixelConversion.hpp"

#include <algorithm>
#include <cmath>

#include "capture/H264Decoder.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace kalvora::capture {

namespace {

struct SwsDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

bool usable(const platform::PixelBuffer& buffer) {
    // NV12 needs both planes, at least 2x2 pixels, and strides covering a row: width bytes of luma
    // and width bytes of interleaved UV.
    return buffer.width >= 2 && buffer.height >= 2 && buffer.planes[0] && buffer.planes[1] &&
           buffer.strides[0] >= buffer.width && buffer.strides[1] >= buffer.width;
}

// Captured pictures are BT.709 video range; keep that through every conversion.
void useBt709(SwsContext* context, bool destinationFullRange) {
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The source is always read as video range; only the destination range differs, full for BGRA
    // previews and video range for NV12 outputs.
    sws_setColorspaceDetails(context, bt709, 0, bt709, destinationFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
}

}  // namespace

// The frame points into the buffer's own planes, so the buffer must stay alive as long as the
// frame is used.
RawFrame rawFrameOf(const platform::PixelBuffer& buffer) {
    RawFrame frame;
    frame.width = buffer.width;
    frame.height = buffer.height;
    frame.format = PixelFormat::nv12;
    frame.planes = {buffer.planes[0], buffer.planes[1], nullptr};
    frame.strides = {buffer.strides[0], buffer.strides[1], 0};
    return frame;
}

SharedPreviewImage makePreviewImage(const platform::PixelBuffer& buffer, int width, int height) {
    if (!usable(buffer))
        return nullptr;
    // Either dimension non-positive makes both fall back to the buffer's size.
    if (width <= 0 || height <= 0) {
        width = buffer.width;
        height = buffer.height;
    }
    SwsPtr context(sws_getContext(buffer.width, buffer.height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA,
                                  SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!context)
        return nullptr;
    useBt709(context.get(), true);
    auto image = std::make_shared<PreviewImage>();
    image->width = width;
    image->height = height;
    image->bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const std::uint8_t* const sourcePlanes[4] = {buffer.planes[0], buffer.planes[1], nullptr, nullptr};
    const int sourceStrides[4] = {buffer.strides[0], buffer.strides[1], 0, 0};
    std::uint8_t* const destination[4] = {image->bgra.data(), nullptr, nullptr, nullptr};
    const int destinationStrides[4] = {width * 4, 0, 0, 0};
    // Anything other than the full destination height from sws_scale is treated as a failed
    // conversion.
    if (sws_scale(context.get(), sourcePlanes, sourceStrides, 0, buffer.height, destination, destinationStrides) !=
        height)
        return nullptr;
    return image;
}

SharedPreviewImage makePreviewImage(const DecodedPicture& picture) {
    if (picture.width < 2 || picture.height < 2 || !picture.planes[0] || !picture.planes[1] ||
        !picture.planes[2])
        return nullptr;
    // Source and destination are the same size, so point sampling only converts colour without
    // resampling.
    SwsPtr context(sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P, picture.width,
                                  picture.height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                  nullptr));
    if (!context)
        return nullptr;
    useBt709(context.get(), true);
    auto image = std::make_shared<PreviewImage>();
    image->width = picture.width;
    image->height = picture.height;
    image->bgra.resize(static_cast<std::size_t>(picture.width) *
                       static_cast<std::size_t>(picture.height) * 4);
    const int destinationStride = picture.width * 4;
    std::uint8_t* const destination[4] = {image->bgra.data(), nullptr, nullptr, nullptr};
    const int destinationStrides[4] = {destinationStride, 0, 0, 0};
    const std::uint8_t* const sourcePlanes[4] = {picture.planes[0], picture.planes[1],
                                                 picture.planes[2], nullptr};
    const int sourceStrides[4] = {picture.strides[0], picture.strides[1], picture.strides[2], 0};
    if (sws_scale(context.get(), sourcePlanes, sourceStrides, 0, picture.height, destination,
                  destinationStrides) != picture.height)
        return nullptr;
    return image;
}

struct FillCropScaler::Scaler {
    SwsPtr context;
    int sourceWidth = 0;
    int sourceHeight = 0;
};

FillCropScaler::FillCropScaler(int width, int height)
    : pool_(std::max(width, 2) & ~1, std::max(height, 2) & ~1), scaler_(std::make_unique<Scaler>()) {}

FillCropScaler::~FillCropScaler() = default;

// Example: 1920x1200 into 1280x720 compares 1,382,400 with 1,536,000, so the source is taller;
// crop height is 1920*720/1280 = 1080 and y is (1200-1080)/2 = 60, giving {0, 60, 1920, 1080}.
FillCropScaler::Crop FillCropScaler::cropFor(int sourceWidth, int sourceHeight, int width, int height) {
    Crop crop{0, 0, sourceWidth, sourceHeight};
    if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0)
        return crop;
    // Compare the aspect ratios exactly (cross-multiplied) so equal ratios never crop a pixel.
    const std::int64_t sourceWide = static_cast<std::int64_t>(sourceWidth) * height;
    const std::int64_t destinationWide = static_cast<std::int64_t>(width) * sourceHeight;
    if (sourceWide > destinationWide) {
        crop.width = static_cast<int>(std::lround(static_cast<double>(sourceHeight) * width / height)) & ~1;
        // The clamp keeps the crop at least 2 and never wider than the source, even for extreme
        // aspect ratios.
        crop.width = std::clamp(crop.width, 2, sourceWidth);
        // Offsets are cleared to even so the crop starts on a full 2x2 chroma block.
        crop.x = ((sourceWidth - crop.width) / 2) & ~1;
    } else if (sourceWide < destinationWide) {
        crop.height = static_cast<int>(std::lround(static_cast<double>(sourceWidth) * height / width)) & ~1;
        crop.height = std::clamp(crop.height, 2, sourceHeight);
        crop.y = ((sourceHeight - crop.height) / 2) & ~1;
    }
    return crop;
}

platform::SharedPixelBuffer FillCropScaler::scale(const platform::PixelBuffer& source) {
    if (!usable(source))
        return nullptr;
    const Crop crop = cropFor(source.width, source.height, width(), height());
    // The destination size is fixed, so the context depends only on the crop size and is rebuilt
    // when that changes.
    if (!scaler_->context || scaler_->sourceWidth != crop.width || scaler_->sourceHeight != crop.height) {
        scaler_->context.reset(sws_getContext(crop.width, crop.height, AV_PIX_FMT_NV12, width(), height(),
                                              AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler_->context)
            return nullptr;
        useBt709(scaler_->context.get(), false);
        scaler_->sourceWidth = crop.width;
        scaler_->sourceHeight = crop.height;
    }
    auto destination = pool_.take();
    if (!destination.buffer)
        return nullptr;
    // The UV plane has half the rows, so its row offset is crop.y / 2; its byte offset stays
    // crop.x because each UV pair covers two luma columns in two bytes, and an even crop.x lands
    // on a U byte.
    const std::uint8_t* const sourcePlanes[4] = {
        source.planes[0] + crop.y * source.strides[0] + crop.x,
        source.planes[1] + (crop.y / 2) * source.strides[1] + crop.x, nullptr, nullptr};
    const int sourceStrides[4] = {source.strides[0], source.strides[1], 0, 0};
    std::uint8_t* const destinationPlanes[4] = {destination.planes[0], destination.planes[1],
                                                nullptr, nullptr};
    const int destinationStrides[4] = {destination.buffer->strides[0],
                                       destination.buffer->strides[1], 0, 0};
    // Any row count other than the destination height returns null rather than a partly written
    // buffer.
    if (sws_scale(scaler_->context.get(), sourcePlanes, sourceStrides, 0, crop.height, destinationPlanes,
                  destinationStrides) != height())
        return nullptr;
    return std::move(destination.buffer);
}

}  // namespace kalvora::capture
