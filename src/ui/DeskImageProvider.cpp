/*
 * Builds the image URL for a peer's newest screen picture and answers those URLs by looking the
 * picture up in the screen wall. The sequence number in the URL is never read on lookup; it only
 * makes each picture's URL different from the last.
 */
#include "ui/DeskImageProvider.hpp"

#include "app/ScreenWall.hpp"
#include "ui/PreviewImageProvider.hpp"

namespace kalvora::ui {

DeskImageProvider::DeskImageProvider(std::weak_ptr<app::ScreenWall> wall)
    : QQuickImageProvider(QQuickImageProvider::Image), wall_(std::move(wall)) {}

QString DeskImageProvider::source(const QString& peerId, bool view, std::uint32_t seq) {
    return QStringLiteral("image://%1/%2/%3/%4")
        .arg(QLatin1String(providerId), peerId,
             view ? QStringLiteral("view") : QStringLiteral("thumbnail"))
        .arg(seq);
}

QImage DeskImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // An id such as "pc7/view/42" splits into three parts. A peer id containing '/' gives more
    // parts, and the result is then an empty image.
    const QStringList parts = id.split(QLatin1Char('/'));
    QImage result;
    if (parts.size() == 3)
        if (const auto wall = wall_.lock()) {
            // Any kind other than "view" is read as thumbnail.
            const auto kind = parts[1] == QLatin1String("view") ? protocol::WatchMode::view
                                                                : protocol::WatchMode::thumbnail;
            if (const auto picture = wall->latest(parts[0].toStdString(), kind))
                result = PreviewImageProvider::wrap(picture->image);
        }
    // The reported size is the picture's own size, taken before it is fitted to requestedSize; a
    // missing picture reports an empty size.
    if (size != nullptr)
        *size = result.size();
    return PreviewImageProvider::fitted(std::move(result), requestedSize);
}

}  // namespace kalvora::ui
