#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "student/StudentScreen.hpp"
#include "ui/student/PictureSlot.hpp"
#include "ui/student/TeacherNote.hpp"
#include "ui/student/ViewerCover.hpp"

namespace kalvora::ui {

class LockWindow;
class PictureView;
class StudentTray;
class X11StackingGuard;

// What the agent drives on a student's desktop, in Qt: the lock windows (one per screen, with
// keyboard and pointer grabbed on X11), the broadcast viewer and the tray. The StudentScreen
// calls may come from any thread; each is carried out on the GUI thread (this object's), in
// the order given. showPicture copies the planes and keeps only the newest picture not yet
// shown. The agent stops calling before this object is destroyed.
class QtStudentScreen final : public QObject, public student::StudentScreen {
    Q_OBJECT

  public:
    // How often a grab another client holds is tried again.
    static constexpr int grabRetryMs = 100;
    // How often, while locked, the windows are mapped and raised and the grabs renewed, whatever
    // the stacking events said (a client can unmap our window, which ends its grab).
    static constexpr int guardIntervalMs = 500;
    // Environment variable that chooses the viewer's drawing: "software" skips OpenGL, "opengl"
    // uses it even where it is rasterised on the CPU (which otherwise picks the software path).
    static constexpr const char* rendererVariable = "KALVORA_STUDENT_VIEWER";

    // `quitApproved` ends the program (the tray's quit with the right password).
    QtStudentScreen(student::StudentDesktopHooks hooks, std::function<void()> quitApproved,
                    QObject* parent = nullptr);
    ~QtStudentScreen() override;

    void showLock(const std::string& text) override;
    void hideLock() override;
    void setLockEnds(std::optional<double> unixSeconds) override;
    bool showMessage(const std::string& from, const std::string& text) override;
    void openViewer() override;
    void showPicture(const capture::DecodedPicture& picture) override;
    void setViewerStatus(const std::string& text) override;
    void closeViewer() override;
    void setTeacherConnected(bool connected, const std::string& detail) override;
    void setWatched(bool watched) override;
    void setShownToClass(bool shown) override;

    // --- GUI thread: the program and tests look at what is shown ---------------------------------
    StudentTray& tray() { return *tray_; }
    bool locked() const { return !lockWindows_.empty(); }
    std::vector<LockWindow*> lockWindows() const;
    // Whether both grabs are held for the lock right now.
    bool inputGrabbed() const { return grabbed_; }
    // The open viewer, if any.
    PictureView* viewer() const { return viewer_.get(); }
    // The other screens, darkened while the viewer is open.
    std::size_t viewerCovers() const { return covers_.size(); }
    QString viewerStatus() const { return status_; }
    std::uint64_t picturesDropped() const { return slot_.dropped(); }
    // The teacher's message being shown (in its own window, or on the lock), if any.
    const std::optional<TeacherNote>& note() const { return note_; }
    TeacherNoteWindow* noteWindow() const { return noteWindow_.get(); }
    // As a press of the message's 確定.
    void dismissNote();

  private:
    void onGui(std::function<void()> task);
    void doShowLock(const QString& text);
    void doHideLock();
    void rebuildLock();
    void tryGrab();
    void guardTick();
    void raiseOurs();
    std::vector<WId> ourWindows() const;
    void updateGuard();
    void doOpenViewer();
    void doCloseViewer();
    // Every screen but the viewer's (the primary) gets a cover while the viewer is open.
    void coverOtherScreens();
    void switchToSoftwareViewer(const QString& reason);
    void deliverPicture();
    // Shows the message where it can be answered: on the lock while locked, else in its window.
    void presentNote();

    // For the lock windows' emergency unlock (the tray has its own copy).
    student::StudentDesktopHooks hooks_;
    std::unique_ptr<StudentTray> tray_;
    std::vector<std::unique_ptr<LockWindow>> lockWindows_;
    QString lockText_;
    std::optional<double> lockEndsAt_;
    std::optional<TeacherNote> note_;
    std::unique_ptr<TeacherNoteWindow> noteWindow_;
    bool grabbed_ = false;
    bool grabTroubleLogged_ = false;
    QTimer grabRetry_;
    QTimer guard_;
    QTimer raiseSoon_;
    std::unique_ptr<X11StackingGuard> stacking_;

    std::unique_ptr<PictureView> viewer_;
    std::vector<std::unique_ptr<ViewerCover>> covers_;
    QString status_;
    PictureSlot slot_;
};

}  // namespace kalvora::ui
