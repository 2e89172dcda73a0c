// The capture queue's side of the broadcaster: captured frames, the still-screen timer and
// keyframe re-encodes. Everything here runs on the capture queue, which owns the last frame and
// its times, so frames, ticks and re-encodes never run at once.
#include <algorithm>
#include <cmath>

#include "capture/ScreenBroadcaster.hpp"
#include "capture/ScreenBroadcasterSinks.hpp"

namespace kalvora::capture {

namespace {
// Timer ticks are multiples of 0.25 s added in floating point; a repeat due "at least" 1.5 s
// after the last one must not slip a whole tick because 1.5 came out as 1.4999999.
constexpr double tickSlack = 1e-6;
}  // namespace

// Every primary encode passes through here, both a new capture and a re-encode of the held
// picture; re-encodes pass no presentation time.
void ScreenBroadcaster::encodePrimary(const platform::PixelBuffer& frame, std::optional<double> pts) {
    encoder_->encode(rawFrameOf(frame), pts);
}

// A frame from a stopped or replaced session fails the generation check and is dropped. A new
// frame restarts the still-screen clock: the idle repeat counts from now and the single static
// refinement is armed again. A pts that is zero, negative, NaN or infinite is passed as none.
// capturedFrames_ is raised before the refinement is scheduled, so the timer remembers this
// frame's number and any later capture voids it.
void ScreenBroadcaster::handleFrame(std::uint64_t generation, const platform::SharedPixelBuffer& frame, double pts) {
    if (!frame || !isCurrent(generation))
        return;
    const double now = options_.clock();
    latestPixelBuffer_ = frame;
    lastCaptureTime_ = now;
    lastEncodeActivityTime_ = now;
    didSendStaticRefinement_ = false;
    if (pendingKeyframeOnIdle_) {
        pendingKeyframeOnIdle_ = false;
        encoder_->requestKeyframe();
    }
    std::optional<double> presentation;
    if (std::isfinite(pts) && pts > 0)
        presentation = pts;
    encodePrimary(*frame, presentation);
    offerSecondary(now, false, frame, presentation);
    maybePreview(now, frame);
    ++capturedFrames_;
    scheduleChangeRefinement(generation);
}

// The delay is 1.5 frame intervals at the active rate: 30 fps gives 1.5 / 30 = 0.05 s, and 1 fps
// gives 1.5 s. The rate is clamped to at least 1 so the division never sees zero. The timer fires
// on the timer loop and then hops to the capture queue, so the refinement never runs beside
// handleFrame. The weak pointer keeps a pending timer from holding the broadcaster alive.
void ScreenBroadcaster::scheduleChangeRefinement(std::uint64_t generation) {
    int fps = 30;
    {
        std::lock_guard lock(lifecycleLock_);
        fps = std::max(activeFPS_, 1);
    }
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.timerLoop->postAfter(
        changeRefinementIntervals / fps,
        [weak, generation, frame = capturedFrames_, queue = options_.captureQueue] {
            queue([weak, generation, frame] {
                if (auto self = weak.lock())
                    self->refineChange(generation, frame);
            });
        });
}

// A frame number that no longer matches means another capture came first and was encoded already,
// so the refinement would only repeat it.
void ScreenBroadcaster::refineChange(std::uint64_t generation, std::uint64_t frame) {
    if (frame != capturedFrames_ || !latestPixelBuffer_ || !isCurrent(generation))
        return;
    // The screen is at rest: a keyframe owed to the next picture goes with this one.
    if (pendingKeyframeOnIdle_) {
        pendingKeyframeOnIdle_ = false;
        encoder_->requestKeyframe();
    }
    lastEncodeActivityTime_ = options_.clock();
    encodePrimary(*latestPixelBuffer_, std::nullopt);
}

// The gate and keyframe decision is taken under the lifecycle lock, and the scaling and encoding
// run afterwards on the secondary queue without it. The lambda holds the shared frame until that
// work is done.
void ScreenBroadcaster::offerSecondary(double now, bool force, const platform::SharedPixelBuffer& frame,
                                       std::optional<double> pts) {
    std::optional<SecondaryDispatch> dispatch;
    {
        std::lock_guard lock(lifecycleLock_);
        dispatch = secondaryDecisionLocked(now, force);
    }
    if (!dispatch)
        return;
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.secondaryQueue([weak, dispatch = *dispatch, frame, pts] {
        if (auto self = weak.lock())
            self->scaledEncode(dispatch, frame, pts);
    });
}

// There are two limits: at least 0.25 s since the last preview started, and no second preview
// while one is still being made. The timestamp moves only when a preview really starts, so a
// skipped frame does not delay the next one.
void ScreenBroadcaster::maybePreview(double now, const platform::SharedPixelBuffer& frame) {
    if (now - lastPreviewTimestamp_ < previewInterval || !sinks_->wantsPreview())
        return;
    {
        std::lock_guard lock(previewLock_);
        if (previewInFlight_)
            return;
        previewInFlight_ = true;
    }
    lastPreviewTimestamp_ = now;
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    // The image is built on the preview queue and handed to the main thread. The in-flight flag is
    // cleared there before the callback runs. Sinks is captured by value, so the image is still
    // delivered after the broadcaster is gone.
    options_.previewQueue([weak, frame, main = options_.mainThread, sinks = sinks_] {
        SharedPreviewImage image = makePreviewImage(*frame);
        main([weak, sinks, image] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->previewLock_);
                self->previewInFlight_ = false;
            }
            if (auto callback = sinks->previewCallback())
                callback(image);
        });
    });
}

// The timer is created outside the lock and installed only if its session is still the current
// one. The timer it replaces is cancelled after the lock is released. If a stop() or a newer
// start() came in between, the new timer is cancelled at once instead.
void ScreenBroadcaster::startKeepaliveTimer(std::uint64_t generation) {
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    runtime::TimerHandle timer =
        options_.timerLoop->repeatEvery(keepaliveTickInterval, [weak, generation, queue = options_.captureQueue] {
            queue([weak, generation] {
                if (auto self = weak.lock())
                    self->keepaliveTick(generation);
            });
        });
    runtime::TimerHandle previous;
    bool installed = false;
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ == generation) {
            previous = keepaliveTimer_;
            keepaliveTimer_ = timer;
            installed = true;
        }
    }
    previous.cancel();
    if (!installed)
        timer.cancel();
}

// Checks run in order of priority, at most one encode per tick: first a keyframe still owed, then
// one static refinement at the first tick at least 0.22 s after the last capture, then an idle
// repeat. For example, unicast with the last encode at t = 10.0 repeats at the tick near 11.5.
// Only the idle repeat also feeds the secondary stream, and that goes through its normal gate.
void ScreenBroadcaster::keepaliveTick(std::uint64_t generation) {
    if (!latestPixelBuffer_ || !isCurrent(generation))
        return;
    const double now = options_.clock();
    if (pendingKeyframeOnIdle_) {
        pendingKeyframeOnIdle_ = false;
        encoder_->requestKeyframe();
        lastEncodeActivityTime_ = now;
        encodePrimary(*latestPixelBuffer_, std::nullopt);
        return;
    }
    if (!didSendStaticRefinement_ && now - lastCaptureTime_ + tickSlack >= staticRefinementDelay) {
        // A second pass over a picture that stopped changing sharpens what the rate control
        // blurred while it moved.
        didSendStaticRefinement_ = true;
        lastEncodeActivityTime_ = now;
        encodePrimary(*latestPixelBuffer_, std::nullopt);
        return;
    }
    double interval = idleRepeatUnicast;
    {
        std::lock_guard lock(lifecycleLock_);
        if (activeIsMulticast_)
            interval = idleRepeatMulticast;
    }
    if (now - lastEncodeActivityTime_ + tickSlack >= interval) {
        lastEncodeActivityTime_ = now;
        encodePrimary(*latestPixelBuffer_, std::nullopt);
        offerSecondary(now, false, latestPixelBuffer_, std::nullopt);
    }
}

// The encoder's keyframe flag is set at once from the caller's thread. On the capture queue, a
// screen quiet for at least 0.05 s gets the held picture re-encoded now, so the keyframe need not
// wait for a change. A screen still changing only marks the keyframe as owed; the next capture,
// change refinement or tick then asks for it again.
void ScreenBroadcaster::requestKeyframe() {
    encoder_->requestKeyframe();
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.captureQueue([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        const double now = self->options_.clock();
        if (self->latestPixelBuffer_ && now - self->lastCaptureTime_ >= idleKeyframeThreshold) {
            self->lastEncodeActivityTime_ = now;
            self->encodePrimary(*self->latestPixelBuffer_, std::nullopt);
        } else {
            self->pendingKeyframeOnIdle_ = true;
        }
    });
}

}  // namespace kalvora::capture
