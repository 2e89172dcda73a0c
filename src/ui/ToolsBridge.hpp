#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <memory>
#include <vector>

namespace kalvora::app {
class TeacherViewModel;
}

namespace kalvora::ui {

// The classroom tools beyond the formats, for the window: the lock's duration, logging off (with
// the shut-down's confirmation), the message to the class, the web page and waking machines.
// Every operation is the controller's; this holds only what the teacher is typing and choosing.
// GUI thread only.
class ToolsBridge : public QObject {
    Q_OBJECT

    // The lock button's duration: 0 until unlocked, else minutes (lockChoices).
    Q_PROPERTY(int lockMinutes READ lockMinutes WRITE setLockMinutes NOTIFY lockChanged)
    Q_PROPERTY(QVariantList lockChoices READ lockChoices CONSTANT)
    // "剩餘 9:59" while a lock for a while runs; empty otherwise.
    Q_PROPERTY(QString lockLeftText READ lockLeftText NOTIFY lockChanged)
    Q_PROPERTY(QString messageText READ messageText WRITE setMessageText NOTIFY messageChanged)
    // "12 / 500", or why the text cannot be sent.
    Q_PROPERTY(QString messageStatus READ messageStatus NOTIFY messageChanged)
    Q_PROPERTY(bool canSendMessage READ canSendMessage NOTIFY messageChanged)
    Q_PROPERTY(QString urlText READ urlText WRITE setUrlText NOTIFY urlChanged)
    // Why the address cannot be opened (after the typed text is encoded); empty when it can.
    Q_PROPERTY(QString urlProblem READ urlProblem NOTIFY urlChanged)
    Q_PROPERTY(bool showingLogOffAlert READ showingLogOffAlert NOTIFY alertsChanged)
    // Each card's last command as the machines answer it ("已傳送給 12 台 · 11 台完成 · …");
    // empty before the first.
    Q_PROPERTY(QString brightnessResult READ brightnessResult NOTIFY resultsChanged)
    Q_PROPERTY(QString launchResult READ launchResult NOTIFY resultsChanged)
    Q_PROPERTY(QString messageResult READ messageResult NOTIFY resultsChanged)
    Q_PROPERTY(QString powerResult READ powerResult NOTIFY resultsChanged)
    Q_PROPERTY(QString wipeResult READ wipeResult NOTIFY resultsChanged)

  public:
    explicit ToolsBridge(std::shared_ptr<app::TeacherViewModel> controller,
                         QObject* parent = nullptr);
    ~ToolsBridge() override;

    int lockMinutes() const { return lockMinutes_; }
    void setLockMinutes(int minutes);
    QVariantList lockChoices() const;
    QString lockLeftText() const;
    QString messageText() const { return messageText_; }
    void setMessageText(const QString& text);
    QString messageStatus() const;
    bool canSendMessage() const;
    QString urlText() const { return urlText_; }
    void setUrlText(const QString& text);
    QString urlProblem() const;
    bool showingLogOffAlert() const { return showingLogOffAlert_; }
    QString brightnessResult() const;
    QString launchResult() const;
    QString messageResult() const;
    QString powerResult() const;
    QString wipeResult() const;

    // Locks for the chosen duration, or unlocks while locked.
    Q_INVOKABLE void toggleLock();
    Q_INVOKABLE void sendMessage();
    Q_INVOKABLE void openUrl();
    Q_INVOKABLE void askLogOff();
    Q_INVOKABLE void answerLogOff(bool confirmed);
    Q_INVOKABLE void wake();

    // What the teacher typed as the address the students get: a bare host gets "https://", and
    // what an address cannot hold as typed (a Chinese path, a space) is percent-encoded.
    static QString normalisedUrl(const QString& typed);

  Q_SIGNALS:
    void lockChanged();
    void messageChanged();
    void urlChanged();
    void alertsChanged();
    void resultsChanged();

  private:
    std::shared_ptr<app::TeacherViewModel> controller_;
    std::vector<std::function<void()>> disconnects_;
    int lockMinutes_ = 0;
    QString messageText_;
    QString urlText_;
    bool showingLogOffAlert_ = false;
    QTimer lockTick_;
};

}  // namespace kalvora::ui
