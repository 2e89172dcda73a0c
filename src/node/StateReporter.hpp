#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/ClassroomActions.hpp"
#include "node/StreamReceiver.hpp"
#include "protocol/StudentState.hpp"

namespace kalvora::node {

// What a machine tells its teachers of itself (StudentState): it follows the lock commands it
// obeyed and refused, the broadcast it was started on, and each second of receiving, and
// decides when a multicast broadcast has been silent long enough to ask for unicast.
//
// Confined to the node's main loop; time is passed in (monotonic seconds), so every rule here
// runs in virtual time.
class StateReporter {
  public:
    // No datagram of a multicast broadcast for this long, from its start or from the last one:
    // the machine asks for its picture by unicast.
    static constexpr double multicastSilenceLimit = 3.0;
    // A picture older than this is not "shown in the last second".
    static constexpr double pictureFresh = 1.5;
    // While a broadcast runs a report goes out at once when what the teacher sees of the machine
    // changed, and at least this often otherwise: 50 machines reporting every second would
    // send the console some 140 kbit/s of envelopes, every five seconds under 30.
    static constexpr double reportHeartbeat = 5.0;

    // Whether the console would show `now` otherwise than `before`: the lock, a refusal, the
    // broadcast's path, whether pictures show, and why not. Frame rates and counters ride
    // along with the next report.
    static bool differsForTeacher(const protocol::StudentState& before,
                                  const protocol::StudentState& now);

    void lockObeyed(bool locked, const std::string& teacherID);
    void refused(protocol::CommandType command, protocol::StudentState::Refusal why,
                 const std::string& from);

    // A broadcast started: by multicast, by unicast from the teacher, or from a relay.
    void streamStarted(protocol::StudentState::Via via, std::optional<std::string> relayName,
                       double now);
    void streamStopped();
    // The multicast receiver's counts so far (since the stream started).
    void multicastCounts(std::uint64_t datagrams, std::uint64_t repaired, std::uint64_t lost,
                         double now);
    // True once, when the machine should ask for unicast now: a multicast broadcast that has
    // been silent for multicastSilenceLimit while the teacher's link is up.
    bool fallbackDue(double now, bool linkUp) const;
    // The console took the request: pictures now come by unicast.
    void fellBack();
    bool fallenBack() const { return via_ == protocol::StudentState::Via::fallback; }
    void relayLinkUp(bool up) { relayUp_ = up; }

    // One second of receiving (StreamReceiver::takeSecond) ended at `now`.
    void second(const StreamReceiver::Second& second, double now);

    // The report now, with what the machine's own actions say of its lock and viewer.
    protocol::StudentState state(const ClassroomActions::OwnState& own, double now) const;

  private:
    bool locked_ = false;
    std::optional<std::string> lockedBy_;
    std::optional<protocol::CommandType> refusedCommand_;
    protocol::StudentState::Refusal refusal_ = protocol::StudentState::Refusal::none;
    std::optional<std::string> refusedFrom_;

    bool streaming_ = false;
    protocol::StudentState::Via via_ = protocol::StudentState::Via::none;
    std::optional<std::string> relayName_;
    double streamStartedAt_ = 0;
    bool relayUp_ = true;
    std::uint64_t datagrams_ = 0;
    std::uint64_t repaired_ = 0;
    std::uint64_t lost_ = 0;
    std::optional<double> lastDatagramAt_;
    std::optional<double> lastPictureAt_;
    // The last second of receiving.
    int pictures_ = 0;
    int errors_ = 0;
    int arrivedUnshown_ = 0;  // frames that came and could not be shown yet
    int tagDrops_ = 0;
};

}  // namespace kalvora::node
