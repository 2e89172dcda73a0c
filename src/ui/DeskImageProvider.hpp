#pragma once

#include <QQuickImageProvider>
#include <memory>

namespace kalvora::app {
class ScreenWall;
}

namespace kalvora::ui {

// Serves each machine's newest screen picture to QML as image://desk/<id>/<kind>/<seq>, where
// kind is "thumbnail" or "view" and seq the picture's number (so that an Image reloads once per
// picture). The pictures are read from the console's decode wall, which may be asked from the
// scene graph's loader thread.
class DeskImageProvider : public QQuickImageProvider {
  public:
    static constexpr const char* providerId = "desk";

    explicit DeskImageProvider(std::weak_ptr<app::ScreenWall> wall);
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    static QString source(const QString& peerId, bool view, std::uint32_t seq);

  private:
    const std::weak_ptr<app::ScreenWall> wall_;
};

}  // namespace kalvora::ui
