#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/BroadcastControl.hpp"
#include "app/BroadcastSource.hpp"
#include "app/DeskScreen.hpp"
#include "app/DeskStatus.hpp"
#include "app/DeviceLimit.hpp"
#include "app/KnownMachines.hpp"
#include "app/LaunchOptions.hpp"
#include "app/MulticastProbe.hpp"
#include "app/PeerLink.hpp"
#include "app/ScreenWall.hpp"
#include "app/StudentPeer.hpp"
#include "capture/BroadcastQuality.hpp"
#include "capture/PixelConversion.hpp"
#include "distribution/ParityPolicy.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/MediaAuth.hpp"
#include "protocol/RelayPayloads.hpp"
#include "protocol/RemoteInput.hpp"
#include "runtime/MainLoop.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/Signal.hpp"
#include "update/UpdateInfo.hpp"

namespace kalvora::runtime {
class SettingsStore;
}
namespace kalvora::capture {
class ScreenBroadcaster;
}
namespace kalvora::distribution {
class BroadcastRouter;
}
namespace kalvora::update {
class UpdateService;
}
namespace kalvora::ops {
class StressTestManager;
}
namespace kalvora::platform {
class WiFiMonitor;
class DisplayKeepAlive;
}  // namespace kalvora::platform

namespace kalvora::app {

// The console's one controller. It owns the roster and its connections, sends classroom
// commands, elects relays and drives relay 2's tier. Everything runs on one main loop: events
// from connections, discovery and timers are posted there before they touch any state.
// Published state changes are announced through the signals below, so a window can bind to
// them without polling.
class TeacherViewModel : public std::enable_shared_from_this<TeacherViewModel> {
  public:
    struct Dependencies {
        runtime::MainLoop& loop;
        runtime::SettingsStore& settings;
        std::shared_ptr<PeerLinkFactory> links;
        std::shared_ptr<PeerDiscovery> discovery;  // may be null: direct peers only
        runtime::Arguments arguments;
        // Seconds since 2001-01-01 (ping payloads); defaults to the wall clock.
        std::function<double()> wallClock;
        // The broadcaster's keyframe requests; may be null while there is no capture. When it is
        // null and a broadcaster is given, the broadcaster answers them.
        std::shared_ptr<BroadcastControl> broadcast;
        // The screen broadcast; may be null (a console that only sends commands).
        std::shared_ptr<capture::ScreenBroadcaster> broadcaster;
        // The multicast probe's clock, sleeps and sender; null: the steady clock, real sleeps and
        // a multicast transport on the probe port.
        std::shared_ptr<ProbeHooks> probe;
        // The Wi-Fi name's source; null: always "Wi-Fi".
        std::shared_ptr<platform::WiFiMonitor> wifi;
        // The display keep-alive that a broadcast and a stress test each hold once; null: none.
        std::shared_ptr<platform::DisplayKeepAlive> keepAlive;
        // Release checks and the in-place update; null (tests): none, and no check at start.
        std::shared_ptr<update::UpdateService> updates = nullptr;
        // Asks the program to quit, after the update's hand-over; null: nothing.
        std::function<void()> requestQuit = nullptr;
        // The machines met in earlier lessons, kept for waking them; null: none kept.
        std::shared_ptr<KnownMachines> knownMachines = nullptr;
        // Sends one Wake-on-LAN datagram to a broadcast address (nothing, or why not); null: UDP
        // to port 9 (net::sendWakeDatagram).
        std::function<std::optional<std::string>(const std::string& address,
                                                 runtime::ByteView packet)>
            sendWake = nullptr;
    };

    static constexpr std::size_t logCapacity = 200;
    static constexpr std::size_t latencyHistoryCapacity = 30;
    static constexpr double pingInterval = 3.0;
    static constexpr double latencyFlushDelay = 0.08;
    static constexpr int reconnectAttemptCap = 12;
    static constexpr double reconnectMaxDelay = 15.0;
    static constexpr double keyframeRequestThrottle = 1.5;
    static constexpr std::string_view teacherName = protocol::CommandMessage::teacherSenderName;

    // Relay 2's tier rules.
    static constexpr double congestionLatencyMs = 100;
    static constexpr double cleanLatencyMs = 79;
    static constexpr int cleanReportsToRecover = 4;
    static constexpr double recoveryHoldOff = 8.0;
    static constexpr double highRttMs = 150;
    static constexpr int highRttCountToDegrade = 3;
    static constexpr double uplinkCongestionWindow = 6.0;
    static constexpr double secondKeyframeDelay = 0.12;

    // Broadcast session.
    static constexpr double broadcastDurationTick = 1.0;
    static constexpr double standbyPreviewInterval = 2.0;
    static constexpr double lateJoinerSecondKeyframeDelay = 0.15;
    static constexpr double permissionRecheckDelay = 1.2;

    // Desktop integration.
    static constexpr double wifiRefreshInterval = 3.0;

    // What the machines say of themselves: a machine whose link is up and that has answered
    // nothing for unresponsiveAfter is "無回應"; the look is taken every livenessTick. Reports
    // are shown together, stateFlushDelay after the first of a batch.
    static constexpr double unresponsiveAfter = 6.0;
    static constexpr double livenessTick = 0.25;
    static constexpr double stateFlushDelay = 0.05;

    // Multicast parity: how often the policy looks at the time that passed, and the least time
    // between two activity-log lines about automatic changes.
    static constexpr double parityTick = 1.0;
    static constexpr double parityLogThrottle = 10.0;

    // Builds the controller, starts discovery and the ping timer.
    static std::shared_ptr<TeacherViewModel> create(Dependencies dependencies);
    ~TeacherViewModel();
    TeacherViewModel(const TeacherViewModel&) = delete;
    TeacherViewModel& operator=(const TeacherViewModel&) = delete;

    // --- published state -------------------------------------------------------------------
    const std::vector<StudentPeer>& peers() const { return peers_; }
    bool broadcastActive() const { return broadcastActive_; }
    const std::optional<std::string>& primaryRelayID() const { return primaryRelayID_; }
    const std::optional<std::string>& secondaryRelayID() const { return secondaryRelayID_; }
    const std::vector<std::string>& extraRelayIDs() const { return extraRelayIDs_; }
    const std::string& relayTopologySummary() const { return relayTopologySummary_; }
    const std::map<std::string, protocol::RelayTelemetryPayload>& relayTelemetries() const {
        return relayTelemetries_;
    }
    const std::vector<std::string>& log() const { return log_; }
    // When each line of log() was logged (Unix seconds), for the window's times.
    const std::vector<double>& logTimes() const { return logTimes_; }
    const std::map<std::string, std::int64_t>& latencies() const { return latencies_; }
    const std::vector<double>& latencyHistory() const { return latencyHistory_; }
    bool isLocked() const { return isLocked_; }
    const std::map<std::string, std::string>& probeResults() const { return probeResults_; }
    const std::string& teacherDeviceID() const { return teacherDeviceID_; }
    const LaunchOptions& launchOptions() const { return options_; }
    bool isSuppressingPeerSync() const { return isSuppressingPeerSync_; }
    const std::optional<std::string>& broadcastError() const { return broadcastError_; }
    int broadcastDuration() const { return broadcastDuration_; }
    const capture::SharedPreviewImage& previewImage() const { return previewImage_; }
    const std::string& currentWiFiName() const { return currentWiFiName_; }
    // False while the machine's mDNS responder cannot be reached: the class stays empty for a
    // reason the teacher should see. Direct peers work either way.
    bool discoveryAvailable() const { return discoveryAvailable_; }
    // The microphone level of an audio broadcast; this console broadcasts video only.
    double audioInputLevel() const { return 0; }
    const std::vector<protocol::DisplayDescriptor>& availableDisplays() const {
        return availableDisplays_;
    }
    int selectedDisplayIndex() const { return selectedDisplayIndex_; }
    bool hasScreenRecordingPermission() const { return hasScreenRecordingPermission_; }
    capture::BroadcastQuality broadcastQuality() const { return broadcastQuality_; }
    bool broadcastWithAudio() const { return broadcastWithAudio_; }
    const std::set<std::string>& activeStreamingIDs() const { return activeStreamingIDs_; }
    std::string streamResolutionText() const;
    std::string streamFPSText() const;
    std::string streamBitrateText() const;
    // "1920x1080@30" while broadcasting, "-" otherwise: one word for status lines.
    std::string streamSizeWord() const;
    distribution::BroadcastRouter& router() { return *router_; }
    ops::StressTestManager& stressTest() { return *stressTest_; }

    runtime::Signal<> peersChanged;
    runtime::Signal<> relaysChanged;  // relay IDs, topology summary, telemetries
    runtime::Signal<const std::string&> logAppended;
    runtime::Signal<> logCleared;
    runtime::Signal<> latenciesChanged;
    runtime::Signal<> lockChanged;
    runtime::Signal<> probeResultsChanged;
    runtime::Signal<> broadcastChanged;  // active, error, duration, displays, quality, transport
    runtime::Signal<> previewChanged;
    runtime::Signal<> wifiNameChanged;
    runtime::Signal<> discoveryChanged;
    runtime::Signal<> parityChanged;  // choice, layout sent, estimated loss
    runtime::Signal<> statesChanged;  // what machines reported; fall-backs granted
    runtime::Signal<> screensChanged;     // thumbnails arrived, or what a card says of them
    runtime::Signal<> screenViewChanged;  // the machine in full view, or its newest picture
    runtime::Signal<const std::string&> screenLogged;  // with --screen-log: a decoded picture

    // --- watching the class -------------------------------------------------------------------
    // Thumbnails of every machine's screen on its card (remembered; on by default).
    bool monitoring() const { return monitoring_; }
    void setMonitoring(bool on);
    // One machine's screen in full, at broadcast quality, until closed (one at a time).
    void openScreenView(const std::string& id);
    void closeScreenView();
    const std::optional<std::string>& viewedScreen() const { return viewedID_; }
    // The student in full view becomes the broadcast's source: every other selected machine
    // shows its screen (a broadcast starts if none runs). Stopping returns to the teacher's own
    // screen, or ends the broadcast it started.
    // The teacher's pointer and keys for the student in full view (remote help); nothing when no
    // student is in full view.
    void sendRemoteInput(const std::vector<protocol::InputEvent>& events);
    void showToClass();
    void stopShowing();
    std::optional<std::string> shownStudent() const { return broadcastSource_->student(); }
    // The newest picture of a machine's screen of this kind.
    std::optional<ScreenWall::Picture> screenPicture(const std::string& id,
                                                     protocol::WatchMode kind) const;
    // What a card shows of the machine's own screen.
    DeskScreen deskScreenOf(const StudentPeer& peer) const;
    // Thread-safe; also read by the window's image loader.
    std::shared_ptr<ScreenWall> screenWall() const { return screenWall_; }
    static constexpr double screenCheckInterval = 1.0;
    static constexpr double screenFlushDelay = 0.1;

    // --- what the machines say ----------------------------------------------------------------
    // The last report of each machine that reports (by roster ID).
    const std::map<std::string, ReportedState>& reportedStates() const { return reportedStates_; }
    // What a card and a row show of the machine.
    DeskStatus deskStatusOf(const StudentPeer& peer) const;
    // Whether the machine is one of the running broadcast's receivers (directly, or behind a
    // relay that serves it).
    bool isBroadcastReceiver(const StudentPeer& peer) const;
    // The receivers that get the picture by unicast while the others stay on multicast.
    const std::set<std::string>& unicastFallbackIDs() const { return unicastFallbackIDs_; }
    struct DeliverySummary {
        int receivers = 0;
        int watching = 0;  // of them, showing the picture as they say (fall-backs included)
        int fallback = 0;
        int unconfirmed = 0;  // receivers that do not report
        int locked = 0;       // machines that say they are locked
        // Receivers that show nothing (or do not say), by name, with the reason.
        std::vector<std::pair<std::string, std::string>> missing;
    };
    DeliverySummary deliverySummary() const;
    // "48 / 50 台正在收看 · 12 台已鎖定" while broadcasting, "12 台已鎖定" otherwise.
    static std::string deliveryLine(const DeliverySummary& summary, bool broadcasting);

    // --- roster -------------------------------------------------------------------------------
    // Replaces the roster (one assignment) and runs the change hook.
    void setPeers(std::vector<StudentPeer> peers);
    // Selection as the window makes it: one assignment per entry.
    void setSelected(const std::string& id, bool selected);
    void selectAll(bool selected);
    const StudentPeer* peer(const std::string& id) const;
    const StudentPeer* peerNamed(const std::string& name) const;

    // Creates or refreshes an entry and opens its connection.
    void connect(const net::PeerEndpoint& endpoint, const std::string& name,
                 protocol::PeerNodeRole role,
                 std::optional<std::string> explicitHost = std::nullopt,
                 std::optional<std::uint16_t> explicitPort = std::nullopt,
                 std::optional<bool> explicitSelected = std::nullopt);
    void dropPeer(const net::PeerEndpoint& endpoint);
    void pingAll();

    std::vector<std::string> selectedIDs() const;
    std::vector<std::string> selectedOnlineIDs() const;
    std::int64_t averageLatency() const;
    std::size_t onlineCount() const;
    bool hasConnection(const std::string& id) const { return connections_.count(id) != 0; }

    // --- commands -----------------------------------------------------------------------------
    // To the given IDs, or to the default targets; IDs without a live connection are skipped.
    void send(const protocol::CommandMessage& message,
              const std::optional<std::vector<std::string>>& ids = std::nullopt);
    void sendLock();
    void sendUnlock();
    // Unlocks every machine of the class, selected or not (the end of a lesson).
    void unlockEveryone();
    void toggleLock();
    void sendShutdown();
    void sendRestart();
    void sendLaunchApp(const std::string& bundleID);
    void sendDeleteAllFiles();
    void sendBrightness(double value);
    // Returns how many machines the password was sent to.
    std::size_t sendSetAdminPassword(const std::string& password);
    void handle(const protocol::CommandMessage& message, const std::string& id);

    // --- what the machines answer to a command ---------------------------------------------------
    // The last command of a kind: to how many machines it went, how many carried it out, and who
    // failed and why (machines that read only the formats answer only failures, as a report).
    struct CommandTally {
        std::uint64_t order = 0;  // later commands have larger numbers
        std::size_t sent = 0;
        std::size_t done = 0;
        std::vector<std::pair<std::string, std::string>> failed;  // name, the machine's line
        std::set<std::string> answered;                           // machine IDs
    };
    const CommandTally* commandTally(protocol::CommandType type) const;
    // The latest of these kinds of command, or nothing.
    std::optional<protocol::CommandType> latestCommand(
        std::initializer_list<protocol::CommandType> types) const;
    // "已傳送給 12 台 · 11 台完成 · 1 台失敗：PC-03：…".
    static std::string tallyLine(const CommandTally& tally);
    runtime::Signal<> talliesChanged;

    // --- classroom tools beyond the formats ----------------------------------------------------
    // The lock's duration choices besides "until unlocked" (0).
    static constexpr std::array<int, 4> lockMinuteChoices = {5, 10, 15, 30};
    // A lock that every machine lifts by itself after `minutes` (0: sendLock). At the end the
    // console sends an unlock too, for machines that read only the formats.
    void sendLockFor(int minutes);
    // Seconds left of a lock for a while; nothing while none runs.
    std::optional<double> lockSecondsLeft() const;
    void sendLogOff();
    // False (with the reason in the log) when the text or address is refused before sending.
    bool sendMessage(const std::string& text);
    bool sendOpenUrl(const std::string& address);
    // The teacher's name on a message: the account's full name, or its login name.
    const std::string& teacherDisplayName() const { return teacherDisplayName_; }
    // Wakes the selected machines that are not online: each told card's magic packet to the
    // limited broadcast address and to its subnet's, wakeRounds times wakeRoundInterval apart.
    // After wakeWatchSeconds the log says how many came online.
    static constexpr int wakeRounds = 3;
    static constexpr double wakeRoundInterval = 0.1;
    static constexpr double wakeWatchSeconds = 120;
    void wakeSelected();

    void appendLog(const std::string& message);
    // Empties the activity log (the window's "清空記錄"); announced by logCleared.
    void clearLog();

    // --- relays -------------------------------------------------------------------------------
    std::vector<std::string> activeRelayIDs() const;
    // A machine that announces the relay role and that the teacher lets relay (by its name, in
    // the settings or on the command line). One that only says it is a relay is a student.
    bool actsAsRelay(const StudentPeer& peer) const;
    const std::vector<std::string>& relayMachines() const;
    // Stores the machines (names, comma- or line-separated) that may relay and elects again at
    // once; false when the settings could not be written.
    bool setRelayMachines(const std::string& names);
    bool isRelayTopologyActive() const { return !activeRelayIDs().empty(); }
    void electAndAssignRelays();
    void evaluateRelayTelemetryCongestion(const std::string& id,
                                          const protocol::RelayTelemetryPayload& telemetry);
    void evaluateRelayPongLatency(const std::string& id, std::int64_t rttMs);
    void handleRelayUplinkCongestion(const std::string& id);
    void setRelayTier(protocol::StreamTier tier, const std::string& id,
                      const std::string& reason = "adaptive");
    void refreshRelayTopologySummary();

    // Set by the broadcast session when a broadcast starts and stops; relay 2's tier rules and
    // the keyframe throttle act only while it is set.
    void setBroadcastActive(bool active);

    // --- broadcast session ----------------------------------------------------------------------
    void startBroadcast();
    void stopBroadcast();
    void toggleBroadcast();
    void restartBroadcast();
    void syncActiveBroadcastTargets();
    void refreshRouterSnapshot(std::optional<bool> forceActive = std::nullopt);
    // Whether a machine reads media tags and is sent the broadcast's key: one of ours (its
    // roster entry is signed for), and, behind a relay, a relay that forwards tags too: a
    // machine holding the key drops every frame that comes without a tag.
    bool readsMediaTags(const std::string& id) const;
    // streamStart to `ids`, with the media key for those that read tags.
    void sendStreamStart(const std::vector<std::string>& ids, bool multicast);
    // Tells the machines of ours that moved behind a relay (or to another) where their picture
    // comes from; the relay passes them nothing signed for itself.
    void syncRelayServedStreams(bool multicast);
    // Draws the broadcast's key (fresh) or forgets it, and tells the router.
    void setBroadcastMediaKey(bool fresh);
    void selectDisplay(int index);
    void refreshDisplays();
    void checkScreenRecordingPermission();
    void requestScreenRecordingPermission();
    void startStandbyPreviewLoop();
    void stopStandbyPreviewLoop();
    void captureStandbyPreview();
    void setBroadcastQuality(capture::BroadcastQuality quality);
    void setBroadcastWithAudio(bool withAudio);
    // The persisted transport; a running broadcast restarts on the new one.
    void setTransportMode(TransportMode mode);

    // --- multicast parity ------------------------------------------------------------------------
    // The stored choice ("kalvora.multicast.parity"), read afresh: unknown values are automatic.
    distribution::ParityChoice parityChoice() const;
    // Stores the choice; a running multicast stream takes it from its next frame.
    void setParityChoice(distribution::ParityChoice choice);
    // The layout the multicast stream is (or would be) sent with, and the loss last estimated.
    distribution::MulticastFec::ParityLayout parityLayout() const { return parityPolicy_.layout(); }
    double estimatedMulticastLoss() const { return parityPolicy_.estimatedLoss(); }

    // --- desktop integration -------------------------------------------------------------------
    // Asks the monitor for a fresh lookup and publishes the name it has when it differs.
    void refreshWiFiName();

    // --- multicast probe ------------------------------------------------------------------------
    void startMulticastProbe(double rate, double maxRate, double step, double stageSeconds);
    void stopMulticastProbe();
    bool probeRunning() const { return probeRunning_; }
    std::uint32_t probeSeq() const { return probeSeq_; }
    // Waits for a probe's sender thread to end (tests; the destructor does it too).
    void joinProbeThread();

    // --- self-update ----------------------------------------------------------------------------
    const std::optional<update::UpdateInfo>& updateAvailable() const;
    bool isCheckingUpdate() const;
    const std::string& updateCheckStatusText() const;  // empty = none
    bool isDownloadingUpdate() const;
    double updateDownloadProgress() const;                         // 0...1
    const std::optional<std::string>& stagedUpdateAppURL() const;  // the staged folder's path
    runtime::Signal<> updateChanged;                               // after any of the above changes
    // The package manager installed this console: it asks for, downloads and applies no release,
    // and its status text says that apt updates it.
    bool updatesFromPackageManager() const;
    void checkForUpdatesManually();
    void startInPlaceUpdate();
    void cancelUpdateDownload();
    void restartAndApplyUpdate();

    // Who the router sends to, by roster ID (the router itself gets their connections).
    struct RouterTargets {
        bool isActive = false;
        bool useMulticast = false;
        bool useRelayKVT2 = false;
        std::vector<std::string> targets;
        std::vector<std::string> primaryTargets;
        std::vector<std::string> secondaryTargets;
        std::vector<std::string> directTargets;
        // Multicast: receivers it does not reach, sent the stream by unicast as well.
        std::vector<std::string> fallbackTargets;
    };
    RouterTargets routerTargets(std::optional<bool> forceActive = std::nullopt) const;
    bool effectiveUseMulticast() const;
    std::vector<std::string> effectiveBroadcastTargetIDs() const;

  private:
    struct ReconnectState {
        net::PeerEndpoint endpoint;
        int attempts = 0;
        runtime::TimerHandle timer;
    };

    explicit TeacherViewModel(Dependencies dependencies);
    void startUp();

    // Runs `f` on the main loop if the controller still exists.
    void onMain(std::function<void(TeacherViewModel&)> f);
    StudentPeer* mutablePeer(const std::string& id);
    // Edits entries without running the change hook; the caller runs election and sync itself.
    void editPeers(const std::function<void()>& edit);
    void rosterChanged(const std::vector<StudentPeer>& before);
    void syncBroadcastTargets();

    std::shared_ptr<PeerLink> openLink(const std::string& id, const net::PeerEndpoint& endpoint);
    void markPeerOnline(const std::string& id, const std::optional<std::string>& name);
    void updateResolvedEndpoint(const std::string& id, const std::string& host, std::uint16_t port);
    void handleConnectionLost(const std::string& id, const net::PeerEndpoint& endpoint);
    void scheduleReconnect(const std::string& id, const std::string& name,
                           const net::PeerEndpoint& endpoint);
    void attemptReconnect(const std::string& id, const net::PeerEndpoint& endpoint, int retryCount);
    void autoBroadcastIfRequested();
    void handleHello(const protocol::CommandMessage& message, const std::string& id);
    void handleHelloAck(const protocol::CommandMessage& message, const std::string& id);
    void handlePong(const protocol::CommandMessage& message, const std::string& id);
    // Keeps who a lab machine says is at its desk, when it says so.
    void noteDeskUser(const protocol::CommandMessage& message, const std::string& id);
    // Starts the count of a machine command just sent to the selection.
    void startTally(protocol::CommandType type);
    void noteCommandResult(const protocol::CommandMessage& message, const std::string& id);
    // A helloAck's network cards: kept on the entry and among the known machines.
    void noteNetworkCards(const protocol::CommandMessage& message, const std::string& id);
    // Machines of earlier lessons enter the roster offline, at start.
    void addKnownMachines();
    // The machine `id` is online under its name: an entry remembered under that name goes.
    void forgetPlaceholderOf(const std::string& id);
    // The lock as sent now: with the seconds left while a lock for a while runs.
    protocol::CommandMessage lockMessage() const;
    // Sends the lock as it stands to the selected machines and notes it.
    void lockSelected(const std::string& logLine);
    void endTimedLock();
    // Keeps the challenge a machine gave for our link in its hello or helloAck, and proves the
    // link ours with a hello signed over it.
    void noteLinkChallenge(const protocol::CommandMessage& message, const std::string& id);
    // The machine answered: sends what was held for it, signed for it now.
    void linkGreeted(const std::string& id);
    // Watching (TeacherViewModelScreens.cpp).
    void startScreenWall();
    protocol::WatchMode watchModeFor(const std::string& id) const;
    void sendWatch(const std::string& id, bool keyframe);
    // Asks every machine whose wished mode changed (the broadcast started or stopped, watching
    // was switched) for it.
    void refreshWatches();
    void screenLinkGreeted(const std::string& id);
    void screenLinkLost(const std::string& id);
    // A report arrived: a machine that says it can be watched is asked (once per link).
    void screenReported(const std::string& id);
    void screenPictureArrived(const std::string& id, protocol::WatchMode kind);
    void refreshScreens(bool force);
    // A keyframe of what the broadcast carries now: the shown student's, or the teacher's.
    void requestSourceKeyframe();
    void scheduleLatencyFlush();
    void setRole(StudentPeer& peer, protocol::PeerNodeRole role);
    void sendDirect(const std::string& id, const protocol::CommandMessage& message);
    void wireBroadcaster();
    void broadcastStarted();
    void broadcastFailed(const std::string& message);
    void engageBroadcastKeepAlive();
    void releaseBroadcastKeepAlive();
    void startWiFiMonitoring();
    void stopDesktopIntegration();
    void setWiFiName(const std::string& name);
    void clearBroadcastStreaks();
    // Stops capture and fan-out and tells every streaming machine to stop.
    void endStreaming();
    void startParity();
    void refreshParity();
    void applyParity();
    distribution::ParityPolicy::Stream parityStream() const;
    std::string displayName(const std::string& id, const std::string& fallback) const;
    // What the machines say (TeacherViewModelDelivery.cpp).
    void handleStudentState(const protocol::CommandMessage& message, const std::string& id);
    void handleRequestUnicast(const std::string& id);
    // What the machine sends fails our classroom PIN: it holds another one.
    void notePINMismatch(const std::string& id);
    void noteHeard(const std::string& id);
    void checkLiveness();
    // Once a second while broadcasting: a receiver that shows nothing startGrace after it
    // became one is written to the log once, with its reason.
    void checkDelivery();
    void scheduleStateFlush();
    void forgetReceiver(const std::string& id);
    void startDeliveryWatch();
    void resetDelivery();
    DeskContext deskContext(const StudentPeer& peer) const;

    runtime::MainLoop& loop_;
    runtime::SettingsStore& settings_;
    std::shared_ptr<PeerLinkFactory> links_;
    std::shared_ptr<PeerDiscovery> discovery_;
    std::function<double()> wallClock_;
    std::shared_ptr<BroadcastControl> broadcast_;
    LaunchOptions options_;
    std::string teacherDeviceID_;

    // Published.
    std::vector<StudentPeer> peers_;
    bool broadcastActive_ = false;
    std::optional<std::string> primaryRelayID_;
    std::optional<std::string> secondaryRelayID_;
    std::vector<std::string> extraRelayIDs_;
    std::string relayTopologySummary_ = "直接廣播模式";
    std::map<std::string, protocol::RelayTelemetryPayload> relayTelemetries_;
    std::vector<std::string> log_;
    std::vector<double> logTimes_;
    std::map<std::string, std::int64_t> latencies_;
    // Real samples only: a sparkline of invented history would tell the teacher nothing true.
    std::vector<double> latencyHistory_;
    bool isLocked_ = false;
    // A lock for a while: when it ends (loop time), and its timer.
    std::optional<double> lockEndsAt_;
    runtime::TimerHandle lockEndTimer_;
    std::shared_ptr<KnownMachines> knownMachines_;
    std::function<std::optional<std::string>(const std::string&, runtime::ByteView)> sendWake_;
    std::string teacherDisplayName_;
    std::vector<runtime::TimerHandle> wakeTimers_;
    std::map<protocol::CommandType, CommandTally> tallies_;
    std::uint64_t nextTally_ = 1;
    std::map<std::string, std::string> probeResults_;
    bool discoveryAvailable_ = true;

    // Internal.
    std::map<std::string, std::shared_ptr<PeerLink>> connections_;
    std::set<std::string> activeStreamingIDs_;
    // Machines of ours behind a relay that were sent their own stream start, and the relay it
    // named: each is told again when it moves to another relay.
    std::map<std::string, std::string> relayServedStreaming_;
    // The machines the teacher lets relay (relayMachines()), read on first use.
    mutable std::optional<std::vector<std::string>> relayMachines_;
    // Links whose machine has answered our hello (by peer ID), and what waits for that answer:
    // until then a copy could be signed for nobody, which a machine that checks signatures
    // refuses, and the command would be lost.
    std::set<std::string> greetedLinks_;
    // Watching the class.
    bool monitoring_ = true;
    std::shared_ptr<ScreenWall> screenWall_;
    // Per link: when the machine could first have been asked for pictures (its greeting), and
    // the machines asked: only those that say they can be watched are (a stand-in, or a
    // machine that reads only the formats, never gets the request).
    std::map<std::string, double> screenAskedAt_;
    std::set<std::string> screenWatchable_;
    std::map<std::string, protocol::WatchMode> watchSent_;  // what each was last asked for
    std::optional<std::string> viewedID_;
    std::map<std::string, DeskScreen> lastDeskScreens_;
    bool screenPending_ = false;
    bool screenFlushScheduled_ = false;
    runtime::TimerHandle screenTimer_;
    const std::shared_ptr<BroadcastSource> broadcastSource_ = std::make_shared<BroadcastSource>();
    bool broadcastStartedForShow_ = false;
    std::map<std::string, std::vector<protocol::CommandMessage>> heldUntilGreeted_;
    static constexpr std::size_t maxHeldPerLink = 64;
    std::map<std::string, ReconnectState> reconnectionState_;
    std::set<std::string> rediscoveredAfterLoss_;
    runtime::TimerHandle pingTimer_;
    std::map<std::string, std::int64_t> pendingLatencyUpdates_;
    bool latencyFlushScheduled_ = false;
    bool isSuppressingPeerSync_ = false;
    std::map<std::string, double> lastPeerKeyframeRequestTime_;
    std::map<std::string, protocol::RelayAssignPayload> lastSentRelayAssignments_;
    std::set<std::string> lockSyncedPeerIDs_;
    std::map<std::string, std::uint64_t> prevRelayCongestionCount_;
    std::map<std::string, std::vector<double>> relayUplinkCongestionHits_;
    std::map<std::string, int> relayCleanStreak_;
    std::map<std::string, int> relayHighLatencyStreak_;
    std::map<std::string, double> relayLastDegradedAt_;
    bool autoBroadcastAttempted_ = false;

    // What the machines say.
    std::map<std::string, ReportedState> reportedStates_;
    std::map<std::string, double> lastHeardAt_;
    std::map<std::string, double> receiverSince_;
    std::set<std::string> unicastFallbackIDs_;
    std::set<std::string> deliveryLogged_;
    std::set<std::string> pinMismatch_;  // links whose machine's messages fail our PIN
    bool stateFlushScheduled_ = false;
    runtime::TimerHandle livenessTimer_;
    // The multicast group the running broadcast was announced with ("" none).
    std::string multicastGroupSent_;

    // Broadcast session.
    std::shared_ptr<capture::ScreenBroadcaster> broadcaster_;
    std::shared_ptr<distribution::BroadcastRouter> router_;
    // The running broadcast's media key; none between broadcasts.
    std::optional<protocol::MediaKey> broadcastMediaKey_;
    std::shared_ptr<ops::StressTestManager> stressTest_;
    std::shared_ptr<void> stressBinding_;
    std::optional<std::string> broadcastError_;
    int broadcastDuration_ = 0;
    runtime::TimerHandle broadcastTimer_;
    bool broadcastKeepAliveEngaged_ = false;
    runtime::TimerHandle standbyPreviewTimer_;
    capture::SharedPreviewImage previewImage_;
    std::vector<protocol::DisplayDescriptor> availableDisplays_;
    int selectedDisplayIndex_ = 0;
    bool hasScreenRecordingPermission_ = true;
    bool captureLimitationLogged_ = false;
    capture::BroadcastQuality broadcastQuality_ = capture::BroadcastQuality::high;
    bool broadcastWithAudio_ = false;

    // Multicast parity.
    distribution::ParityPolicy parityPolicy_;
    runtime::TimerHandle parityTimer_;
    distribution::MulticastFec::ParityLayout lastLoggedParity_;
    std::optional<double> lastParityLogAt_;
    // What parityChanged last announced, so a tick that changed nothing stays silent.
    struct ParityShown {
        distribution::ParityChoice choice = distribution::ParityChoice::automatic;
        distribution::MulticastFec::ParityLayout layout;
        double loss = 0;
        bool operator==(const ParityShown&) const = default;
    } parityShown_;

    // Multicast probe.
    std::shared_ptr<ProbeHooks> probeHooks_;
    bool probeRunning_ = false;
    std::uint32_t probeSeq_ = 0;
    std::thread probeThread_;
    std::shared_ptr<std::atomic<bool>> probeCancelled_;

    // Desktop integration (the Wi-Fi name and the display keep-alive).
    std::shared_ptr<platform::WiFiMonitor> wifi_;
    std::shared_ptr<platform::DisplayKeepAlive> keepAlive_;
    std::string currentWiFiName_;
    runtime::TimerHandle wifiTimer_;
    // Each start moves it on; a sender thread's final report applies only to its own probe.
    std::uint64_t probeGeneration_ = 0;

    // Self-update.
    void checkForUpdateAtStart();
    void finishUpdateCheck(const std::optional<update::UpdateInfo>& info, bool answered);
    void finishUpdatePreparation(bool ok, const std::string& stagedOrError, bool cancelled);
    std::shared_ptr<update::UpdateService> updates_;
    std::function<void()> requestQuit_;
    std::optional<update::UpdateInfo> updateAvailable_;
    bool isCheckingUpdate_ = false;
    std::string updateCheckStatusText_;
    bool isDownloadingUpdate_ = false;
    double updateDownloadProgress_ = 0;
    std::optional<std::string> stagedUpdateAppURL_;
};

}  // namespace kalvora::app
