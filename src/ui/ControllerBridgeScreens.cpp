// The window's side of watching the class: the grid's switch, the full view of one machine and
// its screenshot.
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>

#include "app/TeacherViewModel.hpp"
#include "ui/ControllerBridge.hpp"
#include "ui/DeskImageProvider.hpp"
#include "ui/PreviewImageProvider.hpp"
#include "ui/RemoteKeys.hpp"

namespace kalvora::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

bool ControllerBridge::monitoring() const {
    return controller_->monitoring();
}

void ControllerBridge::setMonitoring(bool on) {
    if (on == controller_->monitoring())
        return;
    controller_->setMonitoring(on);
    Q_EMIT monitoringChanged();
}

void ControllerBridge::openScreenView(const QString& id) {
    controller_->openScreenView(id.toStdString());
}

void ControllerBridge::closeScreenView() {
    if (remoteControl_)
        setRemoteControl(false);
    controller_->closeScreenView();
}

bool ControllerBridge::screenViewOpen() const {
    return controller_->viewedScreen().has_value();
}

QString ControllerBridge::screenViewName() const {
    const auto& id = controller_->viewedScreen();
    const auto* p = id ? controller_->peer(*id) : nullptr;
    return p ? qs(p->name) : QString();
}

QString ControllerBridge::screenViewSource() const {
    const auto& id = controller_->viewedScreen();
    if (!id)
        return {};
    if (const auto picture = controller_->screenPicture(*id, protocol::WatchMode::view))
        return DeskImageProvider::source(qs(*id), true, picture->seq);
    return {};
}

QString ControllerBridge::screenViewSize() const {
    const auto& id = controller_->viewedScreen();
    if (!id)
        return {};
    const auto picture = controller_->screenPicture(*id, protocol::WatchMode::view);
    if (!picture || !picture->image)
        return {};
    return QStringLiteral("%1 × %2").arg(picture->image->width).arg(picture->image->height);
}

bool ControllerBridge::screenViewShown() const {
    const auto& id = controller_->viewedScreen();
    return id && controller_->shownStudent() == id;
}

void ControllerBridge::toggleShowToClass() {
    if (screenViewShown())
        controller_->stopShowing();
    else
        controller_->showToClass();
}

void ControllerBridge::setRemoteControl(bool on) {
    if (on == remoteControl_)
        return;
    remoteControl_ = on;
    remotePending_.clear();
    controller_->appendLog(on && screenViewOpen() ? "開始遠端控制 " + screenViewName().toStdString()
                                                  : "已結束遠端控制");
    Q_EMIT screenViewChanged();
}

void ControllerBridge::queueRemote(const protocol::InputEvent& event) {
    if (!remoteControl())
        return;
    if (event.kind == protocol::InputEvent::Kind::move && !remotePending_.empty() &&
        remotePending_.back().kind == protocol::InputEvent::Kind::move)
        remotePending_.back() = event;
    else
        remotePending_.push_back(event);
    if (!remoteTimer_) {
        remoteTimer_ = new QTimer(this);
        remoteTimer_->setSingleShot(true);
        remoteTimer_->setInterval(remoteFlushMs);
        connect(remoteTimer_, &QTimer::timeout, this, &ControllerBridge::flushRemote);
    }
    // Presses and keys go at once; moves wait for the next flush.
    if (event.kind != protocol::InputEvent::Kind::move)
        flushRemote();
    else if (!remoteTimer_->isActive())
        remoteTimer_->start();
}

void ControllerBridge::flushRemote() {
    if (remotePending_.empty())
        return;
    controller_->sendRemoteInput(remotePending_);
    remotePending_.clear();
}

void ControllerBridge::remotePointer(double x, double y) {
    const auto scale = [](double v) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) *
                                                      protocol::RemoteInput::maxCoordinate));
    };
    queueRemote(protocol::InputEvent::move(scale(x), scale(y)));
}

void ControllerBridge::remoteButton(int button, bool down) {
    if (button >= 1 && button <= 3)
        queueRemote(protocol::InputEvent::button(static_cast<std::uint32_t>(button), down));
}

void ControllerBridge::remoteWheel(int steps) {
    // X's wheel is buttons 4 (up) and 5 (down), one click each.
    const std::uint32_t button = steps > 0 ? 4 : 5;
    for (int i = 0; i < std::min(std::abs(steps), 10); ++i) {
        queueRemote(protocol::InputEvent::button(button, true));
        queueRemote(protocol::InputEvent::button(button, false));
    }
}

void ControllerBridge::remoteKey(int key, const QString& text, bool down) {
    if (const auto keysym = keysymOf(key, text))
        queueRemote(protocol::InputEvent::key(*keysym, down));
}

void ControllerBridge::saveScreenView() {
    const auto& id = controller_->viewedScreen();
    if (!id)
        return;
    const auto picture = controller_->screenPicture(*id, protocol::WatchMode::view);
    const QImage image = picture ? PreviewImageProvider::wrap(picture->image) : QImage();
    const QString name = screenViewName();
    if (image.isNull()) {
        controller_->appendLog("⚠️ 尚未收到 " + name.toStdString() + " 的畫面，無法截圖");
        return;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    QDir().mkpath(folder);
    // The machine's name is its own choice: only letters, digits and a few marks reach the path.
    QString safe;
    for (const QChar c : name)
        safe += c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')
                    ? c
                    : QLatin1Char('_');
    const QString file = QDir(folder).filePath(
        QStringLiteral("Kalvora-%1-%2.png")
            .arg(safe.left(40),
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    if (!image.save(file, "PNG")) {
        controller_->appendLog("⚠️ 無法儲存截圖：" + file.toStdString());
        return;
    }
    controller_->appendLog("已將 " + name.toStdString() + " 的畫面存為 " + file.toStdString());
}

}  // namespace kalvora::ui
