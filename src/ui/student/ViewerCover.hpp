#pragma once

#include <QRasterWindow>

class QScreen;

namespace kalvora::ui {

// A screen other than the one the broadcast viewer fills, darkened while the viewer is open: a
// second monitor must not stay free for other work while the class watches the teacher. Frameless
// and above other windows like the viewer, with one line that says where the picture is.
class ViewerCover : public QRasterWindow {
    Q_OBJECT

  public:
    static constexpr const char* text = "老師的畫面顯示在主螢幕上";
    explicit ViewerCover(QScreen* screen);
    // Follows the screen's geometry.
    void fitScreen();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

}  // namespace kalvora::ui
