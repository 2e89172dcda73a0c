#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbus/LoginSessions.hpp"
#include "platform/linux/SeqPacketSocket.hpp"
#include "runtime/MainLoop.hpp"
#include "runtime/UniqueFd.hpp"
#include "student/AgentMessages.hpp"
#include "node/ScreenWatcher.hpp"
#include "student/StudentScreen.hpp"

namespace kalvora::student {

// The student service's side of the session agents: the screen the service's StudentAgent
// drives, shown by the one agent it accepts in the machine's desk session, and the supervisor
// that keeps that agent there.
//
// An agent is accepted only when the kernel says its uid is the desk session's user and it is
// either the agent the hub started or a process of that session (the session's scope). It then
// gets the whole screen state at once and again on every change, so an agent that comes back is
// at once where the service is: locked when the machine is locked. The hub pings it every
// heartbeatInterval; an agent that goes away, stops answering for heartbeatTimeout (a stopped
// process counts) or cannot be written to is killed, and a new one is started in the session as
// its user at once. A desk session without an agent for startGrace gets one the same way. While
// the machine is locked each agent lost is a line for the teacher.
//
// Confined to its main loop, except showPicture (any thread).
//
// It is also the desk's screen watcher: the teacher's wish goes to the agent (again to every
// agent that comes), and the agent's pictures come back in memfds, read only when they are
// regular memory of at most the view cap.
class AgentHub final : public StudentScreen,
                       public node::ScreenWatcher,
                       public std::enable_shared_from_this<AgentHub> {
  public:
    static constexpr double heartbeatInterval = 0.5;
    // Three beats: a session busy for a moment (a large picture painted on a loaded machine) is
    // not taken for a stopped one.
    static constexpr double heartbeatTimeout = 1.5;
    static constexpr double startGrace = 2.0;
    // Agents that fail to come up this many times in a row are started less often.
    static constexpr int quickFailures = 3;
    static constexpr double slowRetry = 10.0;

    static constexpr std::string_view relockedText = "學生端鎖定畫面被關閉，已重新鎖定";

    // What the session's own agent told us of its environment, for starting the next one.
    struct SessionEnvironment {
        std::string xauthority;
        std::string waylandDisplay;
        std::string sessionBus;
    };
    struct Started {
        pid_t pid = -1;
        runtime::UniqueFd pidfd;
    };
    // Watches `fd` for input and calls `readable` on the main loop each time some is waiting,
    // until the returned token is dropped. Nothing (tests): the test calls pump().
    using WatchFd = std::function<std::shared_ptr<void>(int fd, std::function<void()> readable)>;

    struct Options {
        runtime::MainLoop& loop;
        WatchFd watch{};
        // Starts an agent in `session` as its user; nothing when it could not be started.
        std::function<std::optional<Started>(const platform::LoginSession& session,
                                             const SessionEnvironment& environment)>
            startAgent{};
        // Which login session a process belongs to (its scope); nothing when it is none.
        std::function<std::optional<std::string>(pid_t pid)> sessionOf{};
        std::function<void(const std::string& line)> log{};
        // One line to the teacher's activity log.
        std::function<void(const std::string& text)> tellTeacher{};
        // The administrator password typed at the lock; `answer` may be called later, on the
        // main loop.
        std::function<void(const std::string& password,
                           std::function<void(const agentwire::UnlockAnswer&)> answer)>
            unlockRequested{};
    };

    static std::shared_ptr<AgentHub> create(Options options);
    ~AgentHub() override;

    // Starts listening on `socketPath` (mode 0666: every user's agent may knock; the hub decides
    // who stays). False with a log line when the socket cannot be made.
    bool listen(const std::filesystem::path& socketPath);
    // Starts the heartbeat (and with it the reaping of agents the hub started).
    void start();
    // Takes a connection as the listener would (tests hand one end of a pair).
    void connected(runtime::UniqueFd socket, const platform::SeqPacket::PeerCredentials& who);
    // Reads whatever is waiting on the listener and the agent's socket.
    void pump();
    // Drops the agent and stops supervising; the agent's process is left alone.
    void stop();

    // The desk session now (logind's view). Main loop.
    void deskChanged(const std::optional<platform::LoginSession>& desk);

    // Asks the agent to start an application (or, `webAddress`, to open the checked address in
    // the default browser); `done` gets its answer on the main loop, or a failure when there is
    // no agent or it does not answer in time.
    void launch(const std::string& identifier, bool webAddress,
                std::function<void(bool ok, const std::string& text)> done);

    bool agentConnected() const { return agent_ != nullptr; }
    std::optional<pid_t> agentPid() const;
    std::optional<uid_t> deskUser() const;
    const agentwire::ScreenState& screenState() const { return state_; }

    // StudentScreen
    void showLock(const std::string& text) override;
    void hideLock() override;
    void setLockEnds(std::optional<double> unixSeconds) override;
    bool showMessage(const std::string& from, const std::string& text) override;
    void openViewer() override;
    void showPicture(const capture::DecodedPicture& picture) override;
    void setViewerStatus(const std::string& text) override;
    void closeViewer() override;
    void setTeacherConnected(bool connected, const std::string& detail) override;
    bool showsPictures() const override { return agentConnected(); }
    void setAdminPasswordSet(bool set) override;
    void setWatched(bool watched) override;
    void setShownToClass(bool shown) override;

    // ScreenWatcher
    void setOutputs(Frames frames, Changed changed) override;
    void watch(const protocol::ScreenWatchRequest& request) override;
    protocol::StudentState::Screen state() const override;
    void inject(const std::vector<protocol::InputEvent>& events) override;

  private:
    struct Agent {
        runtime::UniqueFd socket;
        platform::SeqPacket::PeerCredentials who;
        runtime::UniqueFd pidfd;
        double lastAnswer = 0;
        std::uint64_t nextPing = 1;
        std::shared_ptr<void> watch;
    };

    explicit AgentHub(Options options);
    void log(const std::string& line) const;
    void acceptPending();
    void readAgent();
    void handle(const agentwire::AgentMessage& message, runtime::UniqueFd fd);
    void forwardFrame(const agentwire::ScreenFrame& frame, const runtime::UniqueFd& fd);
    void setWatchState(protocol::StudentState::Screen screen);
    void send(const agentwire::ServiceMessage& message);
    void sendState();
    // One flag of what the agent shows, sent when it changes.
    void changeState(bool agentwire::ScreenState::*field, bool value);
    void heartbeat();
    // The agent went away or must go: kill what is left, tell the teacher when locked, start
    // another.
    void lose(const std::string& why);
    // Starts an agent when the desk session has none, is not waiting for one and may have one.
    void superviseSoon(double delay);
    void startAgent();
    void reapStarted();

    Options options_;
    runtime::UniqueFd listener_;
    std::shared_ptr<void> listenerWatch_;
    runtime::TimerHandle heartbeatTimer_;
    runtime::TimerHandle startTimer_;

    // Main loop.
    std::optional<platform::LoginSession> desk_;
    SessionEnvironment environment_;
    agentwire::ScreenState state_;
    std::optional<Started> starting_;  // started, not yet connected
    double startingSince_ = 0;
    int failuresInARow = 0;
    std::vector<pid_t> children_;  // started by us, to be reaped
    std::uint64_t nextLaunch_ = 1;
    std::map<std::uint64_t, std::function<void(bool, const std::string&)>> launches_;
    bool stopped_ = false;
    // Until logind has been heard once, connections wait to be judged (a service that just
    // restarted does not turn away the agent on screen).
    bool deskKnown_ = false;
    // Watching: the teacher's wish, and what the agent says became of it.
    protocol::ScreenWatchRequest watchRequest_;
    protocol::StudentState::Screen watchState_ = protocol::StudentState::Screen::noDesktop;
    Frames frames_;
    Changed watchChanged_;
    std::vector<std::pair<runtime::UniqueFd, platform::SeqPacket::PeerCredentials>> waiting_;

    // The current agent; written on the main loop under agentMutex_, which showPicture holds
    // while it takes its own reference.
    mutable std::mutex agentMutex_;
    std::shared_ptr<Agent> agent_;
};

}  // namespace kalvora::student
