// The window's side of watching the class: the grid's switch, the full view of one machine and
// its screenshot.
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include "app/TeacherViewModel.hpp"
#include "ui/ControllerBridge.hpp"
#include "ui/DeskImageProvider.hpp"
#include "ui/PreviewImageProvider.hpp"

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
