#pragma once

// The libavcodec side of H264Encoder: opening libx264 or h264_vaapi with the stream's settings,
// changing the rate of an open codec, encoding and draining. Included only by the encoder's own
// files.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/H264Encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libswscale/swscale.h>
}

namespace kalvora::capture::h264 {

inline constexpr std::string_view softwareCodecName = "libx264";
inline constexpr std::string_view hardwareCodecName = "h264_vaapi";

// Codec time stamps: the 90 kHz clock of RTP and MPEG, fine enough for any capture rate.
inline constexpr int ptsPerSecond = 90'000;
inline constexpr int frameAlignment = 64;

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
struct BufferPoolDeleter {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
struct ScalerDeleter {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

struct CodecSettings {
    int width = 0;
    int height = 0;
    int fps = 0;
    std::int64_t bitrate = 0;
    double keyframeInterval = H264Encoder::defaultKeyframeInterval;
    std::optional<int> constantQuality;  // see H264EncoderOptions
};

// The average rate with its one-second peak, as the codec opens with it or takes it back.
void setBitrateFields(AVCodecContext* context, std::int64_t bitrate);
// A rate below the one libx264 opened with, held by VBV alone (see the definition).
void setCappedRateFields(AVCodecContext* context, std::int64_t bitrate);

// One open libavcodec encoder. Touched only by the session's output thread once that runs.
class Codec {
  public:
    static std::unique_ptr<Codec> openSoftware(const CodecSettings& settings, int& status);
    static std::unique_ptr<Codec> openHardware(const CodecSettings& settings,
                                               const std::string& renderNode, int& status);

    bool isHardware() const { return hardware_; }
    // Moves a running libx264 to `bitrate` without a new keyframe, where it can: at or below the
    // rate it opened with (a class growing, or shrinking back). libavcodec hands the changed
    // VBV fields to x264_encoder_reconfig with the next picture. False above that rate, and for
    // VAAPI, whose rate is fixed when it opens: the caller reopens the codec.
    bool retarget(std::int64_t bitrate);
    std::string_view name() const { return hardware_ ? hardwareCodecName : softwareCodecName; }

    // Sends one NV12 picture and appends every packet the codec has ready; a negative AVERROR
    // when the codec refuses the picture.
    int encode(AVFrame* picture, bool forceKeyframe, std::vector<PacketPtr>& packets);
    // Ends the stream and appends whatever the codec still held.
    void drain(std::vector<PacketPtr>& packets);

  private:
    Codec(CodecContextPtr context, BufferRefPtr frames, bool hardware)
        : context_(std::move(context)), frames_(std::move(frames)), hardware_(hardware) {}

    CodecContextPtr context_;
    BufferRefPtr frames_;  // VAAPI surfaces
    bool hardware_;
};

// FFmpeg's own messages into the diagnostic log, fatal ones only; once per process.
void routeLibavMessages();
// The render node to try h264_vaapi on: `configured` when it opens, else the first
// /dev/dri/renderD* that does; empty when none.
std::string findRenderNode(const std::string& configured);
void logCreationFailure(int status);

}  // namespace kalvora::capture::h264
