#pragma once

#include <QQuickImageProvider>
#include <mutex>

#include "capture/PixelConversion.hpp"

namespace kalvora::ui {

// Serves the controller's latest preview picture to QML as image://preview/<generation>. The
// bridge hands each new picture over and bumps the generation in the URL, so an Image reloads
// exactly once per picture. The QImage wraps the shared BGRA bytes without copying them and
// keeps them alive for as long as the scene graph holds the image.
class PreviewImageProvider : public QQuickImageProvider {
  public:
    static constexpr const char* providerId = "preview";

    PreviewImageProvider();
    // Any thread (the provider may be asked from the scene graph's loader).
    void setImage(capture::SharedPreviewImage image);
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The picture as a QImage sharing its bytes; a null image for none.
    static QImage wrap(const capture::SharedPreviewImage& image);
    // The image scaled to a requested size (one side may be 0: the aspect ratio is kept).
    static QImage fitted(QImage image, const QSize& requestedSize);

  private:
    std::mutex mutex_;  // guards image_
    capture::SharedPreviewImage image_;
};

}  // namespace kalvora::ui
