#pragma once

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <cstdint>
#include <memory>

namespace kalvora::app {
class TeacherViewModel;
}
namespace kalvora::ops {
class StressTestManager;
struct StressTestEvent;
}  // namespace kalvora::ops

namespace kalvora::ui {

// The stress-test dashboard of the settings tab: the controller's StressTestManager as the
// texts and values the cards show, redrawn on the manager's `changed`. Given to QML as
// `settingsBridge.stress`.
class StressDashboardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(QStringList targets READ targets CONSTANT)
    Q_PROPERTY(int targetIndex READ targetIndex NOTIFY changed)
    Q_PROPERTY(QString startLabel READ startLabel NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
    // Six cards: [{icon, title, value, sub, color}], color "" (plain), "green", "orange" or "red".
    Q_PROPERTY(QVariantList metrics READ metrics NOTIFY changed)
    // Newest first: [{time, level, color, message}].
    Q_PROPERTY(QVariantList events READ events NOTIFY eventsChanged)
    Q_PROPERTY(QString suggestedFileName READ suggestedFileName CONSTANT)
    Q_PROPERTY(QString exportStatus READ exportStatus NOTIFY exportStatusChanged)

  public:
    explicit StressDashboardModel(std::shared_ptr<app::TeacherViewModel> controller,
                                  QObject* parent = nullptr);
    ~StressDashboardModel() override;

    QString state() const;
    bool running() const;
    QStringList targets() const;
    int targetIndex() const;
    QString startLabel() const;
    double progress() const;
    QString progressText() const;
    QString timeText() const;
    QString elapsedText() const;
    QVariantList metrics() const;
    QVariantList events() const { return events_; }
    QString suggestedFileName() const;
    QString exportStatus() const { return exportStatus_; }

    // Refused while a test runs.
    Q_INVOKABLE void chooseTarget(int index);
    // Stops a running test, otherwise starts one on the current target.
    Q_INVOKABLE void toggle();
    // Opens the save dialog (plain text, the suggested name in the documents folder); a
    // confirmed location gets the report through exportReport.
    Q_INVOKABLE void chooseReportDestination();
    // Writes the report there; a failure is shown in exportStatus.
    Q_INVOKABLE bool exportReport(const QUrl& destination);

  Q_SIGNALS:
    void changed();
    void eventsChanged();
    void exportStatusChanged();

  private:
    ops::StressTestManager& manager() const;
    void rebuildEvents();

    std::shared_ptr<app::TeacherViewModel> controller_;
    std::uint64_t changedConnection_ = 0;
    std::uint64_t eventConnection_ = 0;
    // Set by eventAppended; the list is rebuilt once on the `changed` that follows.
    bool eventsDirty_ = false;
    QVariantList events_;
    QString exportStatus_;
    // The open save dialog, if any: one at a time.
    QPointer<QFileDialog> saveDialog_;
};

}  // namespace kalvora::ui
