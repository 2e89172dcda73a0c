/*
 * Opens H.264 encoders through FFmpeg and runs NV12 pictures through them. The encoder is either
 * the software codec or a VAAPI hardware codec on a DRI render node, and both share low-latency
 * settings. findRenderNode picks the node that openHardware takes. Each open function returns null
 * and leaves the failing AVERROR in its status out-parameter. encode uploads each picture to a
 * hardware surface when needed, sends it, and collects ready packets; drain flushes at the end.
 * routeLibavMessages installs a process-wide log callback once.
 */
#include "capture/H264Codec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "runtime/DiagLog.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kalvora::capture::h264 {

using runtime::DiagLog;

namespace {

// Applied the same way to both encoders before their codec-specific fields. Timestamps count in
// ptsPerSecond units, and the keyframe interval comes from H264Encoder's helper.
void setCommonFields(AVCodecContext* context, const CodecSettings& settings) {
    context->width = settings.width;
    context->height = settings.height;
    context->time_base = AVRational{1, ptsPerSecond};
    context->framerate = AVRational{settings.fps, 1};
    context->gop_size =
        H264Encoder::maxKeyframeIntervalFrames(settings.fps, settings.keyframeInterval);
    // No B-frames: output order equals input order and no frame waits for a later one.
    context->max_b_frames = 0;
    context->profile = FF_PROFILE_H264_HIGH;
    // The level is left unspecified. The BT.709 limited-range tags describe the colour of the NV12
    // input.
    context->level = FF_LEVEL_UNKNOWN;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    setBitrateFields(context, settings.bitrate);
}

bool canOpen(const std::string& path) {
    // Tests for read-write access only; the descriptor is closed at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace

// FFmpeg prints codec chatter ("using cpu capabilities", profile and level) to stderr by default,
// and the console writes nothing to the terminal. What goes wrong is reported by our own lines
// with the status; only messages FFmpeg itself deems fatal are kept, in the diagnostic log.
void routeLibavMessages() {
    // call_once makes repeated calls harmless. The callback is global to libav for the whole
    // process.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void* context, int level, const char* format, va_list args) {
            // libav levels rise as severity falls, so only AV_LOG_FATAL and AV_LOG_PANIC get past
            // this check.
            if (level > AV_LOG_FATAL)
                return;
            char line[1024];
            int printPrefix = 1;
            // Formats into a fixed 1024-byte buffer, so longer messages are cut off. Trailing
            // newlines are stripped before logging.
            av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (!text.empty())
                DiagLog::log("FFmpeg: " + text);
        });
    });
}

std::string findRenderNode(const std::string& configured) {
    // A configured path is used only if it opens. If it does not, the result is an empty string,
    // with no fallback scan.
    if (!configured.empty())
        return canOpen(configured) ? configured : std::string();
    std::vector<std::string> nodes;
    std::error_code error;
    // A directory error, including a missing /dev/dri, ends the scan quietly with the nodes found
    // so far.
    for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("renderD", 0) == 0)
            nodes.push_back(it->path().string());
    }
    // Sorting makes the choice stable, e.g. renderD128 before renderD129. The first node that
    // opens wins, and if none opens the result is empty.
    std::sort(nodes.begin(), nodes.end());
    for (const std::string& node : nodes) {
        if (canOpen(node))
            return node;
    }
    return {};
}

void logCreationFailure(int status) {
    DiagLog::log("H.264 編碼器建立失敗: " + std::to_string(status));
}

std::unique_ptr<Codec> Codec::openSoftware(const CodecSettings& settings, int& status) {
    const AVCodec* codec = avcodec_find_encoder_by_name(std::string(softwareCodecName).c_str());
    if (codec == nullptr) {
        status = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    setCommonFields(context.get(), settings);
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->thread_count = 0;
    // Encoder-specific options are set on priv_data, not on the context itself.
    void* options = context->priv_data;
    // zerolatency: no lookahead and sliced threads, so every frame comes out before the next
    // goes in. forced-idr: a forced keyframe is an IDR frame a receiver can join at.
    const bool thrifty = settings.constantQuality.has_value();
    // The chain stops at the first failing option and leaves its code in status. Constant-quality
    // (thrifty) mode uses the thrifty preset and skips x264Params.
    if ((status = av_opt_set(options, "preset",
                             thrifty ? H264Encoder::x264ThriftyPreset : H264Encoder::x264Preset,
                             0)) < 0 ||
        (status = av_opt_set(options, "tune", "zerolatency", 0)) < 0 ||
        (!thrifty &&
         (status = av_opt_set(options, "x264-params", H264Encoder::x264Params, 0)) < 0) ||
        (status = av_opt_set(options, "profile", "high", 0)) < 0 ||
        (status = av_opt_set(options, "coder", "cabac", 0)) < 0 ||
        (status = av_opt_set_int(options, "forced-idr", 1, 0)) < 0) {
        return nullptr;
    }
    if (settings.constantQuality) {
        // The rate becomes a ceiling (VBV), not a target the encoder spends.
        context->bit_rate = 0;
        context->rc_max_rate = settings.bitrate;
        // rc_buffer_size is an int, so a bitrate above INT_MAX is clamped. The buffer holds one
        // second's worth of data at the ceiling rate.
        context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(settings.bitrate, INT_MAX));
        if ((status = av_opt_set_double(options, "crf", *settings.constantQuality, 0)) < 0)
            return nullptr;
    }
    if ((status = avcodec_open2(context.get(), codec, nullptr)) < 0)
        return nullptr;
    return std::unique_ptr<Codec>(new Codec(std::move(context), nullptr, false));
}

std::unique_ptr<Codec> Codec::openHardware(const CodecSettings& settings,
                                           const std::string& renderNode, int& status) {
    const AVCodec* codec = avcodec_find_encoder_by_name(std::string(hardwareCodecName).c_str());
    if (codec == nullptr) {
        status = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    AVBufferRef* rawDevice = nullptr;
    status =
        av_hwdevice_ctx_create(&rawDevice, AV_HWDEVICE_TYPE_VAAPI, renderNode.c_str(), nullptr, 0);
    if (status < 0)
        return nullptr;
    // The device and frames contexts are owned by BufferRefPtr, so every early return releases
    // them.
    BufferRefPtr device(rawDevice);
    BufferRefPtr frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VAAPI;
    framesContext->sw_format = AV_PIX_FMT_NV12;
    framesContext->width = settings.width;
    framesContext->height = settings.height;
    framesContext->initial_pool_size = 4;
    if ((status = av_hwframe_ctx_init(frames.get())) < 0)
        return nullptr;

    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    setCommonFields(context.get(), settings);
    context->pix_fmt = AV_PIX_FMT_VAAPI;
    // The codec gets its own reference to the frames context. frames_ keeps another one, which
    // encode uses to allocate upload surfaces.
    context->hw_frames_ctx = av_buffer_ref(frames.get());
    if (context->hw_frames_ctx == nullptr) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    void* options = context->priv_data;
    if ((status = av_opt_set(options, "rc_mode", "VBR", 0)) < 0 ||
        (status = av_opt_set(options, "coder", "cabac", 0)) < 0) {
        return nullptr;
    }
    // A deeper pipeline would hold frames back until later ones arrive, and with two frames
    // in flight at most, none would.
    av_opt_set_int(options, "async_depth", 1, 0);
    if ((status = avcodec_open2(context.get(), codec, nullptr)) < 0)
        return nullptr;
    return std::unique_ptr<Codec>(new Codec(std::move(context), std::move(frames), true));
}

// Sends one NV12 picture and appends every packet the codec has ready; a negative AVERROR
// when the codec refuses the picture.
int Codec::encode(AVFrame* picture, bool forceKeyframe, std::vector<PacketPtr>& packets) {
    // pict_type is set on the caller's frame, and av_frame_copy_props carries it to the hardware
    // surface. NONE leaves the frame type to the encoder.
    picture->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    AVFrame* input = picture;
    FramePtr surface;
    // Hardware encoding copies each picture into a fresh surface from the pool. This function's
    // reference to that surface is released when it returns.
    if (hardware_) {
        surface.reset(av_frame_alloc());
        if (!surface)
            return AVERROR(ENOMEM);
        int status = av_hwframe_get_buffer(frames_.get(), surface.get(), 0);
        if (status < 0)
            return status;
        if ((status = av_hwframe_transfer_data(surface.get(), picture, 0)) < 0)
            return status;
        if ((status = av_frame_copy_props(surface.get(), picture)) < 0)
            return status;
        input = surface.get();
    }
    int status = avcodec_send_frame(context_.get(), input);
    if (status < 0)
        return status;
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet)
            return AVERROR(ENOMEM);
        status = avcodec_receive_packet(context_.get(), packet.get());
        // EAGAIN means the codec needs more input: the picture was accepted and every ready packet
        // has been appended, so the result is 0.
        if (status == AVERROR(EAGAIN))
            return 0;
        if (status < 0)
            return status;
        packets.push_back(std::move(packet));
    }
}

// Ends the stream and appends whatever the codec still held.
void Codec::drain(std::vector<PacketPtr>& packets) {
    // A null frame puts the codec into drain mode, after which it accepts no more pictures. Any
    // receive error, including the final AVERROR_EOF, ends collection without being reported.
    if (avcodec_send_frame(context_.get(), nullptr) < 0)
        return;
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet || avcodec_receive_packet(context_.get(), packet.get()) < 0)
            return;
        packets.push_back(std::move(packet));
    }
}

}  // namespace kalvora::capture::h264
