#pragma once

#include <functional>

#include <vector>

#include "protocol/RemoteInput.hpp"
#include "protocol/ScreenWatch.hpp"
#include "protocol/StudentState.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::node {

// What captures a student's screen for the teacher: the session's own capture and encoder
// (ScreenMonitor) in a student program that runs in the session, or the session agent reached
// through the service (AgentHub).
class ScreenWatcher {
  public:
    // Whole KVSC messages, from any thread.
    using Frames = std::function<void(const runtime::SharedBytes& message)>;
    // state() changed; on the watcher's owner's main loop.
    using Changed = std::function<void()>;

    virtual ~ScreenWatcher() = default;

    // Set once, before the first watch().
    virtual void setOutputs(Frames frames, Changed changed) = 0;
    // The teacher's wish: capture (or stop) at once; with `keyframe`, the next picture is one
    // even when the screen stands still. Main loop.
    virtual void watch(const protocol::ScreenWatchRequest& request) = 0;
    // What the teacher's card says of this machine's screen. Main loop.
    virtual protocol::StudentState::Screen state() const = 0;
    // The teacher's pointer and keys on the screen in full view (remote help); dropped when the
    // screen is not in full view. Main loop; returns at once.
    virtual void inject(const std::vector<protocol::InputEvent>& /*events*/) {}
};

}  // namespace kalvora::node
