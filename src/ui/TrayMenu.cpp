/*
 * Puts a tray icon and its menu on top of the controller bridge and the quit flow. The menu
 * belongs to this object and is rebuilt each time it is about to open. Its items call this
 * object's actions, which forward to the bridge's methods and signals or to the quit flow. The
 * icon is drawn once, at construction, from the icon font or as a fallback outline.
 */
#include "ui/TrayMenu.hpp"

#include <QAction>
#include <QFont>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "ui/ControllerBridge.hpp"
#include "ui/IconGlyphs.hpp"
#include "ui/QuitGuardFlow.hpp"

namespace kalvora::ui {

TrayMenu::TrayMenu(ControllerBridge& bridge, QuitGuardFlow& quit, const QString& iconFontFamily,
                   QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      quit_(quit),
      menu_(std::make_unique<QMenu>()),
      icon_(makeIcon(iconFontFamily)) {
    // The constructor builds the menu once, so menu() is filled before the first opening, even
    // without a tray.
    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayMenu::rebuild);
    rebuild();
}

TrayMenu::~TrayMenu() {
    // tray_ is deleted as a child of this object; hiding first takes it out of the panel.
    if (tray_ != nullptr)
        tray_->hide();
}

bool TrayMenu::install() {
    // Repeated calls keep the existing icon.
    if (tray_ != nullptr)
        return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    // Parented to this object; menu_ stays owned by its unique_ptr, as setContextMenu does not
    // take ownership.
    tray_ = new QSystemTrayIcon(icon_, this);
    tray_->setToolTip(QStringLiteral("Kalvora"));
    tray_->setContextMenu(menu_.get());
    // A left click on the icon opens the window, as the menu's "開啟主視窗" does.
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    showMainWindow();
            });
    tray_->show();
    return true;
}

void TrayMenu::rebuild() {
    // clear() deletes the previous actions together with their connections, so rebuilding adds no
    // duplicate handlers.
    menu_->clear();
    // A key becomes a "Ctrl+" shortcut, so "B" gives Ctrl+B and "," gives Ctrl+,. A null action
    // makes a disabled item, used for the title line.
    auto add = [this](const QString& title, const char* key, void (TrayMenu::*action)()) {
        QAction* item = menu_->addAction(title);
        if (key != nullptr)
            item->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QLatin1String(key)));
        if (action != nullptr) {
            connect(item, &QAction::triggered, this, action);
        } else {
            item->setEnabled(false);
        }
        return item;
    };
    add(QStringLiteral("Kalvora 教師端"), nullptr, nullptr);
    menu_->addSeparator();
    add(bridge_.broadcastActive() ? QStringLiteral("■ 停止廣播")
                                  : QStringLiteral("\u25B6 廣播教師屏幕"),
        "B", &TrayMenu::toggleBroadcast);
    // The window's lock button acts on the selection, and so do these: the titles say so, with
    // the count, rather than promise "全部" and reach only the ticked machines.
    const QString count = QStringLiteral("（%1 台）").arg(bridge_.selectedCount());
    add(QStringLiteral("🔒 鎖定已選學生") + count, "L", &TrayMenu::lockAll);
    add(QStringLiteral("🔓 解鎖已選學生") + count, "U", &TrayMenu::unlockAll);
    menu_->addSeparator();
    add(QStringLiteral("開啟主視窗"), "O", &TrayMenu::showMainWindow);
    add(QStringLiteral("進階設定"), ",", &TrayMenu::openAdvanced);
    menu_->addSeparator();
    add(QStringLiteral("退出 Kalvora"), "Q", &TrayMenu::quit);
}

void TrayMenu::toggleBroadcast() {
    bridge_.toggleBroadcast();
}
void TrayMenu::lockAll() {
    bridge_.sendLock();
}
void TrayMenu::unlockAll() {
    bridge_.sendUnlock();
}
void TrayMenu::showMainWindow() {
    Q_EMIT bridge_.showWindowRequested();
}

void TrayMenu::openAdvanced() {
    // Asks for the advanced page first, then for the window.
    Q_EMIT bridge_.openAdvancedRequested();
    showMainWindow();
}

void TrayMenu::quit() {
    quit_.requestQuit();
}

QIcon TrayMenu::makeIcon(const QString& iconFontFamily) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // An empty family or a symbol without a glyph falls back to the drawn mark.
    const QString glyph = iconFontFamily.isEmpty() ? QString() : IconGlyphs::glyphFor(iconSymbol);
    if (!glyph.isEmpty()) {
        QFont font(iconFontFamily);
        font.setPixelSize(56);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    } else {
        painter.setPen(QPen(Qt::white, 5));
        // Two overlapping 38×30 outlines, offset by 10 px on each axis, with a 5 px pen.
        painter.drawRect(18, 8, 38, 30);
        painter.drawRect(8, 24, 38, 30);
    }
    // The painter is ended before the pixmap is turned into an icon.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace kalvora::ui
