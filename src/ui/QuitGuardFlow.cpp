/*
 * Runs the quit sequence as a small state machine over two flags: `asking_` while the lesson
 * question is open and `prompting_` while the password prompt is open. requestQuit either finishes
 * at once when quitting is already authorised, raises the lesson question, or goes on to
 * askPassword. answerLesson and submitPassword, called from QML, pick the flow up again from where
 * it waits. finish emits quitApproved and then calls `terminate`.
 */
#include "ui/QuitGuardFlow.hpp"

#include "admin/QuitGuard.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::ui {

// `terminate` may be empty, in which case finish only emits quitApproved.
QuitGuardFlow::QuitGuardFlow(runtime::SettingsStore& settings, std::function<void()> terminate,
                             QObject* parent)
    : QObject(parent), settings_(settings), terminate_(std::move(terminate)) {}

QString QuitGuardFlow::appName() const {
    return QString::fromUtf8(appNameText);
}

QString QuitGuardFlow::promptText() const {
    return QStringLiteral("「") + appName() +
           QStringLiteral(
               "」已啟用退出保護。\n請輸入管理員密碼以允許退出。\n\n（系統關機 / 重新啟動不受此限制）");
}

QString QuitGuardFlow::notConfiguredHint() const {
    return QString::fromUtf8(notConfiguredHintText);
}

// Emits only on a real change, so QML sees one promptingChanged for each opening and each closing.
void QuitGuardFlow::setPrompting(bool prompting) {
    if (prompting_ == prompting)
        return;
    prompting_ = prompting;
    Q_EMIT promptingChanged();
}

// An empty `state` makes requestQuit use a default Lesson (nothing locked, no broadcast), so no
// question is asked.
void QuitGuardFlow::setLesson(std::function<Lesson()> state, std::function<void()> end) {
    lesson_ = std::move(state);
    endLesson_ = std::move(end);
}

void QuitGuardFlow::requestQuit() {
    if (admin::QuitGuard::isAuthorizedToQuit()) {
        finish();
        return;
    }
    if (prompting_ || asking_)
        return;  // one prompt at a time; a second Ctrl+Q only brings it back
    // Only a console that may quit asks: without a password the answer would be lost anyway.
    const Lesson lesson = lesson_ ? lesson_() : Lesson{};
    if (lesson.running() && admin::QuitGuard::hasPassword(settings_)) {
        // Example: locked 3 and broadcasting gives the question with 3 plus the broadcast line,
        // and the longer button text. Locked 0 and broadcasting gives the broadcast-only question.
        if (lesson.locked > 0) {
            question_ = QStringLiteral("仍有 %1 台學生機被鎖定，要先解鎖嗎？").arg(lesson.locked);
            endText_ = lesson.broadcasting ? QStringLiteral("解鎖、停止廣播並退出")
                                           : QStringLiteral("解鎖並退出");
            if (lesson.broadcasting)
                question_ += QStringLiteral("\n廣播也仍在進行。");
        } else {
            question_ = QStringLiteral("廣播仍在進行，要先停止廣播嗎？");
            endText_ = QStringLiteral("停止廣播並退出");
        }
        // Set before the signals, so a repeated requestQuit returns early and answerLesson takes
        // exactly one answer.
        asking_ = true;
        Q_EMIT lessonQuestionChanged();
        Q_EMIT lessonEndRequested();
        return;
    }
    askPassword();
}

void QuitGuardFlow::answerLesson(int answer) {
    if (!asking_)
        return;
    asking_ = false;
    // Any answer other than cancelQuit and endLessonAndQuit, quitAsItIs included, goes straight to
    // the password step.
    if (answer == cancelQuit)
        return;
    // With no end callback set, this answer still goes on to the password.
    if (answer == endLessonAndQuit && endLesson_) {
        runtime::DiagLog::log("[UI] 退出前結束課堂：解鎖學生機並停止廣播");
        endLesson_();
    }
    askPassword();
}

void QuitGuardFlow::askPassword() {
    if (admin::QuitGuard::hasPassword(settings_)) {
        setPrompting(true);
        Q_EMIT passwordPromptRequested();
    } else {
        Q_EMIT notConfigured();
    }
}

void QuitGuardFlow::submitPassword(const QString& password) {
    if (!prompting_)
        return;
    // The prompt closes before checking, so one try per prompt; after a wrong password a new
    // requestQuit is needed.
    setPrompting(false);
    // The string_view points into `utf8`, which lives until verify returns.
    const QByteArray utf8 = password.toUtf8();
    if (admin::QuitGuard::verify(
            settings_, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())))) {
        admin::QuitGuard::authorizeQuit();
        approvedWithPassword_ = true;
        finish();
    } else {
        Q_EMIT wrongPassword();
    }
}

void QuitGuardFlow::cancelPrompt() {
    setPrompting(false);
}

// Skips the lesson question and the password, and leaves approvedWithPassword_ false, so callers
// can tell this quit from a password quit.
void QuitGuardFlow::authorizeAndQuit() {
    admin::QuitGuard::authorizeQuit();
    finish();
}

// Closes any open prompt first; quitApproved comes before `terminate`, so listeners react while
// the application still runs.
void QuitGuardFlow::finish() {
    setPrompting(false);
    Q_EMIT quitApproved();
    if (terminate_)
        terminate_();
}

}  // namespace kalvora::ui
