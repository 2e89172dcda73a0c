#pragma once

namespace kalvora::app {

// The broadcaster as the roster, command and relay logic reach it: keyframe requests may come
// from any thread (a connection that had to drop frames asks at once, on its own thread).
class BroadcastControl {
public:
    virtual ~BroadcastControl() = default;
    virtual void requestCongestionKeyframe() = 0;
    virtual void requestPrimaryKeyframe() = 0;
    virtual void requestSecondaryKeyframe() = 0;
};

}  // namespace kalvora::app
