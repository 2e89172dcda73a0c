#include <algorithm>
#include <climits>
#include <cmath>

#include "capture/H264EncoderSession.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::capture {

namespace h264 {

void setBitrateFields(AVCodecContext* context, std::int64_t bitrate) {
    const std::int64_t peakBits = H264Encoder::peakBytesPerSecond(bitrate) * 8;
    context->bit_rate = bitrate;
    context->rc_max_rate = peakBits;
    // The limit of 1.6 times the average over any one second, as VBV: that peak rate, with a
    // buffer of one second at it.
    context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(peakBits, INT_MAX));
}

// A rate below the one libx264 opened with, held by VBV alone: x264 moves its VBV limits while
// it runs but keeps the ABR average it opened with, so the average is capped at the VBV rate
// and a second may still carry the peak over it.
void setCappedRateFields(AVCodecContext* context, std::int64_t bitrate) {
    const std::int64_t peakBits = H264Encoder::peakBytesPerSecond(bitrate) * 8;
    context->rc_max_rate = bitrate;
    context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(peakBits, INT_MAX));
}

// Moves a running libx264 to `bitrate` without a new keyframe, where it can: at or below the
// rate it opened with (a class growing, or shrinking back). libavcodec hands the changed
// VBV fields to x264_encoder_reconfig with the next picture. False above that rate, and for
// VAAPI, whose rate is fixed when it opens: the caller reopens the codec.
bool Codec::retarget(std::int64_t bitrate) {
    if (hardware_ || bitrate > context_->bit_rate)
        return false;
    if (bitrate == context_->bit_rate)
        setBitrateFields(context_.get(), bitrate);
    else
        setCappedRateFields(context_.get(), bitrate);
    return true;
}

// Neither encoder changes its average rate in flight: x264's reconfiguration moves only the
// VBV limits (its ABR keeps the rate it opened with) and h264_vaapi reads the rate once. So
// libx264 takes a rate up to the one it opened with in place, under a VBV cap (retarget);
// any other new rate means a new codec, whose first frame is an IDR frame with its
// parameter sets. Should the new codec fail to open, the old one keeps running.
void Session::applyBitrate(H264Encoder::Impl& owner, std::int64_t bitrate) {
    if (!codec_)
        return;
    CodecSettings settings = codecSettings_;
    settings.bitrate = bitrate;
    // A class joining or leaving changes the rate; a reopened codec would start with an IDR
    // frame that every receiver pays for.
    if (codec_->retarget(bitrate)) {
        codecSettings_ = settings;
        return;
    }
    int status = 0;
    std::unique_ptr<Codec> fresh = codec_->isHardware()
                                       ? Codec::openHardware(settings, renderNode_, status)
                                       : Codec::openSoftware(settings, status);
    if (!fresh) {
        logCreationFailure(status);
        return;
    }
    std::vector<PacketPtr> held;
    codec_->drain(held);
    owner.deliver(generation_, held, false, stamps_, stamps_.empty() ? 0 : stamps_.back().second,
                  parameterSets_);
    codec_ = std::move(fresh);
    codecSettings_ = settings;
    codecProducedOutput_ = false;
}

}  // namespace h264

void H264Encoder::Impl::updateBitrate(std::int64_t bitrate) {
    std::lock_guard lifecycle(lifecycleMutex);
    std::shared_ptr<h264::Session> target;
    {
        std::lock_guard lock(stateMutex);
        if (isStopping || !session || bitrate <= 0)
            return;
        const std::int64_t change =
            bitrate > currentBitrate ? bitrate - currentBitrate : currentBitrate - bitrate;
        if (change < H264Encoder::minimumBitrateChange)
            return;
        currentBitrate = bitrate;
        target = session;
    }
    target->requestBitrate(bitrate);
    runtime::DiagLog::log("H.264 動態碼率調整為 " + std::to_string(bitrate / 1000) + "kbps");
}

std::int64_t H264Encoder::currentBitrate() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->currentBitrate;
}

int H264Encoder::maxKeyframeIntervalFrames(int fps, double keyframeInterval) {
    const double frames = std::trunc(keyframeInterval * fps);
    if (!(frames > 0))
        return fps;
    if (frames >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return std::max(fps, static_cast<int>(frames));
}

std::int64_t H264Encoder::peakBytesPerSecond(std::int64_t bitrate) {
    const auto bytes =
        static_cast<std::int64_t>(static_cast<double>(bitrate) * 0.125 * peakRateFactor);
    return std::max(bytes, minimumPeakBytesPerSecond);
}

}  // namespace kalvora::capture
