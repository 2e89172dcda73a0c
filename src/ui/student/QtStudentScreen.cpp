/*
 * Puts the student-side screen on Qt. Each public call may come from any thread and is posted
 * through onGui to the GUI thread, where the lock windows, the broadcast viewer, the covers on
 * other screens, the note window and the tray are managed. The lock builds one window per screen
 * with the primary's first, keeps grabbing input on X11 through a retry timer and a periodic
 * guard, and keeps its windows on top. Decoded pictures pass through the PictureSlot to the
 * viewer, and replaced ones go back to it.
 */
#include "ui/student/QtStudentScreen.hpp"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QScreen>

#include "capture/H264Decoder.hpp"
#include "runtime/DiagLog.hpp"
#include "ui/student/GlPictureWindow.hpp"
#include "ui/student/LockWindow.hpp"
#include "ui/student/RasterPictureWindow.hpp"
#include "ui/student/StudentTray.hpp"
#include "ui/student/X11Stacking.hpp"

namespace kalvora::ui {

namespace {

QString fromUtf8(const std::string& text) {
    // Passes the byte length, so the text need not be null-terminated and embedded zero bytes are
    // kept.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Why the viewer does not draw with OpenGL here; empty when it does.
QString openGlProblem() {
    // Set to software, the variable forces the CPU path before any GL work is done; set to opengl,
    // it keeps GL even on a CPU rasteriser.
    const QString choice = qEnvironmentVariable(QtStudentScreen::rendererVariable);
    if (choice == QLatin1String("software"))
        return QStringLiteral("已設定 ") + QLatin1String(QtStudentScreen::rendererVariable) +
               QStringLiteral("=software");
    QOpenGLContext probe;
    if (!probe.create())
        return QStringLiteral("無法建立 OpenGL 環境");
    QOffscreenSurface surface;
    // glGetString needs a current context, and a context needs a surface to become current; the
    // offscreen one is given the context's format.
    surface.setFormat(probe.format());
    surface.create();
    if (!probe.makeCurrent(&surface))
        return QStringLiteral("OpenGL 環境無法使用");
    const auto* name = probe.functions()->glGetString(GL_RENDERER);
    const QString renderer =
        name != nullptr ? QString::fromLatin1(reinterpret_cast<const char*>(name)) : QString();
    probe.doneCurrent();
    // Without a GPU driver Mesa rasterises GL on the CPU: measured at 1080p30 that costs several
    // times the CPU of swscale's conversion and still cannot keep up, so the CPU path is the
    // faster one then (unless asked for OpenGL by name).
    const bool rasterisedOnCpu = renderer.contains(QLatin1String("llvmpipe")) ||
                                 renderer.contains(QLatin1String("softpipe")) ||
                                 renderer.contains(QLatin1String("Software Rasterizer"));
    if (rasterisedOnCpu && choice != QLatin1String("opengl"))
        return QStringLiteral("OpenGL 沒有硬體加速（") + renderer + QStringLiteral("）");
    return {};
}

}  // namespace

QtStudentScreen::QtStudentScreen(student::StudentDesktopHooks hooks,
                                 std::function<void()> quitApproved, QObject* parent)
    : QObject(parent),
      hooks_(hooks),
      tray_(std::make_unique<StudentTray>(std::move(hooks), std::move(quitApproved))),
      stacking_(std::make_unique<X11StackingGuard>([this] { return ourWindows(); },
                                                   [this] {
                                                       // Starts the timer only when it is not already
                                                       // pending, so restack requests arriving within its
                                                       // 20 ms collapse into a single raiseOurs.
                                                       if (!raiseSoon_.isActive())
                                                           raiseSoon_.start();
                                                   })) {
    grabRetry_.setInterval(grabRetryMs);
    connect(&grabRetry_, &QTimer::timeout, this, &QtStudentScreen::tryGrab);
    guard_.setInterval(guardIntervalMs);
    connect(&guard_, &QTimer::timeout, this, &QtStudentScreen::guardTick);
    // Stacking events come in bursts (a window mapping configures itself too); one raise after
    // the burst is enough, and it cannot start a raising contest with another client.
    raiseSoon_.setSingleShot(true);
    raiseSoon_.setInterval(20);
    connect(&raiseSoon_, &QTimer::timeout, this, &QtStudentScreen::raiseOurs);

    // On any change to the set of screens or to the primary one, the lock is rebuilt with one
    // window per current screen, and the covers are recreated.
    auto onScreensChanged = [this] {
        if (locked())
            rebuildLock();
        if (viewer_)
            coverOtherScreens();
    };
    connect(qGuiApp, &QGuiApplication::screenAdded, this, onScreensChanged);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, onScreensChanged);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, onScreensChanged);
}

QtStudentScreen::~QtStudentScreen() {
    // Hiding the lock releases any input grab, and the stacking guard goes before the members its
    // callbacks read are destroyed with the rest of the object.
    doHideLock();
    doCloseViewer();
    stacking_.reset();
}

void QtStudentScreen::onGui(std::function<void()> task) {
    // Queued to this object's thread, so callers on other threads never touch windows, and tasks
    // run in the order they were posted.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// --- StudentScreen ------------------------------------------------------------------------------

void QtStudentScreen::showLock(const std::string& text) {
    // The conversion runs in the calling thread, and the task captures the resulting QString by
    // value.
    onGui([this, text = fromUtf8(text)] { doShowLock(text); });
}

void QtStudentScreen::hideLock() {
    onGui([this] { doHideLock(); });
}

void QtStudentScreen::setLockEnds(std::optional<double> unixSeconds) {
    onGui([this, unixSeconds] {
        // Stored so that windows built later by rebuildLock start with the same end time.
        lockEndsAt_ = unixSeconds;
        for (const auto& window : lockWindows_)
            window->setEndsAt(unixSeconds);
    });
}

bool QtStudentScreen::showMessage(const std::string& from, const std::string& text) {
    onGui([this, note = TeacherNote{fromUtf8(from), fromUtf8(text)}] {
        // A newer message replaces one still open: the teacher's latest word is what counts.
        note_ = note;
        presentNote();
        runtime::DiagLog::log("[UI] 顯示老師的訊息");
    });
    // Reports success at once; the note appears when the queued task runs.
    return true;
}

void QtStudentScreen::presentNote() {
    const auto dismiss = [this] { dismissNote(); };
    // While locked, the note goes on the first lock window, the primary screen's, and any separate
    // note window is dropped; with note_ empty, this clears the lock's note.
    if (locked()) {
        noteWindow_.reset();
        lockWindows_.front()->setNote(note_, dismiss);
        return;
    }
    if (!note_) {
        noteWindow_.reset();
        return;
    }
    // Each call builds a new window, destroying any previous one, then activates and raises it.
    noteWindow_ = std::make_unique<TeacherNoteWindow>(*note_, dismiss);
    noteWindow_->show();
    noteWindow_->requestActivate();
    raiseOurs();
}

void QtStudentScreen::dismissNote() {
    // With no note, it returns early, so a second dismissal does nothing.
    if (!note_)
        return;
    note_.reset();
    // Closed from its own event handler: the window goes once that handler has returned.
    if (noteWindow_)
        noteWindow_.release()->deleteLater();
    for (const auto& window : lockWindows_)
        window->setNote(std::nullopt, {});
    runtime::DiagLog::log("[UI] 學生已關閉老師的訊息");
}

void QtStudentScreen::openViewer() {
    onGui([this] { doOpenViewer(); });
}

void QtStudentScreen::showPicture(const capture::DecodedPicture& picture) {
    // Runs on the decoding thread. A wake-up is posted only when the slot was empty, so while one
    // is pending, newer pictures just replace the waiting one.
    if (slot_.put(picture))
        onGui([this] { deliverPicture(); });
}

void QtStudentScreen::setViewerStatus(const std::string& text) {
    onGui([this, text = fromUtf8(text)] {
        // Kept so that a viewer opened or swapped in later starts with the current status.
        status_ = text;
        if (viewer_)
            viewer_->setStatus(text);
    });
}

void QtStudentScreen::closeViewer() {
    onGui([this] { doCloseViewer(); });
}

void QtStudentScreen::setTeacherConnected(bool connected, const std::string& detail) {
    onGui([this, connected, detail = fromUtf8(detail)] {
        tray_->setTeacherConnected(connected, detail);
    });
}

void QtStudentScreen::setShownToClass(bool shown) {
    onGui([this, shown] { tray_->setShownToClass(shown); });
}

void QtStudentScreen::setWatched(bool watched) {
    onGui([this, watched] { tray_->setWatched(watched); });
}

// --- lock ---------------------------------------------------------------------------------------

std::vector<LockWindow*> QtStudentScreen::lockWindows() const {
    std::vector<LockWindow*> windows;
    for (const auto& window : lockWindows_)
        windows.push_back(window.get());
    return windows;
}

void QtStudentScreen::doShowLock(const QString& text) {
    lockText_ = text;
    // Already locked: only the text changes, and the windows and grab stay.
    if (locked()) {
        for (const auto& window : lockWindows_)
            window->setText(text);
        return;
    }
    rebuildLock();
    runtime::DiagLog::log("[UI] 顯示鎖定畫面");
}

void QtStudentScreen::rebuildLock() {
    for (auto& window : lockWindows_)
        window->hide();
    lockWindows_.clear();
    // The grab belonged to the old primary window, so it has to be taken again on the new one.
    grabbed_ = false;
    // The primary screen's window first: it holds the grabs.
    auto screens = QGuiApplication::screens();
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        screens.removeAll(primary);
        screens.prepend(primary);
    }
    for (QScreen* screen : screens) {
        auto window = std::make_unique<LockWindow>(screen, lockText_, hooks_);
        window->setEndsAt(lockEndsAt_);
        // The window is the connection's context, so the connection ends when the window is
        // destroyed.
        connect(screen, &QScreen::geometryChanged, window.get(), &LockWindow::fitScreen);
        window->show();
        lockWindows_.push_back(std::move(window));
    }
    // With no screen at all, nothing is shown and neither the grab nor the guard starts.
    if (lockWindows_.empty()) {
        runtime::DiagLog::log("[UI] 沒有可顯示鎖定畫面的螢幕");
        return;
    }
    if (x11Connection() == nullptr)
        runtime::DiagLog::log("[UI] 非 X11 工作階段：鎖定畫面無法攔截鍵盤與滑鼠");
    if (note_)
        presentNote();
    // The note is placed, the stacking guard enabled and the windows raised before the first grab
    // attempt, and the periodic guard starts last.
    updateGuard();
    raiseOurs();
    tryGrab();
    guard_.start();
}

void QtStudentScreen::tryGrab() {
    // Nothing to grab outside X11 or once unlocked, so retrying stops.
    if (!locked() || x11Connection() == nullptr) {
        grabRetry_.stop();
        return;
    }
    const auto result = X11InputGrab::grab(lockWindows_.front()->winId());
    const bool wasGrabbed = grabbed_;
    grabbed_ = result.held();
    if (grabbed_) {
        grabRetry_.stop();
        if (!wasGrabbed)
            runtime::DiagLog::log("[UI] 鎖定畫面已攔截鍵盤與滑鼠");
        // Reset on success, so the next run of failures is logged again, once.
        grabTroubleLogged_ = false;
        return;
    }
    if (!grabTroubleLogged_) {
        // Usually another client's grab (an open menu) or our window not mapped yet.
        runtime::DiagLog::log(std::string("[UI] 暫時無法攔截") + (result.keyboard ? "" : "鍵盤") +
                              (!result.keyboard && !result.pointer ? "與" : "") +
                              (result.pointer ? "" : "滑鼠") + "，持續重試");
        grabTroubleLogged_ = true;
    }
    if (!grabRetry_.isActive())
        grabRetry_.start();
}

void QtStudentScreen::guardTick() {
    if (!locked()) {
        guard_.stop();
        return;
    }
    raiseOurs();
    // A grab lost after it was held is taken again here, unless the retry timer is already working
    // on it.
    if (!grabRetry_.isActive())
        tryGrab();
}

void QtStudentScreen::doHideLock() {
    if (!locked())
        return;
    // Both timers stop before the grab is released, so neither can take it back.
    guard_.stop();
    grabRetry_.stop();
    X11InputGrab::release();
    grabbed_ = false;
    for (auto& window : lockWindows_)
        window->hide();
    lockWindows_.clear();
    // The next lock starts without a countdown unless setLockEnds sets one again.
    lockEndsAt_.reset();
    updateGuard();
    runtime::DiagLog::log("[UI] 解除鎖定畫面");
    // A message read on the lock and not yet closed stays on the desktop.
    if (note_)
        presentNote();
}

std::vector<WId> QtStudentScreen::ourWindows() const {
    // Bottom to top: the viewer, then the lock above it.
    std::vector<WId> windows;
    // Covers sit between the viewer and the lock windows, and a note window goes on top of
    // everything.
    if (viewer_)
        windows.push_back(viewer_->window()->winId());
    for (const auto& cover : covers_)
        windows.push_back(cover->winId());
    for (const auto& window : lockWindows_)
        windows.push_back(window->winId());
    if (noteWindow_)
        windows.push_back(noteWindow_->winId());
    return windows;
}

void QtStudentScreen::raiseOurs() {
    X11StackingGuard::raise(ourWindows());
}

void QtStudentScreen::updateGuard() {
    // The stacking guard runs while a lock or a viewer is up.
    stacking_->setActive(locked() || viewer_ != nullptr);
}

// --- viewer -------------------------------------------------------------------------------------

void QtStudentScreen::doOpenViewer() {
    // At most one viewer: opening again while one is up does nothing.
    if (viewer_)
        return;
    const QString problem = openGlProblem();
    if (problem.isEmpty()) {
        auto window = std::make_unique<GlPictureWindow>();
        // A GL window that later reports failure is replaced by switchToSoftwareViewer.
        connect(window.get(), &GlPictureWindow::failed, this,
                &QtStudentScreen::switchToSoftwareViewer);
        viewer_ = std::move(window);
        runtime::DiagLog::log("[UI] 開啟廣播畫面（OpenGL 繪製，著色器轉換顏色）");
    } else {
        viewer_ = std::make_unique<RasterPictureWindow>();
        runtime::DiagLog::log("[UI] 開啟廣播畫面（軟體繪製：" + problem.toStdString() + "）");
    }
    viewer_->setStatus(status_);
    viewer_->window()->show();
    coverOtherScreens();
    updateGuard();
    raiseOurs();
}

void QtStudentScreen::coverOtherScreens() {
    // Clearing first destroys the old covers, so calling this again after screen changes leaves
    // exactly one per non-primary screen.
    covers_.clear();
    QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* other : QGuiApplication::screens()) {
        if (other == primary)
            continue;
        auto cover = std::make_unique<ViewerCover>(other);
        connect(other, &QScreen::geometryChanged, cover.get(), &ViewerCover::fitScreen);
        cover->show();
        covers_.push_back(std::move(cover));
    }
    if (!covers_.empty())
        runtime::DiagLog::log("[UI] 其他 " + std::to_string(covers_.size()) +
                              " 個螢幕在廣播時變暗");
    raiseOurs();
}

void QtStudentScreen::switchToSoftwareViewer(const QString& reason) {
    if (!viewer_)
        return;
    runtime::DiagLog::log("[UI] OpenGL 繪製失敗，廣播畫面改用軟體繪製：" + reason.toStdString());
    // Taking the picture back with a null one keeps the current frame for the software window, so
    // the screen does not stay blank until the next picture arrives.
    auto picture = viewer_->setPicture(nullptr);
    viewer_->window()->hide();
    // Assigning destroys the GL window; the covers and the stacking guard stay as they were.
    viewer_ = std::make_unique<RasterPictureWindow>();
    viewer_->setStatus(status_);
    if (picture)
        viewer_->setPicture(std::move(picture));
    viewer_->window()->show();
    raiseOurs();
}

void QtStudentScreen::deliverPicture() {
    auto picture = slot_.take();
    if (!picture)
        return;
    if (!viewer_) {
        // A picture that arrived after the viewer closed.
        slot_.recycle(std::move(picture));
        return;
    }
    // The replaced picture's storage goes back to the slot, so a steady stream keeps reusing the
    // same buffers.
    if (auto previous = viewer_->setPicture(std::move(picture)))
        slot_.recycle(std::move(previous));
}

void QtStudentScreen::doCloseViewer() {
    if (!viewer_)
        return;
    viewer_->window()->hide();
    viewer_.reset();
    covers_.clear();
    // Cleared so the next broadcast opens without a stale status line.
    status_.clear();
    updateGuard();
    runtime::DiagLog::log("[UI] 關閉廣播畫面");
}

}  // namespace kalvora::ui
