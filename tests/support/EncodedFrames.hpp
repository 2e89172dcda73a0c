#pragma once

// Pictures through the real encoder (libx264 through our H264Encoder), one at a time so that none
// is dropped: what the receive paths are tested against is what the programs really send.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/H264Encoder.hpp"
#include "protocol/H264Frame.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::testing {

struct EncodedFrame {
    runtime::Bytes payload;  // AVCC
    bool isKeyframe = false;
    std::optional<runtime::Bytes> sps;
    std::optional<runtime::Bytes> pps;

    runtime::Bytes kvhv() const {
        return *protocol::packEncodedFrame(payload, isKeyframe, sps, pps);
    }
    // Wrapped as the broadcast carries it.
    runtime::Bytes kvt2(protocol::StreamTier tier, std::uint32_t seq, std::uint64_t timestampUs) const {
        return protocol::RelayFramePacket::pack(tier, seq, timestampUs, kvhv());
    }
    runtime::Bytes kvfr() const {
        runtime::Bytes out = runtime::toBytes(protocol::RelayFramePacket::unicastFrameMagic);
        runtime::appendBytes(out, kvhv());
        return out;
    }
};

// `count` pictures of width x height that `paint(i, frame)` fills in (it sets the format, planes
// and strides, which must stay valid until it is called again); the first is a keyframe.
inline std::vector<EncodedFrame> encodeFrames(
    int width, int height, int count, std::int64_t bitrate,
    const std::function<void(int index, capture::RawFrame& frame)>& paint) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedFrame> frames;
    capture::H264EncoderOptions options;
    options.allowHardware = false;
    capture::H264Encoder encoder(options);
    encoder.start(width, height, 30, bitrate, 60.0,
                  [&](runtime::Bytes payload, bool key, std::optional<runtime::Bytes> sps,
                      std::optional<runtime::Bytes> pps, double) {
                      std::lock_guard lock(mutex);
                      frames.push_back({std::move(payload), key, std::move(sps), std::move(pps)});
                      changed.notify_all();
                  });
    for (int i = 0; i < count; ++i) {
        capture::RawFrame raw;
        raw.width = width;
        raw.height = height;
        paint(i, raw);
        // One frame at a time: the encoder drops a frame offered while two are inside.
        encoder.encode(raw, i / 30.0);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20),
                         [&] { return frames.size() > static_cast<std::size_t>(i); });
    }
    encoder.stop();
    return frames;
}

}  // namespace kalvora::testing
