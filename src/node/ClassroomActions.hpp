#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/ScreenWatcher.hpp"
#include "protocol/ClassroomTools.hpp"
#include "protocol/RemoteInput.hpp"
#include "protocol/ScreenWatch.hpp"
#include "protocol/StudentState.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::capture {
struct DecodedPicture;
}

namespace kalvora::node {

// What a machine of the class does with the teacher's commands and broadcast. The node speaks
// the protocol (admission, the teacher's signature, replies, the stream's transport) and hands
// each command that got through to one of these: a stand-in only notes it, a student machine
// locks its screen, wipes its folders and shows the picture.
//
// Every member except pictureDecoded is called on the node's main loop, after the node has
// logged the command. Members must not block the loop: slow work (the file system, the system
// bus) goes to a worker, and its outcome reaches the teacher through `Report`.
class ClassroomActions {
  public:
    // What the machine tells the teacher of one command. Callable from any thread.
    class Report {
      public:
        using Line = std::function<void(const std::string& text)>;
        using Done = std::function<void(bool ok, const std::string& text)>;
        Report() = default;
        Report(Line line, Done done = {}) : line_(std::move(line)), done_(std::move(done)) {}
        // One line for the teacher's activity log (a failure, a wipe's summary), as the wipe's
        // report, the only reply with free text a console of the formats logs. At most once.
        void operator()(const std::string& text) const {
            if (line_)
                line_(text);
        }
        // The outcome, once per command, for the console's count of machines that carried it
        // out and that failed.
        void done(bool ok, const std::string& text) const {
            if (done_)
                done_(ok, text);
        }

      private:
        Line line_;
        Done done_;
    };

    virtual ~ClassroomActions() = default;

    virtual void lock() = 0;
    // A lock that lifts by itself `seconds` after it came, unless the teacher unlocks earlier.
    virtual void lockFor(int /*seconds*/) { lock(); }
    virtual void unlock() = 0;
    virtual void shutdown(Report report) = 0;
    virtual void restart(Report report) = 0;
    // `identifier` is the teacher's text as received: it only selects an installed application.
    virtual void launchApp(const std::string& identifier, Report report) = 0;
    // `payload` is the teacher's text ("0.75"); reading it is the machine's business, so a
    // malformed value gets a report rather than silence.
    virtual void setBrightness(const std::string& payload, Report report) = 0;
    virtual void deleteAllFiles(Report report) = 0;
    // Only reaches a machine with a classroom PIN (the admission rule refuses it otherwise).
    virtual void setAdminPassword(const std::string& password) = 0;
    // Ends the desktop session of whoever is logged in; the machine stays on.
    virtual void logOff(Report report) = 0;
    // The node has read the message and checked it (protocol::ClassMessage::decode).
    virtual void showMessage(const protocol::ClassMessage& message, Report report) = 0;
    // The node has checked the address (protocol::webAddressProblem).
    virtual void openUrl(const std::string& address, Report report) = 0;

    // The teacher started or stopped the broadcast; "unicast" or "multicast".
    virtual void streamStarted(const std::string& transport) = 0;
    virtual void streamStopped() = 0;
    // A decoded picture of the broadcast, on the thread that decoded it; the planes are borrowed
    // for the call.
    virtual void pictureDecoded(const capture::DecodedPicture& picture) = 0;

    // A teacher (or the relay serving this machine) greeted us, and its last link went away.
    // `who` names it for the log: host and port, or the teacher's name.
    virtual void teacherConnected(const std::string& who) = 0;
    virtual void teacherGone(const std::string& who) = 0;

    // What the machine itself knows of its state, for its report to the teacher.
    struct OwnState {
        bool locked = false;
        bool lockRestored = false;  // put back at start: it was in force when the program ended
        bool viewerRunning = true;  // a desktop is there to show the broadcast
        // What becomes of the teacher's wish to see the screen; notSaid: this machine cannot
        // be watched at all (a stand-in).
        protocol::StudentState::Screen screen = protocol::StudentState::Screen::notSaid;
        bool operator==(const OwnState&) const = default;
    };
    virtual OwnState ownState() const = 0;

    // The teacher's wish to see this machine's screen; the pictures go to the node's sink.
    virtual void watchScreen(const protocol::ScreenWatchRequest& /*request*/) {}
    // The teacher's pointer and keys on the screen it views in full (the node has checked who
    // sends them and that the machine is not locked).
    virtual void remoteInput(const std::vector<protocol::InputEvent>& /*events*/) {}
    // Whole KVSC messages for the teacher, from any thread.
    using ScreenFrames = std::function<void(const runtime::SharedBytes& message)>;
    // The node's sink, set once before the first command.
    void setScreenFrames(ScreenFrames frames) { screenFrames_ = std::move(frames); }
    // The node's hook: called on the main loop when the own state changed without a command
    // (a lock put back at start, lifted by the administrator password or by the wait).
    void setOnOwnStateChanged(std::function<void()> hook) { onOwnStateChanged_ = std::move(hook); }

  protected:
    void ownStateChanged() const {
        if (onOwnStateChanged_)
            onOwnStateChanged_();
    }
    const ScreenFrames& screenFrames() const { return screenFrames_; }

  private:
    std::function<void()> onOwnStateChanged_;
    ScreenFrames screenFrames_;
};

// A stand-in machine's answer to everything: the command is already logged by the node, nothing
// is executed, and a wipe is answered with a report that says nothing was removed, so the
// console's log shows the round trip. Given a watcher, its screen is watched like a student's
// (benchmarks of a whole class of thumbnails).
class StandInActions final : public ClassroomActions {
  public:
    explicit StandInActions(std::shared_ptr<ScreenWatcher> watcher = nullptr)
        : watcher_(std::move(watcher)) {}
    static constexpr std::string_view wipeReply =
        "測試節點：未刪除任何檔案（kalvora-node 不執行清空指令）";

    void lock() override { locked_ = true; }
    void unlock() override { locked_ = false; }
    // A stand-in carries nothing out and says so, so that the console's counts still move.
    static constexpr std::string_view standInDone = "測試節點：已收到（不執行指令）";
    void shutdown(Report report) override { received(report); }
    void restart(Report report) override { received(report); }
    void launchApp(const std::string&, Report report) override { received(report); }
    void setBrightness(const std::string&, Report report) override { received(report); }
    void deleteAllFiles(Report report) override {
        report(std::string(wipeReply));
        report.done(true, std::string(wipeReply));
    }
    void setAdminPassword(const std::string&) override {}
    void logOff(Report report) override { received(report); }
    void showMessage(const protocol::ClassMessage&, Report report) override { received(report); }
    void openUrl(const std::string&, Report report) override { received(report); }
    void streamStarted(const std::string&) override {}
    void streamStopped() override {}
    void pictureDecoded(const capture::DecodedPicture&) override {}
    void teacherConnected(const std::string&) override {}
    void teacherGone(const std::string&) override {}
    OwnState ownState() const override {
        return {locked_, false, true,
                watcher_ ? watcher_->state() : protocol::StudentState::Screen::noDesktop};
    }
    void watchScreen(const protocol::ScreenWatchRequest& request) override {
        if (!watcher_)
            return;
        if (!wired_) {
            wired_ = true;
            watcher_->setOutputs(screenFrames(), [this] { ownStateChanged(); });
        }
        watcher_->watch(request);
    }

  private:
    static void received(const Report& report) { report.done(true, std::string(standInDone)); }

    bool locked_ = false;  // what a student machine would show
    const std::shared_ptr<ScreenWatcher> watcher_;
    bool wired_ = false;
};

}  // namespace kalvora::node
