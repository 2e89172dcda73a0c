#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/VideoEncoder.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::capture {

struct H264EncoderOptions {
    // Seconds of the monotonic media clock; tests inject their own time.
    std::function<double()> clock;
    // Whether to try h264_vaapi before libx264.
    bool allowHardware = true;
    // The render node to try; empty means the first /dev/dri/renderD* that opens.
    std::string renderNode;
    // Names the output thread in logs, debuggers and `top -H`.
    std::string outputThreadLabel = "kalvora.screen.encoder";
    // A constant quality (x264's CRF, lower is better) with the rate as its ceiling rather than
    // its average: a small change costs a small picture. For the thumbnails of watched screens,
    // whose rate follows what changes; libx264 only (VAAPI keeps the average rate).
    std::optional<int> constantQuality;
};

// Live screen video to H.264: High profile, CABAC, no B-frames, an average rate with a one-second
// peak of 1.6 times that rate, and at most two frames inside the codec, so a slow machine sheds
// frames at the source instead of building latency. Output is AVCC (each NAL unit behind its
// 4-byte big-endian length) without SEI, SPS or PPS; SPS and PPS travel beside keyframes.
//
// Every method may be called from any thread. The output callback runs on the encoder's own
// output thread and must not call start, stop or updateBitrate (they wait for that thread).
class H264Encoder final : public VideoEncoder {
  public:
    // Frames inside the codec at once; a frame arriving while this many wait is dropped.
    static constexpr int maxInFlight = 2;
    static constexpr double defaultKeyframeInterval = 1.5;
    // Keyframe requests closer together than this collapse into one.
    static constexpr double keyframeRequestSpacing = 0.2;
    // Smaller changes are not applied, so the rate does not flutter with the audience size.
    static constexpr std::int64_t minimumBitrateChange = 250'000;
    static constexpr double peakRateFactor = 1.6;
    static constexpr std::int64_t minimumPeakBytesPerSecond = 64'000;
    // libx264's preset, and what is put back on top of it. What a teacher waits for is the first
    // picture of a change: a new slide, photo or page is nearly all new blocks, and there
    // superfast's analysis, in-loop deblocking and adaptive quantisation cost the time. On the
    // 2-core build machines, glass to decoded with a full-screen photograph at one receiver
    // (make bench, e2e.glass_stage_encode_1rx_photo): superfast 28 ms to encode the change and
    // 8.6 ms to decode it; ultrafast with CABAC (the coder option keeps it), the 8x8 transform
    // and the 4x4/8x8 intra partitions back 18 ms and 7 ms, on a dense page 14 ms and 6.5 ms.
    // Screen content loses little with what stays off: it moves by whole pixels (no sub-pixel
    // search needed), deblocking blurs text edges, and the refinement passes re-encode a picture
    // once it stops changing. Decoding gets cheaper too, which the students' old machines and
    // a class of ten decoding on one host feel most.
    static constexpr const char* x264Preset = "ultrafast";
    static constexpr const char* x264Params = "partitions=i8x8,i4x4:8x8dct=1";
    // Constant-quality encodes (the class's thumbnails) are judged by their bits, not by the
    // wait for a picture: they keep superfast's analysis, which spends fewer bits at one quality.
    static constexpr const char* x264ThriftyPreset = "superfast";

    explicit H264Encoder(H264EncoderOptions options = {});
    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Stops any running session and starts a new one whose output goes to `callback`. Width and
    // height are rounded down to even (at least 2). False, with one diagnostic line, when no
    // encoder could be opened: the encoder then stays stopped and drops every frame.
    bool start(int width, int height, int fps, std::int64_t bitrate, double keyframeInterval,
               OutputCallback callback) override;
    bool start(int width, int height, int fps, std::int64_t bitrate, OutputCallback callback) {
        return start(width, height, fps, bitrate, defaultKeyframeInterval, std::move(callback));
    }
    // Returns once no encode call is inside the session and its output thread has finished; no
    // output of the stopped session reaches any callback afterwards.
    void stop() override;

    // Submits one frame and returns without waiting for its output. False when the frame was
    // dropped: stopped, stopping, two frames already in flight, or an unusable frame. Without a
    // time the frame is stamped with the clock's current time.
    bool encode(const RawFrame& frame, std::optional<double> pts = std::nullopt) override;
    // The next submitted frame becomes an IDR frame, at most once per keyframeRequestSpacing.
    void requestKeyframe() override;
    // Changes the average rate of the running session from the next frame on; see
    // minimumBitrateChange. libx264 takes any rate up to the one the session started with
    // without a keyframe; a higher rate, or any change on VAAPI, reopens the codec, whose first
    // frame is a keyframe.
    void updateBitrate(std::int64_t bitrate) override;

    double keyframeInterval() const override;
    // Ignored unless positive.
    void setKeyframeInterval(double seconds) override;
    std::int64_t currentBitrate() const override;
    int encodedWidth() const;
    int encodedHeight() const;
    // "h264_vaapi" or "libx264" while a session runs, empty otherwise.
    std::string backendName() const;

    // The codec's own keyframe spacing in frames: never fewer than one second of frames.
    static int maxKeyframeIntervalFrames(int fps, double keyframeInterval);
    // The one-second peak: 1.6 times the average byte rate, at least 64,000 bytes.
    static std::int64_t peakBytesPerSecond(std::int64_t bitrate);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kalvora::capture
