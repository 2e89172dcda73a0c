#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/Bytes.hpp"

namespace kalvora::capture {

enum class PixelFormat { bgra, nv12, i420 };

// One raw picture as the capture pipeline hands it over. The planes are borrowed: they only need
// to stay valid for the duration of H264Encoder::encode, which copies what it keeps.
//   bgra: planes[0] packed B,G,R,A
//   nv12: planes[0] Y, planes[1] interleaved U,V at half resolution
//   i420: planes[0] Y, planes[1] U, planes[2] V, both at half resolution
struct RawFrame {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::bgra;
    std::array<const std::uint8_t*, 3> planes{};
    std::array<int, 3> strides{};
};

// What the broadcaster asks of an encoder (H264Encoder is the one it uses). A separate
// interface so that tests of the broadcaster's timing rules can watch every encode call in
// virtual time, and make an encoder fail on purpose.
class VideoEncoder {
  public:
    // AVCC payload, keyframe flag, SPS and PPS (beside keyframes), presentation time in seconds.
    using OutputCallback = std::function<void(runtime::Bytes payload, bool isKeyframe,
                                              std::optional<runtime::Bytes> sps,
                                              std::optional<runtime::Bytes> pps, double pts)>;

    virtual ~VideoEncoder() = default;
    virtual bool start(int width, int height, int fps, std::int64_t bitrate, double keyframeInterval,
                       OutputCallback callback) = 0;
    virtual void stop() = 0;
    virtual bool encode(const RawFrame& frame, std::optional<double> pts) = 0;
    virtual void requestKeyframe() = 0;
    virtual void updateBitrate(std::int64_t bitrate) = 0;
    virtual double keyframeInterval() const = 0;
    virtual void setKeyframeInterval(double seconds) = 0;
    virtual std::int64_t currentBitrate() const = 0;
};

}  // namespace kalvora::capture
