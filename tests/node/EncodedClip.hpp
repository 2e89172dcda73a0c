#pragma once

// A few frames of real encoder output (libx264 through our H264Encoder), made once per test
// program: the receive path is tested against what the teacher really sends.

#include <cstdint>
#include <vector>

#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"
#include "support/EncodedFrames.hpp"

namespace kalvora::testing {

inline constexpr int clipWidth = 320;
inline constexpr int clipHeight = 240;

// Frame 0 is the only keyframe; the rest are deltas of a gradient moving two pixels a frame.
inline const std::vector<EncodedFrame>& encodedClip() {
    static const std::vector<EncodedFrame> clip = [] {
        std::vector<std::uint8_t> luma(clipWidth * clipHeight);
        std::vector<std::uint8_t> chroma(clipWidth * clipHeight / 2, 128);
        return encodeFrames(clipWidth, clipHeight, 8, 1'000'000, [&](int i, capture::RawFrame& raw) {
            for (int y = 0; y < clipHeight; ++y)
                for (int x = 0; x < clipWidth; ++x)
                    luma[static_cast<std::size_t>(y * clipWidth + x)] =
                        static_cast<std::uint8_t>(40 + (x + 2 * i) % 160);
            raw.format = capture::PixelFormat::nv12;
            raw.planes = {luma.data(), chroma.data(), nullptr};
            raw.strides = {clipWidth, clipWidth, 0};
        });
    }();
    return clip;
}

}  // namespace kalvora::testing
