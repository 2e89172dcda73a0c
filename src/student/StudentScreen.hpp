#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kalvora::capture {
struct DecodedPicture;
}

namespace kalvora::student {

// What a student's desktop shows on the agent's behalf: the lock window, the broadcast viewer
// and the tray's connection state. The agent calls these on its main loop's thread, except
// showPicture, which comes from the thread that decoded the picture; an implementation hands
// the work to its own GUI thread and never blocks the caller for long.
class StudentScreen {
  public:
    virtual ~StudentScreen() = default;

    // Covers every screen above everything else and keeps input from reaching other windows
    // until hideLock. `text` is the line shown to the student. Calling it again only updates
    // the text.
    virtual void showLock(const std::string& text) = 0;
    virtual void hideLock() = 0;
    // A lock for a while: when it lifts by itself (Unix seconds), for the lock window's count of
    // the time left; nothing: it holds until the teacher unlocks. Set before showLock.
    virtual void setLockEnds(std::optional<double> /*unixSeconds*/) {}

    // The teacher's message to the class, in a window of its own in front of everything (the
    // lock window included) until the student closes it, as plain text. False when there is no
    // desktop to show it on.
    virtual bool showMessage(const std::string& /*from*/, const std::string& /*text*/) {
        return false;
    }

    // The full-screen broadcast viewer; it shows the last picture it was given until closed.
    virtual void openViewer() = 0;
    // A decoded picture; its planes are borrowed for the duration of the call, so an
    // implementation copies what it keeps.
    virtual void showPicture(const capture::DecodedPicture& picture) = 0;
    // A short status line over the picture (the stream stalled, the teacher went away); an
    // empty text hides it.
    virtual void setViewerStatus(const std::string& text) = 0;
    virtual void closeViewer() = 0;

    // Whether a teacher is connected, for the tray; `detail` names it (host or name) or says
    // why none is.
    virtual void setTeacherConnected(bool connected, const std::string& detail) = 0;

    // Whether an administrator password is stored, so that a screen shown elsewhere (the
    // session agent) can say at the lock whether an emergency unlock is possible.
    virtual void setAdminPasswordSet(bool /*set*/) {}

    // Whether the teacher is looking at this screen now (its thumbnail or its full view), for
    // the tray.
    virtual void setWatched(bool /*watched*/) {}
    // Whether the teacher shows this screen to the whole class now, for the tray.
    virtual void setShownToClass(bool /*shown*/) {}

    // Whether a desktop is there to show the broadcast (a service whose desk has no agent
    // shows nothing), for the teacher's view of the machine.
    virtual bool showsPictures() const { return true; }
};

// What the desktop side asks of the agent. Every member is called on the main loop's thread.
struct StudentDesktopHooks {
    // Whether the student may quit with this administrator password. Without a password set
    // by the teacher nobody can quit from the desktop (the unit's own stop still ends it).
    std::function<bool(const std::string& password)> quitAllowed;
    // Whether an administrator password has been set, so the quit dialog can say so.
    std::function<bool()> adminPasswordSet;
    // The administrator password typed on the lock window; `answer` (main loop) says whether
    // the machine unlocked and the line the lock window shows. Nothing: no emergency unlock.
    std::function<void(const std::string& password,
                       std::function<void(bool unlocked, const std::string& text)> answer)>
        emergencyUnlock;
};

}  // namespace kalvora::student
