/*
 * Runs one Session at a time on behalf of H264Encoder. start opens a codec, launches a session
 * tagged with the current generation and publishes it. encode hands frames to that session outside
 * the state lock. stop retires the session once no encode call is still inside it. stateMutex
 * guards the shared fields, and sessionGeneration tells a retired session's late work apart from
 * the current one's.
 */
#include "capture/H264Encoder.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "capture/H264EncoderImpl.hpp"
#include "capture/H264EncoderSession.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"

// The encoder's seams, one file each: opening and reopening the codec (H264Codec.cpp), the
// session's output thread and picture conversion (H264EncoderSession.cpp), rate control and
// bit-rate changes (H264EncoderRate.cpp), and the output filter that packages access units
// (H264EncoderOutput.cpp). This file holds the lifecycle: start, stop, submitting frames and
// keyframe requests.

namespace kalvora::capture {

using runtime::DiagLog;
using namespace h264;

namespace {

// Minimum strides per format, rounding odd widths up for chroma. For example, width 1919 gives
// halfWidth 960, so NV12's interleaved chroma needs 1920 bytes and each I420 chroma plane needs
// 960. A format outside the switch is refused.
bool isUsable(const RawFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0)
        return false;
    const std::int64_t width = frame.width;
    const std::int64_t halfWidth = (width + 1) / 2;
    auto plane = [&](std::size_t index, std::int64_t minimumStride) {
        return frame.planes[index] != nullptr && frame.strides[index] >= minimumStride;
    };
    switch (frame.format) {
        case PixelFormat::bgra:
            return plane(0, width * 4);
        case PixelFormat::nv12:
            return plane(0, width) && plane(1, halfWidth * 2);
        case PixelFormat::i420:
            return plane(0, width) && plane(1, halfWidth) && plane(2, halfWidth);
    }
    return false;
}

}  // namespace

bool H264Encoder::Impl::start(int width, int height, int fps, std::int64_t bitrate, double interval,
                              OutputCallback callback) {
    // The old session is stopped before any check, so even a start that fails leaves the encoder
    // stopped.
    std::lock_guard lifecycle(lifecycleMutex);
    stopLocked();

    CodecSettings settings;
    // Width 1921 becomes 1920; width 1 becomes 0 and is raised to 2.
    settings.width = std::max(2, width & ~1);
    settings.height = std::max(2, height & ~1);
    settings.fps = fps;
    settings.bitrate = bitrate;
    settings.keyframeInterval = interval;
    settings.constantQuality = options.constantQuality;
    // isfinite catches a NaN or infinite interval; a nonpositive fps, rate or interval is refused
    // as well.
    if (fps <= 0 || bitrate <= 0 || !std::isfinite(interval) || interval <= 0) {
        logCreationFailure(AVERROR(EINVAL));
        return false;
    }

    int status = 0;
    std::unique_ptr<Codec> codec;
    std::string renderNode;
    // VAAPI is skipped for constant quality and after any earlier VAAPI failure. If the hardware
    // open fails, libx264 is tried below with the same settings.
    if (options.allowHardware && !hardwareUnavailable && !options.constantQuality) {
        renderNode = findRenderNode(options.renderNode);
        if (!renderNode.empty()) {
            codec = Codec::openHardware(settings, renderNode, status);
            if (!codec)
                noteHardwareFailure(renderNode, status);
        }
    }
    if (!codec)
        codec = Codec::openSoftware(settings, status);
    if (!codec) {
        logCreationFailure(status);
        return false;
    }
    const std::string backendName(codec->name());

    // This is read after stopLocked raised the generation, so the new session carries the value
    // its output is checked against.
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex);
        generation = sessionGeneration;
    }
    auto fresh = std::make_shared<Session>(generation, settings, renderNode, std::move(codec),
                                           options.outputThreadLabel);
    // Launch uses shared_from_this, which needs the make_shared in H264Encoder's constructor. On
    // failure the fresh session is simply dropped.
    if (!fresh->launch(shared_from_this())) {
        logCreationFailure(AVERROR(ENOMEM));
        return false;
    }

    OutputCallback previous;
    {
        std::lock_guard lock(stateMutex);
        previous = std::exchange(onEncoded, std::move(callback));
        keyframeInterval = interval;
        forceNextKeyframe = true;
        lastKeyframeTime = 0;
        lastForcedRequestTime = 0;
        inFlightCount = 0;
        currentBitrate = bitrate;
        encodedWidth = settings.width;
        encodedHeight = settings.height;
        backend = backendName;
        isStopping = false;
        session = std::move(fresh);
    }
    DiagLog::log("H.264 編碼器啟動（" + std::to_string(settings.width) + "x" +
                 std::to_string(settings.height) + " @" + std::to_string(fps) + "fps, " +
                 std::to_string(bitrate / 1000) + "kbps, CABAC High）");
    return true;
}

void H264Encoder::Impl::stop() {
    std::lock_guard lifecycle(lifecycleMutex);
    stopLocked();
}

// Order matters here. isStopping turns away new encode calls, and the generation bump marks
// anything the old session still sends as stale. The wait then lets encode calls already past the
// check finish submitting before the session closes.
void H264Encoder::Impl::stopLocked() {
    std::shared_ptr<Session> old;
    OutputCallback dropped;  // released outside the lock: its captures may do anything
    {
        std::unique_lock lock(stateMutex);
        isStopping = true;
        old = std::move(session);
        ++sessionGeneration;
        dropped = std::move(onEncoded);
        onEncoded = nullptr;
        stateCondition.wait(lock, [&] { return activeEncodeCalls == 0; });
        inFlightCount = 0;
        backend.clear();
    }
    // The session is closed with stateMutex released, so encode and the getters are not blocked
    // while it shuts down.
    if (old)
        old->close();
    {
        std::lock_guard lock(stateMutex);
        isStopping = false;
    }
    stateCondition.notify_all();
}

bool H264Encoder::Impl::encode(const RawFrame& frame, std::optional<double> pts) {
    const double now = options.clock();
    if (!isUsable(frame))
        return false;
    std::shared_ptr<Session> target;
    std::uint64_t generation = 0;
    bool force = false;
    {
        std::lock_guard lock(stateMutex);
        if (isStopping || !session)
            return false;
        // Not queued: a slow encoder sheds frames here instead of building latency.
        if (inFlightCount >= H264Encoder::maxInFlight)
            return false;
        generation = sessionGeneration;
        ++inFlightCount;
        ++activeEncodeCalls;
        // Example with an interval of 1.5: the last keyframe was at 10.0 and now is 11.6. Since
        // 1.6 >= 1.5, this frame is forced and 11.6 becomes the new mark.
        force = forceNextKeyframe || now - lastKeyframeTime >= keyframeInterval;
        if (force) {
            forceNextKeyframe = false;
            lastKeyframeTime = now;
        }
        target = session;
    }
    const double stamp = pts && std::isfinite(*pts) ? *pts : options.clock();
    const bool submitted = target->submit(frame, stamp, force);
    {
        std::lock_guard lock(stateMutex);
        activeEncodeCalls = std::max(0, activeEncodeCalls - 1);
        // This runs only for the same generation. A stop in between has already reset
        // inFlightCount to zero, so decrementing it would take a slot from the new session.
        if (!submitted && generation == sessionGeneration) {
            inFlightCount = std::max(0, inFlightCount - 1);
            // A keyframe someone asked for must not vanish with a frame that never got in.
            if (force)
                forceNextKeyframe = true;
        }
        // Wakes a stopLocked that is waiting for activeEncodeCalls to reach zero.
        if (activeEncodeCalls == 0)
            stateCondition.notify_all();
    }
    return submitted;
}

void H264Encoder::Impl::requestKeyframe() {
    const double now = options.clock();
    std::lock_guard lock(stateMutex);
    // Example: requests at 5.0 and 5.1 collapse into one, and a request at 5.25 sets the flag
    // again.
    if (now - lastForcedRequestTime >= H264Encoder::keyframeRequestSpacing) {
        forceNextKeyframe = true;
        lastForcedRequestTime = now;
    }
}

void H264Encoder::Impl::noteHardwareFailure(const std::string& renderNode, int status) {
    hardwareUnavailable = true;
    DiagLog::log("H.264 硬體編碼器 h264_vaapi 無法使用（" + renderNode + ": " +
                 std::to_string(status) + "），改用 libx264");
}

void H264Encoder::Impl::noteBackend(std::uint64_t generation, std::string_view name) {
    std::lock_guard lock(stateMutex);
    // A name reported by a replaced session is ignored.
    if (generation == sessionGeneration)
        backend = std::string(name);
}

H264Encoder::H264Encoder(H264EncoderOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

// Stopping here means the output thread has finished before the encoder is gone.
H264Encoder::~H264Encoder() {
    impl_->stop();
}

bool H264Encoder::start(int width, int height, int fps, std::int64_t bitrate,
                        double keyframeInterval, OutputCallback callback) {
    return impl_->start(width, height, fps, bitrate, keyframeInterval, std::move(callback));
}

void H264Encoder::stop() {
    impl_->stop();
}

bool H264Encoder::encode(const RawFrame& frame, std::optional<double> pts) {
    return impl_->encode(frame, pts);
}

void H264Encoder::requestKeyframe() {
    impl_->requestKeyframe();
}

void H264Encoder::updateBitrate(std::int64_t bitrate) {
    impl_->updateBitrate(bitrate);
}

double H264Encoder::keyframeInterval() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->keyframeInterval;
}

// Encode reads the new value at its next keyframe check.
void H264Encoder::setKeyframeInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0)
        return;
    std::lock_guard lock(impl_->stateMutex);
    impl_->keyframeInterval = seconds;
}

// The getters lock stateMutex because start and stop rewrite these fields from other threads.
int H264Encoder::encodedWidth() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->encodedWidth;
}

int H264Encoder::encodedHeight() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->encodedHeight;
}

std::string H264Encoder::backendName() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->backend;
}

}  // namespace kalvora::capture
