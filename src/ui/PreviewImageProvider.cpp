#include "ui/PreviewImageProvider.hpp"

namespace kalvora::ui {

PreviewImageProvider::PreviewImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

void PreviewImageProvider::setImage(capture::SharedPreviewImage image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
}

QImage PreviewImageProvider::wrap(const capture::SharedPreviewImage& image) {
    if (!image || image->width <= 0 || image->height <= 0 ||
        image->bgra.size() <
            static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4) {
        return {};
    }
    // B,G,R,A bytes are ARGB32 words on a little-endian machine; the alpha of a screen grab is
    // meaningless, so RGB32. The cleanup releases the extra owner taken here.
    auto* owner = new capture::SharedPreviewImage(image);
    return QImage(
        image->bgra.data(), image->width, image->height, static_cast<qsizetype>(image->width) * 4,
        QImage::Format_RGB32,
        [](void* info) { delete static_cast<capture::SharedPreviewImage*>(info); }, owner);
}

QImage PreviewImageProvider::requestImage(const QString&, QSize* size, const QSize& requestedSize) {
    capture::SharedPreviewImage image;
    {
        std::lock_guard lock(mutex_);
        image = image_;
    }
    QImage result = wrap(image);
    if (size != nullptr)
        *size = result.size();
    return fitted(std::move(result), requestedSize);
}

QImage PreviewImageProvider::fitted(QImage image, const QSize& requestedSize) {
    // A sourceSize may give one side only (the other is 0 or less): keep the aspect ratio.
    const int w = requestedSize.width(), h = requestedSize.height();
    if (image.isNull() || (w <= 0 && h <= 0) || QSize(w, h) == image.size())
        return image;
    if (w > 0 && h > 0)
        return image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (w > 0)
        return image.scaledToWidth(w, Qt::SmoothTransformation);
    return image.scaledToHeight(h, Qt::SmoothTransformation);
}

}  // namespace kalvora::ui
