/*
 * Builds the console's QML scene: image providers for previews and desk pictures, the bridge
 * objects the views bind to as context properties, the quit guard and the tray. It then loads the
 * main view and records its window. Everything the views bind to is set up in the constructor, so
 * load() finds providers and context properties in place. The bridges are QObject children of the
 * scene. The engine is held separately so that the destructor can drop the views first.
 */
#include "ui/MainWindowScene.hpp"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickWindow>
#include <QSocketNotifier>

#include "app/TeacherViewModel.hpp"
#include "platform/linux/SingleInstance.hpp"
#include "runtime/DiagLog.hpp"
#include "ui/ControllerBridge.hpp"
#include "ui/DeskImageProvider.hpp"
#include "ui/IconGlyphs.hpp"
#include "ui/PreviewImageProvider.hpp"
#include "ui/QuitGuardFlow.hpp"
#include "ui/SettingsBridge.hpp"
#include "ui/Theme.hpp"
#include "ui/ToolsBridge.hpp"
#include "ui/TrayMenu.hpp"

namespace kalvora::ui {

QString MainWindowScene::iconFontFamily() {
    // The static local means the font is added to the database once per process, however many
    // scenes or tray icons ask for it; a failed load stays an empty string.
    static const QString family = IconGlyphs::loadFont();
    return family;
}

MainWindowScene::MainWindowScene(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      iconFont_(iconFontFamily()),
      engine_(std::make_unique<QQmlApplicationEngine>()) {
    // The engine takes ownership of image providers added to it. preview_ is kept as a plain
    // pointer so the bridge can use the same provider.
    preview_ = new PreviewImageProvider();
    engine_->addImageProvider(QLatin1String(PreviewImageProvider::providerId), preview_);
    // The desk provider holds the wall weakly, so a request made after the wall is gone yields an
    // empty image.
    engine_->addImageProvider(QLatin1String(DeskImageProvider::providerId),
                              new DeskImageProvider(options_.controller->screenWall()));
    bridge_ = new ControllerBridge(options_.controller, preview_, this);
    theme_ = new Theme(iconFont_, this);
    icons_ = new IconGlyphs(!iconFont_.isEmpty(), this);
    quit_ = new QuitGuardFlow(options_.settings, options_.terminate, this);
    // Quitting mid-lesson asks first: locked machines (as each says, or as this console locked
    // them) and a running broadcast.
    quit_->setLesson(
        [controller = options_.controller] {
            QuitGuardFlow::Lesson lesson;
            // Counts peers whose reported status is locked; any other lock state is not counted.
            for (const auto& p : controller->peers())
                if (controller->deskStatusOf(p).lock == app::DeskStatus::Lock::locked)
                    ++lesson.locked;
            lesson.broadcasting = controller->broadcastActive();
            return lesson;
        },
        [controller = options_.controller] {
            // The second callback is what the guard runs to end the lesson: it unlocks every peer,
            // and stops the broadcast only if one is active.
            controller->unlockEveryone();
            if (controller->broadcastActive())
                controller->stopBroadcast();
        });
    tray_ = new TrayMenu(*bridge_, *quit_, iconFont_, this);
    settingsBridge_ =
        new SettingsBridge(options_.controller, options_.settings, options_.loop, this);
    QQmlContext* context = engine_->rootContext();
    context->setContextProperty(QStringLiteral("bridge"), bridge_);
    context->setContextProperty(QStringLiteral("settingsBridge"), settingsBridge_);
    tools_ = new ToolsBridge(options_.controller, this);
    context->setContextProperty(QStringLiteral("toolsBridge"), tools_);
    context->setContextProperty(QStringLiteral("theme"), theme_);
    context->setContextProperty(QStringLiteral("icons"), icons_);
    context->setContextProperty(QStringLiteral("quitGuard"), quit_);
}

// The bridges are deleted by QObject after this body runs, so resetting the engine here is what
// puts the views first.
MainWindowScene::~MainWindowScene() {
    // The views go before the objects they bind to.
    engine_.reset();
}

std::optional<QString> MainWindowScene::load(const QString& view) {
    QList<QQmlError> errors;
    // Warnings are collected only during this load. Disconnecting right after keeps later warnings
    // from reaching the local list once it is gone.
    auto connection = connect(engine_.get(), &QQmlApplicationEngine::warnings, this,
                              [&errors](const QList<QQmlError>& w) { errors.append(w); });
    engine_->load(QUrl(view));
    disconnect(connection);
    const auto roots = engine_->rootObjects();
    // Only a root that is a QQuickWindow counts. Any other root is reported as a failure along
    // with the collected errors.
    window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.front());
    if (window_ != nullptr)
        return std::nullopt;
    QString text = QStringLiteral("無法載入主視窗 %1").arg(view);
    for (const auto& e : errors)
        text += QStringLiteral("\n  ") + e.toString();
    return text;
}

bool MainWindowScene::installTray() {
    // Without a tray the bridge is told so, and the log warns that closing the window ends the
    // program.
    if (tray_->install()) {
        bridge_->setTrayAvailable(true);
        return true;
    }
    bridge_->setTrayAvailable(false);
    options_.controller->appendLog("找不到系統匣（桌面沒有面板）：關閉主視窗即退出 Kalvora");
    return false;
}

void MainWindowScene::acceptShowRequests(platform::SingleInstance& instance) {
    // Calling again replaces the previous notifier, so only one watches the descriptor at a time.
    delete showRequests_;
    showRequests_ = nullptr;
    // A negative descriptor means there is no listener, so show requests are not watched.
    if (instance.listener() < 0)
        return;
    showRequests_ = new QSocketNotifier(instance.listener(), QSocketNotifier::Read, this);
    // The instance is captured by reference, so it must outlive this scene.
    connect(showRequests_, &QSocketNotifier::activated, this, [this, &instance] {
        // A wake-up that finds no pending requests is ignored.
        if (instance.takeShowRequests() == 0)
            return;
        runtime::DiagLog::log("[UI] 另一次啟動要求顯示主視窗");
        Q_EMIT bridge_->showWindowRequested();
    });
}

}  // namespace kalvora::ui
