/*
 * Shared helpers for both viewer windows: the window setup applied before showing, the event test
 * that swallows close requests and keys, and the painter for the status line.
 */
#include "ui/student/PictureView.hpp"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "ui/student/StudentTheme.hpp"

namespace kalvora::ui {

void PictureView::prepare(QWindow& window) {
    // Override-redirect: no window manager decides where it goes or lets the student close it;
    // the screen keeps it above other windows itself.
    window.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                    Qt::WindowStaysOnTopHint);
    window.setTitle(QStringLiteral("Kalvora 廣播"));
    // Without a primary screen, the window keeps its default screen and geometry.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        window.setScreen(screen);
        window.setGeometry(screen->geometry());
    }
}

bool PictureView::refuses(const QEvent& event) {
    switch (event.type()) {
        case QEvent::Close:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
            return true;
        // Mouse and all other events return false and go through normally.
        default:
            return false;
    }
}

void PictureView::paintStatus(QPainter& painter, const QRect& area, const QString& text) {
    if (text.isEmpty())
        return;
    QFont font(QString::fromLatin1(StudentTheme::textFontFamily));
    // The text height is 1/40 of the area's height but at least 18 pixels, so a 1080-pixel-high
    // area gets 27.
    font.setPixelSize(std::max(18, area.height() / 40));
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const int padding = font.pixelSize();
    const QRect textRect = metrics.boundingRect(text);
    // The box is the text plus one padding on each side, capped so that one padding of margin
    // stays inside the area.
    const int width = std::min(area.width() - 2 * padding, textRect.width() + 2 * padding);
    const int height = metrics.height() + padding;
    const QRect box(area.x() + (area.width() - width) / 2,
                    area.y() + area.height() - height - 3 * padding, width, height);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 190));
    // A corner radius of half the height rounds the ends into a pill.
    painter.drawRoundedRect(box, height / 2.0, height / 2.0);
    painter.setPen(StudentTheme::text());
    painter.drawText(box, Qt::AlignCenter, text);
}

}  // namespace kalvora::ui
