#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace kalvora::ui {

class ControllerBridge;
class QuitGuardFlow;

// The status-area menu (the tray): an icon in the desktop's panel whose menu is rebuilt with
// the current state each time it opens, so the broadcast item always names what it will do.
// Without a panel (no system tray) nothing is shown; the window is then the only way in.
class TrayMenu : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* iconSymbol = "rectangle.on.rectangle";

    TrayMenu(ControllerBridge& bridge, QuitGuardFlow& quit, const QString& iconFontFamily,
             QObject* parent = nullptr);
    ~TrayMenu() override;

    // Shows the tray icon when a system tray exists; returns whether it does.
    bool install();
    bool installed() const { return tray_ != nullptr; }
    // The menu (also without a tray, for tests and for the window's own use).
    QMenu* menu() const { return menu_.get(); }
    // Empties the menu and fills it again from the current state (runs on aboutToShow).
    void rebuild();

    // The menu's actions.
    void toggleBroadcast();
    void lockAll();
    void unlockAll();
    void showMainWindow();
    void openAdvanced();
    void quit();

    // The glyph drawn as a monochrome icon; a plain mark when the icon font is missing.
    static QIcon makeIcon(const QString& iconFontFamily);

  private:
    ControllerBridge& bridge_;
    QuitGuardFlow& quit_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;  // child of this object
    QIcon icon_;
};

}  // namespace kalvora::ui
