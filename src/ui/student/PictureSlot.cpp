/*
 * Copies decoded 4:2:0 pictures into packed buffers and hands the newest one from the decoding
 * thread to the GUI thread through a single pending slot, with one spare buffer cycling back for
 * reuse. It also computes where a picture sits, letterboxed, on a given area.
 */
#include "ui/student/PictureSlot.hpp"

#include <algorithm>
#include <cstring>

#include "capture/H264Decoder.hpp"

namespace kalvora::ui {

namespace {

void copyPlane(std::vector<std::uint8_t>& to, const std::uint8_t* from, int stride, int width,
               int height) {
    // Packs the plane: the source stride may exceed the visible width, so only width bytes of each
    // row are kept.
    to.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        std::memcpy(to.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width),
                    from + static_cast<std::ptrdiff_t>(row) * stride,
                    static_cast<std::size_t>(width));
    }
}

}  // namespace

void YuvPicture::copyFrom(const capture::DecodedPicture& picture) {
    width = picture.width;
    height = picture.height;
    copyPlane(y, picture.planes[0], picture.strides[0], width, height);
    // Chroma planes use the rounded-up half size, so a picture 1921 wide has chroma rows 961 wide.
    copyPlane(cb, picture.planes[1], picture.strides[1], chromaWidth(), chromaHeight());
    copyPlane(cr, picture.planes[2], picture.strides[2], chromaWidth(), chromaHeight());
}

bool PictureSlot::put(const capture::DecodedPicture& picture) {
    if (picture.width <= 0 || picture.height <= 0 || picture.planes[0] == nullptr ||
        picture.planes[1] == nullptr || picture.planes[2] == nullptr) {
        return false;
    }
    std::unique_ptr<YuvPicture> buffer;
    {
        std::lock_guard lock(mutex_);
        buffer = std::move(spare_);
    }
    // No spare is waiting, so a fresh buffer is allocated.
    if (!buffer)
        buffer = std::make_unique<YuvPicture>();
    // The copy runs outside the lock, so the GUI thread taking the previous picture never waits
    // for it.
    buffer->copyFrom(picture);
    std::lock_guard lock(mutex_);
    const bool wasEmpty = !pending_;
    // An untaken picture is counted as dropped, and its buffer becomes the spare for the next put.
    if (!wasEmpty) {
        ++dropped_;
        spare_ = std::move(pending_);
    }
    pending_ = std::move(buffer);
    return wasEmpty;
}

std::unique_ptr<YuvPicture> PictureSlot::take() {
    std::lock_guard lock(mutex_);
    return std::move(pending_);
}

void PictureSlot::recycle(std::unique_ptr<YuvPicture> picture) {
    std::lock_guard lock(mutex_);
    // Only one spare is kept; any further buffer handed back is freed.
    if (!spare_)
        spare_ = std::move(picture);
}

std::uint64_t PictureSlot::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

QRect letterbox(QSize picture, QSize area) {
    if (picture.isEmpty() || area.isEmpty())
        return {};
    // For example, 1280x720 on 1920x1200 fits as 1920x1080 and sits at (0, 60), leaving 60-pixel
    // bars above and below.
    const QSize fitted = picture.scaled(area, Qt::KeepAspectRatio);
    return QRect(QPoint((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2),
                 fitted);
}

}  // namespace kalvora::ui
