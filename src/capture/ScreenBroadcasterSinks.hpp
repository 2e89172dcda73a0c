/*
 * Turns the encoders' output into packets for the broadcaster's listeners. Each tier's output
 * closure packs an encoded access unit once and hands the same shared packet on: primary frames go
 * first to onFrame and then to onSimulcastFrame, and secondary frames only to onSimulcastFrame.
 * The setters and getters copy callbacks under the mutex and call them outside it, so a callback
 * may replace any callback without deadlocking.
 */
#pragma once

#include <mutex>

#include "capture/ScreenBroadcaster.hpp"
#include "protocol/H264Frame.hpp"

namespace kalvora::capture {

// The broadcaster's callbacks, shared with the encoders' output handlers. The handlers hold this
// rather than the broadcaster, so an encoder thread never owns (and never destroys) it.
struct ScreenBroadcaster::Sinks : std::enable_shared_from_this<ScreenBroadcaster::Sinks> {
    std::mutex mutex;  // guards the callbacks
    PacketCallback onFrame;
    TierPacketCallback onSimulcastFrame;
    TextCallback onStartError;
    PreviewCallback onPreviewImage;

    TextCallback startErrorCallback() {
        std::lock_guard lock(mutex);
        return onStartError;
    }
    PreviewCallback previewCallback() {
        std::lock_guard lock(mutex);
        return onPreviewImage;
    }
    // Lets the capture queue skip all preview work while nobody listens.
    bool wantsPreview() {
        std::lock_guard lock(mutex);
        return static_cast<bool>(onPreviewImage);
    }

    VideoEncoder::OutputCallback primaryOutput() { return output(protocol::StreamTier::primary); }
    VideoEncoder::OutputCallback secondaryOutput() { return output(protocol::StreamTier::secondary); }

  private:
    // The closure holds Sinks only weakly, so after the broadcaster is gone it drops output. A
    // frame that packEncodedFrame rejects is dropped, and the presentation time is ignored.
    VideoEncoder::OutputCallback output(protocol::StreamTier tier) {
        std::weak_ptr<Sinks> weak = weak_from_this();
        return [weak, tier](runtime::Bytes payload, bool isKeyframe, std::optional<runtime::Bytes> sps,
                            std::optional<runtime::Bytes> pps, double) {
            auto sinks = weak.lock();
            if (!sinks)
                return;
            auto packed = protocol::packEncodedFrame(payload, isKeyframe, sps, pps);
            if (!packed)
                return;
            // The packet is packed once and shared read-only, so both callbacks get the same bytes
            // without a copy.
            const runtime::SharedBytes packet = std::make_shared<const runtime::Bytes>(std::move(*packed));
            PacketCallback onFrameCopy;
            TierPacketCallback onSimulcastCopy;
            {
                std::lock_guard lock(sinks->mutex);
                if (tier == protocol::StreamTier::primary)
                    onFrameCopy = sinks->onFrame;
                onSimulcastCopy = sinks->onSimulcastFrame;
            }
            if (onFrameCopy)
                onFrameCopy(packet);
            if (onSimulcastCopy)
                onSimulcastCopy(tier, packet);
        };
    }
};

}  // namespace kalvora::capture
