#pragma once

// A few frames of real encoder output (libx264 through our H264Encoder), made once per test
// program: the receive path is tested against what the teacher really sends.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/H264Encoder.hpp"
#include "protocol/H264Frame.hpp"
#include "protocol/NodeRoles.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::testing {

struct EncodedFrame {
    runtime::Bytes payload;  // AVCC
    bool isKeyframe = false;
    std::optional<runtime::Bytes> sps;
    std::optional<runtime::Bytes> pps;

    runtime::Bytes kvhv() const {
        return *protocol::packH264Frame(payload, isKeyframe,
                                        sps ? std::optional<runtime::ByteView>(*sps) : std::nullopt,
                                        pps ? std::optional<runtime::ByteView>(*pps) : std::nullopt);
    }
    runtime::Bytes kvt2(protocol::StreamTier tier, std::uint32_t seq, std::uint64_t timestampUs) const {
        return protocol::RelayFramePacket::pack(tier, seq, timestampUs, kvhv());
    }
    runtime::Bytes kvfr() const {
        runtime::Bytes out = runtime::toBytes(protocol::RelayFramePacket::unicastFrameMagic);
        runtime::appendBytes(out, kvhv());
        return out;
    }
};

inline constexpr int clipWidth = 320;
inline constexpr int clipHeight = 240;

// Frame 0 is the only keyframe; the rest are deltas of a gradient moving two pixels a frame.
inline const std::vector<EncodedFrame>& encodedClip() {
    static const std::vector<EncodedFrame> clip = [] {
        constexpr int count = 8;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<EncodedFrame> frames;
        capture::H264EncoderOptions options;
        options.allowHardware = false;
        capture::H264Encoder encoder(options);
        encoder.start(clipWidth, clipHeight, 30, 1'000'000, 60.0,
                      [&](runtime::Bytes payload, bool key, std::optional<runtime::Bytes> sps,
                          std::optional<runtime::Bytes> pps, double) {
                          std::lock_guard lock(mutex);
                          frames.push_back({std::move(payload), key, std::move(sps), std::move(pps)});
                          changed.notify_all();
                      });
        std::vector<std::uint8_t> luma(clipWidth * clipHeight);
        std::vector<std::uint8_t> chroma(clipWidth * clipHeight / 2, 128);
        for (int i = 0; i < count; ++i) {
            for (int y = 0; y < clipHeight; ++y)
                for (int x = 0; x < clipWidth; ++x)
                    luma[static_cast<std::size_t>(y * clipWidth + x)] =
                        static_cast<std::uint8_t>(40 + (x + 2 * i) % 160);
            capture::RawFrame raw;
            raw.width = clipWidth;
            raw.height = clipHeight;
            raw.format = capture::PixelFormat::nv12;
            raw.planes = {luma.data(), chroma.data(), nullptr};
            raw.strides = {clipWidth, clipWidth, 0};
            // One frame at a time: the encoder drops a frame offered while two are inside.
            encoder.encode(raw, i / 30.0);
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() > static_cast<std::size_t>(i); });
        }
        encoder.stop();
        return frames;
    }();
    return clip;
}

}  // namespace kalvora::testing
