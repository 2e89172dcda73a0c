// The 720p secondary stream beside the primary one: a 15 fps gate on the capture queue, then
// fill-and-crop scaling into pooled buffers and the secondary encoder on the secondary queue.
#include <sstream>

#include "capture/ScreenBroadcaster.hpp"
#include "capture/ScreenBroadcasterSinks.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::capture {

// State is read and changed under the lock. The switch from inactive to active marks a secondary
// keyframe as owed. The encoder is started on the secondary queue and that task checks the session
// generation. A newly active stream also gets the held frame forced through at once. The encoder
// is stopped only when the stream is neither armed nor active; armed but inactive leaves it as it
// is.
void ScreenBroadcaster::setSimulcast(bool armed, bool secondaryActive) {
    bool wasActive = false;
    bool hasStream = false;
    int nativeWidth = 0, nativeHeight = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lifecycleLock_);
        wasActive = secondaryStreamActive_;
        simulcastArmed_ = armed;
        secondaryStreamActive_ = secondaryActive;
        if (!wasActive && secondaryActive)
            secondaryNeedsKeyframe_ = true;
        nativeWidth = activeNativeWidth_;
        nativeHeight = activeNativeHeight_;
        hasStream = stream_ != nullptr;
        generation = sessionGeneration_;
    }
    if (secondaryActive && hasStream) {
        const CaptureDimensions dims = computeSecondaryDimensions(nativeWidth, nativeHeight);
        {
            std::lock_guard lock(lifecycleLock_);
            activeSecondaryWidth_ = dims.width;
            activeSecondaryHeight_ = dims.height;
            activeSecondaryFPS_ = secondaryFPS;
        }
        std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
        options_.secondaryQueue([weak, generation, dims, wasActive] {
            auto self = weak.lock();
            if (!self || !self->isCurrent(generation))
                return;
            self->ensureSecondaryEncoderStarted(dims.width, dims.height);
            if (!wasActive)
                self->secondaryEncoder_->requestKeyframe();
        });
        if (!wasActive)
            requestSecondaryKeyframe();
    } else if (!armed && !secondaryActive) {
        stopSecondaryStream();
    }
}

// The caller holds lifecycleLock_. Nothing is dispatched without an active secondary stream and a
// running capture. A forced or owed keyframe passes the gate. Otherwise the gate is 1/15 − 0.005 ≈
// 0.0617 s: at a 30 fps capture, frames at 0, 0.033 and 0.067 s pass, fail and pass, giving 15
// fps. The native size and generation are taken at decision time.
std::optional<ScreenBroadcaster::SecondaryDispatch> ScreenBroadcaster::secondaryDecisionLocked(double now,
                                                                                              bool force) {
    if (!secondaryStreamActive_ || !stream_)
        return std::nullopt;
    bool isKeyframe = false;
    if (force || secondaryNeedsKeyframe_) {
        secondaryNeedsKeyframe_ = false;
        isKeyframe = true;
    } else if (now - lastSecondaryDispatchTime_ < secondaryGateInterval) {
        return std::nullopt;
    }
    lastSecondaryDispatchTime_ = now;
    return SecondaryDispatch{isKeyframe, activeNativeWidth_, activeNativeHeight_, sessionGeneration_};
}

// The size is worked out again from the native size in the dispatch, so a changed display restarts
// the encoder and scaler before this frame. If the scaler is missing or fails, the frame is
// dropped. The keyframe is requested right before the encode so that this very picture becomes the
// keyframe.
void ScreenBroadcaster::scaledEncode(const SecondaryDispatch& dispatch, const platform::SharedPixelBuffer& frame,
                                     std::optional<double> pts) {
    if (!frame || !isCurrent(dispatch.generation))
        return;
    const CaptureDimensions dims = computeSecondaryDimensions(dispatch.nativeWidth, dispatch.nativeHeight);
    ensureSecondaryEncoderStarted(dims.width, dims.height);
    if (!secondaryScaler_)
        return;
    auto scaled = secondaryScaler_->scale(*frame);
    if (!scaled)
        return;
    if (dispatch.isKeyframe)
        secondaryEncoder_->requestKeyframe();
    secondaryEncoder_->encode(rawFrameOf(*scaled), pts);
}

// Does nothing while the encoder runs and the scaler already has the wanted size. Otherwise the
// encoder is restarted with the secondary rate, bit rate and keyframe interval, and the scaler is
// rebuilt only when its size differs. Each start is logged.
void ScreenBroadcaster::ensureSecondaryEncoderStarted(int width, int height) {
    if (secondaryEncoderRunning_ && secondaryScaler_ && secondaryScaler_->width() == width &&
        secondaryScaler_->height() == height)
        return;
    secondaryEncoder_->start(width, height, secondaryFPS, secondaryBitrate, secondaryKeyframeInterval,
                             sinks_->secondaryOutput());
    secondaryEncoderRunning_ = true;
    if (!secondaryScaler_ || secondaryScaler_->width() != width || secondaryScaler_->height() != height)
        secondaryScaler_ = std::make_unique<FillCropScaler>(width, height);
    std::ostringstream line;
    line << "同播 Secondary 720p 編碼器就緒（" << width << "x" << height << " @" << secondaryFPS << "fps, "
         << secondaryBitrate / 1000 << "kbps）";
    runtime::DiagLog::log(line.str());
}

// The encoder is stopped from the caller's thread at once. The running flag and the scaler belong
// to the secondary queue, so they are reset there, and the next ensureSecondaryEncoderStarted then
// starts the encoder again.
void ScreenBroadcaster::stopSecondaryStream() {
    secondaryEncoder_->stop();
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.secondaryQueue([weak] {
        if (auto self = weak.lock()) {
            self->secondaryEncoderRunning_ = false;
            self->secondaryScaler_.reset();
        }
    });
}

// There are three layers: the encoder's flag, the owed-keyframe flag for the next dispatch, and a
// forced offer of the held picture on the capture queue, so the keyframe need not wait for the
// next capture. With no picture held yet, the owed flag waits for the first frame.
void ScreenBroadcaster::requestSecondaryKeyframe() {
    secondaryEncoder_->requestKeyframe();
    {
        std::lock_guard lock(lifecycleLock_);
        secondaryNeedsKeyframe_ = true;
    }
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.captureQueue([weak] {
        auto self = weak.lock();
        if (!self || !self->latestPixelBuffer_)
            return;
        self->offerSecondary(self->options_.clock(), true, self->latestPixelBuffer_, std::nullopt);
    });
}

}  // namespace kalvora::capture
