#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/PeerAdvertiser.hpp"
#include "net/PeerConnection.hpp"
#include "node/ClassroomActions.hpp"
#include "node/ProbeReceiver.hpp"
#include "node/StateReporter.hpp"
#include "node/StreamReceiver.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Executor.hpp"
#include "runtime/MainLoop.hpp"

namespace kalvora::distribution {
class MulticastTransport;
}
namespace kalvora::relay {
class RelayEngine;
}

namespace kalvora::node {

// One machine of the class: it advertises itself, accepts the teacher's connection, answers the
// handshake and pings, receives the broadcast (by unicast or multicast), decodes or checks it and
// prints per-second stats, and answers the multicast probe. It prints every command it receives
// and hands those meant for the machine to its ClassroomActions: a stand-in (kalvora-node)
// executes none of them, a student machine does. As a relay it runs the relay engine and plays
// the primary tier.
class StudentNode : public std::enable_shared_from_this<StudentNode> {
  public:
    // A fault made on purpose (tests and demos of what the teacher then sees): unicast pictures
    // never reach the receiver, or every picture reaches it damaged.
    enum class VideoFault { none, dropUnicast, corrupt };

    struct Options {
        std::string name;
        protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
        std::optional<std::uint16_t> port = net::PeerTransport::defaultPort;
        bool decode = true;
        std::uint64_t maxReadBitsPerSecond = 0;  // 0 = read as fast as it comes
        // One line per received video frame (its identity and monotonic arrival time), so that
        // a benchmark can follow the same frame to several machines. Off: 30 lines a second.
        bool frameLog = false;
        // One line per glass benchmark change its decoded pictures show ("glass change=N
        // decoded_us=T", T on the monotonic clock): see the animator's --changes.
        bool glass = false;
        // The teacher's public key (--teacher-key), or trust in the first signing teacher
        // (--teacher-key-tofu): then only validly signed, fresh teacher messages are acted on.
        std::optional<runtime::Bytes> teacherKey;
        bool trustTeacherOnFirstUse = false;
        // More teachers obeyed besides teacherKey (a lab shared by several consoles), and
        // whether a teacher key is required at all: with it and no key, no teacher message is
        // acted on (a lab machine whose configuration names no teacher).
        std::vector<runtime::Bytes> moreTeacherKeys;
        bool requireTeacherKey = false;
        // Who is logged in at the desk now ("" nobody), told to the teacher with every helloAck
        // and pong; nothing: not told (a machine without a desk of its own). Any thread.
        std::function<std::string()> deskUser{};
        // Called on the main loop when trust on first use takes a teacher's key, so that the
        // machine can keep it across restarts.
        std::function<void(const runtime::Bytes& key)> onTeacherKeyTrusted;
        VideoFault videoFault = VideoFault::none;
        // What the machine does with each command and picture; nothing: a stand-in's.
        std::shared_ptr<ClassroomActions> actions;
    };
    using Output = std::function<void(const std::string& line)>;

    static constexpr double statsInterval = 1.0;
    // How often a multicast broadcast's arrivals are looked at, for the fall-back to unicast.
    static constexpr double multicastWatchInterval = 0.25;

    // `loop` runs the stats, probe and telemetry timers and must outlive the node; `queue` posts
    // to it (commands and connection events are handled there).
    static std::shared_ptr<StudentNode> create(Options options, runtime::MainLoop& loop,
                                               runtime::Executor queue, Output output);
    ~StudentNode();

    // Starts listening and advertising; false (with a printed reason) when the listener fails.
    bool start();
    void stop();
    const std::string& name() const { return options_.name; }
    const std::string& nodeID() const { return nodeID_; }
    std::optional<std::uint16_t> port() const;
    // Changes the read pacing of every link this machine has and will accept (0 = none), so that
    // a test can start and end congestion without restarting the machine. Any thread.
    void setMaxReadRate(std::uint64_t bitsPerSecond);
    // Asks whoever sends the broadcast for a keyframe (the picture stalled). Main loop.
    void requestKeyframe();
    // One line, unasked, to the activity log of every teacher linked now (carried as the wipe's
    // report, the reply whose text the console logs). Any thread.
    void tellTeacher(const std::string& text);
    // The teacher's key the node acts on: the configured one, or the one trust on first use
    // has taken; nothing while every teacher is accepted. Any thread.
    std::optional<runtime::Bytes> trustedTeacherKey() const;

  private:
    // Remote input after this long without any is a new stretch (one line in the log).
    static constexpr double remoteInputPause = 5.0;

    struct Peer {
        std::string from;                      // host:port, for the disconnect line
        std::optional<std::string> localIPv4;  // our address on this link
        // The peer's address when it is another machine's IPv4 address: the sender of the
        // multicast stream it starts. A peer on this machine may send from any of its addresses.
        std::optional<std::string> remoteIPv4;
        // It counts as the teacher's link: it said hello (a teacher, or our relay), or, when
        // teacher messages must be signed, a message signed for this link arrived on it.
        bool greeted = false;
        std::optional<std::string> greeterID;  // the sender ID of its hello (a relay names itself)
        std::string greeterName;
        // How closely this link's teacher watches the screen.
        protocol::WatchMode watch = protocol::WatchMode::off;
        bool shownToClass = false;
        double lastInputAt = -1e9;  // main loop: when its remote input last came
    };

    StudentNode(Options options, runtime::MainLoop& loop, runtime::Executor queue, Output output);
    void accept(net::AcceptedConnection connection);
    void handle(const std::shared_ptr<net::PeerConnection>& connection,
                const protocol::CommandMessage& message);
    void print(const std::string& text) const;
    // What the receiver calls with each glass change shown; empty without --glass.
    std::function<void(const GlassSighting&)> glassReporter() const;
    void printCommand(const protocol::CommandMessage& message) const;
    // Hands a command meant for the machine to the actions; `replyTo` gets the reports.
    void act(const protocol::CommandMessage& message,
             const std::weak_ptr<net::PeerConnection>& replyTo);
    // The teacher's line (as a wipe's report) and the outcome (commandResult) of one command.
    ClassroomActions::Report reportTo(const std::weak_ptr<net::PeerConnection>& connection,
                                      protocol::CommandType command) const;
    // Main loop: the count of greeted links moved; tells the actions when it reaches or leaves 0.
    void teacherLinkChanged(bool up, const std::string& who);
    // Marks a link as the teacher's; main loop.
    void greet(const std::shared_ptr<net::PeerConnection>& connection);
    // Whether a message that carries the teacher's authority may be acted on, and whether it
    // proved the link the teacher's; prints why not.
    bool admit(const std::shared_ptr<net::PeerConnection>& connection,
               const protocol::CommandMessage& message, bool& proven);
    // Whether a broadcast frame from this link is the picture this machine is meant to show.
    bool fromUpstream(const std::weak_ptr<net::PeerConnection>& sender);
    void receiveVideo(runtime::ByteView message, VideoSource source,
                      const std::weak_ptr<net::PeerConnection>& sender);
    void startStream(const std::shared_ptr<net::PeerConnection>& connection,
                     const protocol::CommandMessage& message);
    void stopStream();
    void startProbe(const std::shared_ptr<net::PeerConnection>& connection,
                    const std::optional<std::string>& payload, std::optional<std::string> iface,
                    std::optional<std::string> teacher);
    void stopMulticast();
    // Our address on a link and the teacher's, when it is another machine's: the interface a
    // multicast receiver joins on and the source it accepts.
    std::pair<std::optional<std::string>, std::optional<std::string>> linkAddresses(
        const std::shared_ptr<net::PeerConnection>& connection);
    void tickStats();
    // The links the teacher's reports go to: greeted links, and a relay's upstream.
    std::vector<std::shared_ptr<net::PeerConnection>> teacherLinksNow();
    // Sends the machine's state to its teachers when what they show of it changed; `heartbeat`
    // (once a second while a broadcast runs) also when StateReporter::reportHeartbeat passed
    // since the last. To `only` alone, at once, when given (a teacher that just came).
    void reportState(bool heartbeat, const std::shared_ptr<net::PeerConnection>& only = nullptr);
    // A command the classroom PIN rule or the teacher's signature refused: said to the teacher.
    void noteRefusal(protocol::CommandType type, protocol::StudentState::Refusal why,
                     const std::string& from,
                     const std::shared_ptr<net::PeerConnection>& connection = nullptr);
    // Who sent a teacher's message, as a report names it: its signing key, else its sender ID.
    static std::string teacherOf(const protocol::CommandMessage& message);
    // Every multicastWatchInterval while a multicast broadcast runs: the datagram counts, and
    // the request for unicast when none came for StateReporter::multicastSilenceLimit.
    void watchMulticast();
    // The teacher's multicastGroup ("group:port"), for the next multicast broadcast.
    void noteMulticastGroup(const std::string& payload);
    // The screen as the teachers want it: the closest watch of any link.
    void watchScreen(const std::shared_ptr<net::PeerConnection>& connection,
                     const protocol::CommandMessage& message);
    void applyWatch(bool keyframe);
    // The teacher's pointer and keys: only from the link that views this screen in full, never
    // while the machine is locked.
    void remoteInput(const std::shared_ptr<net::PeerConnection>& connection,
                     const protocol::CommandMessage& message);
    // Any thread: one picture of the screen to every link that watches.
    void sendScreen(const runtime::SharedBytes& message);
    // Applies the current read pacing to a new link and keeps it for later changes.
    void pace(const std::shared_ptr<net::PeerConnection>& connection);

    // The relay role (StudentNodeRelay.cpp).
    bool startRelay();
    void acceptForRelay(net::AcceptedConnection connection);
    void handleRelayCommand(const protocol::CommandMessage& message);

    const Options options_;
    const std::string nodeID_;
    runtime::MainLoop& loop_;
    const runtime::Executor queue_;
    const Output output_;
    const std::shared_ptr<ClassroomActions> actions_;
    const std::shared_ptr<StreamReceiver> receiver_;
    std::shared_ptr<net::PeerAdvertiser> advertiser_;
    std::shared_ptr<relay::RelayEngine> engine_;
    runtime::TimerHandle statsTimer_;

    // Confined to the main loop.
    std::shared_ptr<ProbeReceiver> probe_;
    std::weak_ptr<net::PeerConnection> probeOwner_;   // the reports go there
    std::weak_ptr<net::PeerConnection> streamOwner_;  // it started the broadcast
    // The relay whose link carries the picture (its node ID), when the teacher named one.
    std::optional<std::string> upstreamRelayID_;     // guarded by mutex_, as is mediaOwner_
    std::weak_ptr<net::PeerConnection> mediaOwner_;  // streamOwner_, for the links' threads
    bool streaming_ = false;
    int teacherLinks_ = 0;
    StateReporter reporter_;
    std::optional<protocol::StudentState> lastReported_;
    double lastReportedAt_ = 0;
    runtime::TimerHandle multicastWatch_;
    // The group and port the teacher said its next broadcast goes to (multicastGroup).
    std::optional<std::string> announcedGroup_;
    std::optional<std::uint16_t> announcedPort_;  // greeted links (a relay: 1 while its upstream is there)

    // Has its own mutex.
    protocol::TeacherSignature::TeacherMessageGuard teacherGuard_;

    std::mutex mutex_;  // guards everything below
    std::map<std::shared_ptr<net::PeerConnection>, Peer> connections_;
    // The relay's teacher, once the engine has taken it as its upstream.
    std::weak_ptr<net::PeerConnection> upstream_;
    std::optional<std::string> upstreamLocalIPv4_;
    std::shared_ptr<distribution::MulticastTransport> multicast_;
    std::uint64_t maxReadBitsPerSecond_ = 0;
    std::vector<std::weak_ptr<net::PeerConnection>> pacedLinks_;
};

}  // namespace kalvora::node
