/*
 * Keeps what a machine reports of itself and builds a StudentState from it on request. The lock
 * and refusal calls, the stream start and stop calls, multicastCounts and second() each overwrite
 * their own fields. state() combines those fields with the caller's view of its lock, screen and
 * viewer, and picks a single reason when no picture shows. fallbackDue() reads the same broadcast
 * fields, and differsForTeacher() compares two built reports.
 */
#include "node/StateReporter.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace kalvora::node {

using protocol::StudentState;

void StateReporter::lockObeyed(bool locked, const std::string& teacherID) {
    locked_ = locked;
    // The locking teacher is kept only while locked; an unlock clears it.
    lockedBy_ = locked ? std::optional(teacherID) : std::nullopt;
    // A lock or unlock carried out answers an earlier refused one.
    if (refusedCommand_ == protocol::CommandType::lock ||
        refusedCommand_ == protocol::CommandType::unlock) {
        refusedCommand_.reset();
        refusal_ = StudentState::Refusal::none;
        refusedFrom_.reset();
    }
}

void StateReporter::refused(protocol::CommandType command, StudentState::Refusal why,
                            const std::string& from) {
    // A newer refusal replaces the earlier one. lockObeyed() clears it only when the refused
    // command was a lock or an unlock.
    refusedCommand_ = command;
    refusal_ = why;
    refusedFrom_ = from;
}

void StateReporter::streamStarted(StudentState::Via via, std::optional<std::string> relayName,
                                  double now) {
    streaming_ = true;
    via_ = via;
    relayName_ = std::move(relayName);
    streamStartedAt_ = now;
    // Reset so that a relay lost during the previous broadcast does not mark the new one as
    // relayLost.
    relayUp_ = true;
    // Zeroed because multicastCounts() delivers totals counted since this start.
    datagrams_ = repaired_ = lost_ = 0;
    lastDatagramAt_.reset();
    lastPictureAt_.reset();
    pictures_ = errors_ = arrivedUnshown_ = tagDrops_ = 0;
}

void StateReporter::streamStopped() {
    streaming_ = false;
    via_ = StudentState::Via::none;
    relayName_.reset();
    datagrams_ = repaired_ = lost_ = 0;
    // streamStartedAt_ and relayUp_ are left as they are; they are only read while streaming, and
    // streamStarted() sets them again.
    lastDatagramAt_.reset();
    lastPictureAt_.reset();
    pictures_ = errors_ = arrivedUnshown_ = tagDrops_ = 0;
}

void StateReporter::multicastCounts(std::uint64_t datagrams, std::uint64_t repaired,
                                    std::uint64_t lost, double now) {
    // Silence is measured from the last call in which the total grew. For example, calls with 40,
    // 40, 40 keep the time of the first call.
    if (datagrams > datagrams_)
        lastDatagramAt_ = now;
    datagrams_ = datagrams;
    repaired_ = repaired;
    lost_ = lost;
}

bool StateReporter::fallbackDue(double now, bool linkUp) const {
    if (!streaming_ || via_ != StudentState::Via::multicast || !linkUp)
        return false;
    // A link that was down meanwhile restarts nothing here: its loss ends the broadcast.
    const double since = std::max(streamStartedAt_, lastDatagramAt_.value_or(streamStartedAt_));
    return now - since >= multicastSilenceLimit;
}

void StateReporter::fellBack() {
    // After streamStopped() this changes nothing, so a late acceptance cannot mark a stopped
    // broadcast as fallen back.
    if (streaming_)
        via_ = StudentState::Via::fallback;
}

void StateReporter::second(const StreamReceiver::Second& second, double now) {
    // Each second replaces the previous one's counts; nothing is summed.
    pictures_ = second.frames;
    errors_ = second.errors;
    arrivedUnshown_ = second.awaitingKeyframe;
    tagDrops_ = second.tagDrops;
    if (second.frames > 0)
        lastPictureAt_ = now;
}

bool StateReporter::differsForTeacher(const StudentState& a, const StudentState& b) {
    const auto shown = [](const StudentState& s) {
        return std::tie(s.lock, s.lockedBy, s.lockRestored, s.refusedCommand, s.refusal,
                        s.refusedFrom, s.streaming, s.via, s.relayName, s.why, s.desks,
                        s.screen);
    };
    // Picture rates count only as zero or not: 12 → 25 pictures is no change, 0 → 5 is.
    return shown(a) != shown(b) || (a.picturesLastSecond > 0) != (b.picturesLastSecond > 0);
}

StudentState StateReporter::state(const ClassroomActions::OwnState& own, double now) const {
    StudentState s;
    s.lock = own.locked ? StudentState::Lock::locked : StudentState::Lock::unlocked;
    // Who locked it is known only for a lock a teacher's command set and that still holds.
    if (own.locked && locked_ && !own.lockRestored)
        s.lockedBy = lockedBy_;
    s.lockRestored = own.locked && own.lockRestored;
    s.screen = own.screen;
    // A refusal whose reason is none is not reported, even if a command is stored.
    if (refusedCommand_ && refusal_ != StudentState::Refusal::none) {
        s.refusedCommand = refusedCommand_;
        s.refusal = refusal_;
        s.refusedFrom = refusedFrom_;
    }
    if (!streaming_)
        return s;
    s.streaming = true;
    s.via = via_;
    s.relayName = relayName_;
    s.datagramsLost = lost_;
    s.datagramsRepaired = repaired_;
    if (lastPictureAt_)
        s.lastPictureAgeMs =
            static_cast<std::int64_t>(std::llround(std::max(0.0, now - *lastPictureAt_) * 1000.0));
    const bool fresh = lastPictureAt_ && now - *lastPictureAt_ <= pictureFresh;
    // The first matching branch wins. Pictures counted last second but older than pictureFresh do
    // not count as showing, so the checks below pick the reason.
    if (!own.viewerRunning) {
        s.why = StudentState::Why::viewerNotRunning;
    } else if (pictures_ > 0 && fresh) {
        s.picturesLastSecond = pictures_;
    } else if (via_ == StudentState::Via::relay && !relayUp_) {
        s.why = StudentState::Why::relayLost;
    } else if (tagDrops_ > 0) {
        s.why = StudentState::Why::wrongMediaKey;
    } else if (errors_ > 0) {
        s.why = StudentState::Why::decoderError;
    } else if (arrivedUnshown_ > 0) {
        s.why = StudentState::Why::waitingKeyframe;
    } else if (via_ == StudentState::Via::multicast &&
               (!lastDatagramAt_ || now - *lastDatagramAt_ > pictureFresh)) {
        s.why = StudentState::Why::multicastSilent;
    } else {
        s.why = StudentState::Why::nothingArriving;
    }
    return s;
}

}  // namespace kalvora::node
