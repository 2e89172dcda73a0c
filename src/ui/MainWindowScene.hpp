#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQuickWindow;
class QSocketNotifier;

namespace kalvora::app {
class TeacherViewModel;
}
namespace kalvora::platform {
class SingleInstance;
}
namespace kalvora::runtime {
class MainLoop;
class SettingsStore;
}  // namespace kalvora::runtime

namespace kalvora::ui {

class ControllerBridge;
class IconGlyphs;
class PreviewImageProvider;
class QuitGuardFlow;
class Theme;
class TrayMenu;

// The console's window with everything QML needs: the engine and its context properties
// (`bridge`, `settingsBridge`, `theme`, `icons`, `quitGuard`), the preview image provider and the
// tray menu. The program and the UI tests build the same scene. Needs a QApplication.
class MainWindowScene : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* mainView = "qrc:/kalvora/Main.qml";

    struct Options {
        std::shared_ptr<app::TeacherViewModel> controller;
        runtime::SettingsStore& settings;
        runtime::MainLoop& loop;
        // Ends the application once quitting is allowed.
        std::function<void()> terminate;
    };

    explicit MainWindowScene(Options options, QObject* parent = nullptr);
    ~MainWindowScene() override;

    // Loads the main view (or another, for tests). An error text when it cannot be shown (a QML
    // error, no window), never a blank window.
    std::optional<QString> load(const QString& view = QString::fromLatin1(mainView));
    // Shows the tray icon if there is a panel; without one, says so once in the activity log
    // and closing the window quits (through the guard). Returns whether a tray is shown.
    bool installTray();
    // A later start of the console on this display asks through `instance` to see the window: it
    // is shown (from the tray, or minimised), raised and activated, as the tray's "開啟主視窗"
    // does. `instance` must outlive the scene.
    void acceptShowRequests(platform::SingleInstance& instance);

    QQmlApplicationEngine& engine() const { return *engine_; }
    QQuickWindow* window() const { return window_; }
    ControllerBridge& bridge() const { return *bridge_; }
    QuitGuardFlow& quitGuard() const { return *quit_; }
    TrayMenu& tray() const { return *tray_; }
    const Theme& theme() const { return *theme_; }
    bool iconFontLoaded() const { return !iconFont_.isEmpty(); }

    // The icon font's family, loaded once per process; empty when the font is missing.
    static QString iconFontFamily();

  private:
    Options options_;
    QString iconFont_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    PreviewImageProvider* preview_ = nullptr;  // owned by the engine
    ControllerBridge* bridge_ = nullptr;
    Theme* theme_ = nullptr;
    IconGlyphs* icons_ = nullptr;
    QuitGuardFlow* quit_ = nullptr;
    QObject* settingsBridge_ = nullptr;
    QObject* tools_ = nullptr;
    TrayMenu* tray_ = nullptr;
    QQuickWindow* window_ = nullptr;
    QSocketNotifier* showRequests_ = nullptr;
};

}  // namespace kalvora::ui
