/*
 * Builds a frameless, always-on-top raster window that covers one whole screen, fills it with the
 * theme's background and centres the class's `text` line on it. The constructor places the window
 * on the given screen and sizes it. fitScreen can be called again when that screen's geometry
 * changes, and close requests are refused.
 */
#include "ui/student/ViewerCover.hpp"

#include <QEvent>
#include <QFont>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "ui/student/StudentTheme.hpp"

namespace kalvora::ui {

ViewerCover::ViewerCover(QScreen* screen) {
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
             Qt::WindowStaysOnTopHint);
    setTitle(QString::fromUtf8(text));
    setScreen(screen);
    fitScreen();
}

void ViewerCover::fitScreen() {
    if (screen() != nullptr)
        setGeometry(screen()->geometry());
}

bool ViewerCover::event(QEvent* event) {
    // Closed with the viewer only.
    if (event->type() == QEvent::Close) {
        // Ignoring the event and reporting it handled keeps the window up when anything asks it to
        // close.
        event->ignore();
        return true;
    }
    return QRasterWindow::event(event);
}

void ViewerCover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF area(QPointF(0, 0), QSizeF(size()));
    painter.fillRect(area, StudentTheme::background());
    QFont font(QString::fromLatin1(StudentTheme::textFontFamily));
    // The font height is a 36th of the shorter side, at least 14 pixels: a 1920x1080 screen gives
    // 1080 / 36 = 30.
    font.setPixelSize(static_cast<int>(std::max<qreal>(14, std::min(area.width(), area.height()) / 36)));
    painter.setFont(font);
    painter.setPen(StudentTheme::secondaryText());
    painter.drawText(area, Qt::AlignCenter, QString::fromUtf8(text));
}

}  // namespace kalvora::ui
