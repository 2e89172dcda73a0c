#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::ui {

// The quit guard's dialogs, driven from QML (context property `quitGuard`; the dialogs are in
// QuitDialogs.qml). Asynchronous on purpose: the dialogs are ordinary QML popups, so while one
// is open the event loop, and with it every connection and timer, keeps running.
//
// A request with quitting already authorised (SIGTERM, SIGINT, the power-off observer, the
// updater) ends at once. Otherwise, with a password configured, the password prompt opens and
// one try decides: right → authorised and ended; wrong → "密碼錯誤", and the console runs on.
// With none configured, "無法退出" with the hint, and the console runs on.
//
// Before the password, a lesson still running is asked about: with machines locked or a
// broadcast on, "仍有 N 台學生機被鎖定，要先解鎖嗎？" (解鎖並退出 / 直接退出 / 取消). Left
// locked, a class stays so until the machines' own wait lifts it, up to half an hour later.
class QuitGuardFlow : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lessonQuestion READ lessonQuestion NOTIFY lessonQuestionChanged)
    Q_PROPERTY(QString endLessonText READ endLessonText NOTIFY lessonQuestionChanged)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString promptText READ promptText CONSTANT)
    Q_PROPERTY(QString notConfiguredHint READ notConfiguredHint CONSTANT)
    Q_PROPERTY(bool prompting READ prompting NOTIFY promptingChanged)

  public:
    static constexpr const char* appNameText = "Kalvora 教師端";
    static constexpr const char* notConfiguredHintText =
        "尚未設定管理員密碼。\n請先在主視窗「進階設定 → 管理員密碼」設定，才能退出。";

    // `terminate` ends the application (QCoreApplication::quit in the program).
    QuitGuardFlow(runtime::SettingsStore& settings, std::function<void()> terminate,
                  QObject* parent = nullptr);

    // What is still running when the teacher quits, and how to end it (unlock everyone, stop the
    // broadcast). Without it no question is asked.
    struct Lesson {
        int locked = 0;
        bool broadcasting = false;
        bool running() const { return locked > 0 || broadcasting; }
    };
    void setLesson(std::function<Lesson()> state, std::function<void()> end);
    QString lessonQuestion() const { return question_; }
    QString endLessonText() const { return endText_; }
    // The question's answers.
    enum LessonAnswer { cancelQuit = 0, endLessonAndQuit = 1, quitAsItIs = 2 };
    Q_INVOKABLE void answerLesson(int answer);

    QString appName() const;
    QString promptText() const;
    QString notConfiguredHint() const;
    bool prompting() const { return prompting_; }

    // Every way of quitting from the console itself: Ctrl+Q, the tray's quit item, closing the
    // window when there is no tray.
    Q_INVOKABLE void requestQuit();
    // The prompt's "退出" with the field's text.
    Q_INVOKABLE void submitPassword(const QString& password);
    // The prompt's "取消".
    Q_INVOKABLE void cancelPrompt();
    // A quit the machine asked for (power-off, log-out) or a signal: no prompt.
    void authorizeAndQuit();
    // Whether the quit was allowed by the administrator's password (not by a signal, power-off
    // or the updater): the program then ends for good, with a status its login unit leaves be.
    bool approvedWithPassword() const { return approvedWithPassword_; }

  signals:
    void promptingChanged();
    void lessonQuestionChanged();
    // Show the lesson question (lessonQuestion, with endLessonText on its first button).
    void lessonEndRequested();
    // Show the password prompt (title "需要密碼才能退出").
    void passwordPromptRequested();
    // Show "密碼錯誤" / "無法退出。請再試一次。".
    void wrongPassword();
    // Show "無法退出" with notConfiguredHint.
    void notConfigured();
    // Quitting was allowed; emitted just before `terminate` runs.
    void quitApproved();

  private:
    void setPrompting(bool prompting);
    void finish();
    // The password step (or "無法退出").
    void askPassword();

    runtime::SettingsStore& settings_;
    std::function<void()> terminate_;
    bool prompting_ = false;
    std::function<Lesson()> lesson_;
    std::function<void()> endLesson_;
    bool asking_ = false;
    bool approvedWithPassword_ = false;
    QString question_;
    QString endText_;
};

}  // namespace kalvora::ui
