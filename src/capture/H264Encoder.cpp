#include "capture/H264Encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/NV12Conversion.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/ThreadName.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kalvora::capture {

using runtime::Bytes;
using runtime::ByteView;
using runtime::DiagLog;

namespace {

constexpr std::string_view softwareCodecName = "libx264";
constexpr std::string_view hardwareCodecName = "h264_vaapi";

// Codec time stamps: the 90 kHz clock of RTP and MPEG, fine enough for any capture rate.
constexpr int ptsPerSecond = 90'000;
constexpr int frameAlignment = 64;

constexpr std::uint8_t nalTypeIdrSlice = 5;
constexpr std::uint8_t nalTypeSei = 6;
constexpr std::uint8_t nalTypeSps = 7;
constexpr std::uint8_t nalTypePps = 8;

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

// FFmpeg prints codec chatter ("using cpu capabilities", profile and level) to stderr by default,
// and the console writes nothing to the terminal. What goes wrong is reported by our own lines
// with the status; only messages FFmpeg itself deems fatal are kept, in the diagnostic log.
void routeLibavMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void* context, int level, const char* format, va_list args) {
            if (level > AV_LOG_FATAL)
                return;
            char line[1024];
            int printPrefix = 1;
            av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (!text.empty())
                DiagLog::log("FFmpeg: " + text);
        });
    });
}

struct CodecSettings {
    int width = 0;
    int height = 0;
    int fps = 0;
    std::int64_t bitrate = 0;
    double keyframeInterval = H264Encoder::defaultKeyframeInterval;
};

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
    context->level = FF_LEVEL_UNKNOWN;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    setBitrateFields(context, settings.bitrate);
}

// One open libavcodec encoder. Touched only by the session's output thread once that runs.
class Codec {
  public:
    static std::unique_ptr<Codec> openSoftware(const CodecSettings& settings, int& status) {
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
        void* options = context->priv_data;
        // zerolatency: no lookahead and sliced threads, so every frame comes out before the next
        // goes in. forced-idr: a forced keyframe is an IDR frame a receiver can join at.
        if ((status = av_opt_set(options, "preset", H264Encoder::x264Preset, 0)) < 0 ||
            (status = av_opt_set(options, "tune", "zerolatency", 0)) < 0 ||
            (status = av_opt_set(options, "profile", "high", 0)) < 0 ||
            (status = av_opt_set(options, "coder", "cabac", 0)) < 0 ||
            (status = av_opt_set_int(options, "forced-idr", 1, 0)) < 0) {
            return nullptr;
        }
        if ((status = avcodec_open2(context.get(), codec, nullptr)) < 0)
            return nullptr;
        return std::unique_ptr<Codec>(new Codec(std::move(context), nullptr, false));
    }

    static std::unique_ptr<Codec> openHardware(const CodecSettings& settings,
                                               const std::string& renderNode, int& status) {
        const AVCodec* codec = avcodec_find_encoder_by_name(std::string(hardwareCodecName).c_str());
        if (codec == nullptr) {
            status = AVERROR_ENCODER_NOT_FOUND;
            return nullptr;
        }
        AVBufferRef* rawDevice = nullptr;
        status = av_hwdevice_ctx_create(&rawDevice, AV_HWDEVICE_TYPE_VAAPI, renderNode.c_str(),
                                        nullptr, 0);
        if (status < 0)
            return nullptr;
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

    bool isHardware() const { return hardware_; }

    // Moves a running libx264 to `bitrate` without a new keyframe, where it can: at or below the
    // rate it opened with (a class growing, or shrinking back). libavcodec hands the changed
    // VBV fields to x264_encoder_reconfig with the next picture. False above that rate, and for
    // VAAPI, whose rate is fixed when it opens: the caller reopens the codec.
    bool retarget(std::int64_t bitrate) {
        if (hardware_ || bitrate > context_->bit_rate)
            return false;
        if (bitrate == context_->bit_rate)
            setBitrateFields(context_.get(), bitrate);
        else
            setCappedRateFields(context_.get(), bitrate);
        return true;
    }
    std::string_view name() const { return hardware_ ? hardwareCodecName : softwareCodecName; }

    // Sends one NV12 picture and appends every packet the codec has ready; a negative AVERROR
    // when the codec refuses the picture.
    int encode(AVFrame* picture, bool forceKeyframe, std::vector<PacketPtr>& packets) {
        picture->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        AVFrame* input = picture;
        FramePtr surface;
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
            if (status == AVERROR(EAGAIN))
                return 0;
            if (status < 0)
                return status;
            packets.push_back(std::move(packet));
        }
    }

    // Ends the stream and appends whatever the codec still held.
    void drain(std::vector<PacketPtr>& packets) {
        if (avcodec_send_frame(context_.get(), nullptr) < 0)
            return;
        for (;;) {
            PacketPtr packet(av_packet_alloc());
            if (!packet || avcodec_receive_packet(context_.get(), packet.get()) < 0)
                return;
            packets.push_back(std::move(packet));
        }
    }

  private:
    Codec(CodecContextPtr context, BufferRefPtr frames, bool hardware)
        : context_(std::move(context)), frames_(std::move(frames)), hardware_(hardware) {}

    CodecContextPtr context_;
    BufferRefPtr frames_;  // VAAPI surfaces
    bool hardware_;
};

struct ParameterSetCache {
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
};

struct AccessUnit {
    Bytes payload;
    bool isKeyframe = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
};

// The NAL units of an Annex B packet, without start codes. Zero bytes before a start code are
// the leading zero of a 4-byte start code or trailing padding, never part of a unit (a unit ends
// in its stop bit).
std::vector<ByteView> annexBUnits(ByteView data) {
    std::vector<ByteView> units;
    auto add = [&](std::size_t begin, std::size_t end) {
        while (end > begin && data[end - 1] == 0)
            --end;
        if (end > begin)
            units.push_back(data.subspan(begin, end - begin));
    };
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t unitStart = none;
    std::size_t pos = 0;
    while (pos + 3 <= data.size()) {
        if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1) {
            if (unitStart != none)
                add(unitStart, pos);
            pos += 3;
            unitStart = pos;
        } else {
            ++pos;
        }
    }
    if (unitStart != none)
        add(unitStart, data.size());
    return units;
}

// The codec's Annex B packet in the form receivers expect: AVCC without SEI, SPS and PPS, the
// parameter sets beside keyframes (from this packet or, failing that, the last ones seen).
std::optional<AccessUnit> makeAccessUnit(ByteView annexB, ParameterSetCache& cache) {
    if (annexB.size() < 5)
        return std::nullopt;
    AccessUnit unit;
    for (ByteView nal : annexBUnits(annexB)) {
        const std::uint8_t type = nal[0] & 0x1F;
        if (type == nalTypeSps) {
            cache.sps = Bytes(nal.begin(), nal.end());
        } else if (type == nalTypePps) {
            cache.pps = Bytes(nal.begin(), nal.end());
        } else if (type != nalTypeSei) {
            if (type == nalTypeIdrSlice)
                unit.isKeyframe = true;
            runtime::appendU32BE(unit.payload, static_cast<std::uint32_t>(nal.size()));
            runtime::appendBytes(unit.payload, nal);
        }
    }
    if (unit.payload.empty())
        return std::nullopt;
    if (unit.isKeyframe) {
        unit.sps = cache.sps;
        unit.pps = cache.pps;
    }
    return unit;
}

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

AVPixelFormat libavFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::bgra:
            return AV_PIX_FMT_BGRA;
        case PixelFormat::nv12:
            return AV_PIX_FMT_NV12;
        case PixelFormat::i420:
            return AV_PIX_FMT_YUV420P;
    }
    return AV_PIX_FMT_NONE;
}

bool canOpen(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string findRenderNode(const std::string& configured) {
    if (!configured.empty())
        return canOpen(configured) ? configured : std::string();
    std::vector<std::string> nodes;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("renderD", 0) == 0)
            nodes.push_back(it->path().string());
    }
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

class Session;

}  // namespace

struct H264Encoder::Impl : std::enable_shared_from_this<H264Encoder::Impl> {
    explicit Impl(H264EncoderOptions opts) : options(std::move(opts)) {
        if (!options.clock)
            options.clock = runtime::Clocks::mediaSeconds;
        routeLibavMessages();
    }

    bool start(int width, int height, int fps, std::int64_t bitrate, double interval,
               OutputCallback callback);
    void stop();
    void stopLocked();
    bool encode(const RawFrame& frame, std::optional<double> pts);
    void requestKeyframe();
    void updateBitrate(std::int64_t bitrate);

    // Called by a session's output thread.
    // `holdsSlot`: the packets answer a frame just submitted, whose in-flight slot they return.
    void deliver(std::uint64_t generation, std::vector<PacketPtr>& packets, bool holdsSlot,
                 const std::deque<std::pair<std::int64_t, double>>& stamps, double fallbackPts,
                 ParameterSetCache& parameterSets);
    void noteHardwareFailure(const std::string& renderNode, int status);
    void noteBackend(std::uint64_t generation, std::string_view name);

    H264EncoderOptions options;
    // Once h264_vaapi has failed on this machine, later starts go straight to libx264 instead of
    // failing (and logging) again.
    std::atomic<bool> hardwareUnavailable{false};

    // Serialises start, stop and updateBitrate. Taken before stateMutex, never after it.
    std::mutex lifecycleMutex;

    // Guards every field below. stateCondition is signalled when encode calls drain.
    mutable std::mutex stateMutex;
    std::condition_variable stateCondition;
    std::shared_ptr<Session> session;
    // Raised by every stop. Each session carries the generation it was started in, so output of
    // a replaced session is recognised and never reaches the new owner.
    std::uint64_t sessionGeneration = 1;
    bool isStopping = false;
    // encode calls between taking a slot and handing the frame over; a stop waits for zero so
    // that nothing is inside the session when it closes.
    int activeEncodeCalls = 0;
    double lastKeyframeTime = 0;
    double keyframeInterval = H264Encoder::defaultKeyframeInterval;
    bool forceNextKeyframe = true;
    double lastForcedRequestTime = 0;
    int inFlightCount = 0;
    std::int64_t currentBitrate = 0;
    int encodedWidth = 0;
    int encodedHeight = 0;
    std::string backend;
    OutputCallback onEncoded;
};

namespace {

struct Job {
    FramePtr picture;
    bool forceKeyframe = false;
    double pts = 0;
};

// One running codec with its output thread. Frames are converted to NV12 on the submitting
// thread (where the capture pipeline has time between grabs) and encoded on the output thread,
// so encode() never waits for the codec.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::uint64_t generation, CodecSettings settings, std::string renderNode,
            std::unique_ptr<Codec> codec, std::string threadLabel)
        : generation_(generation),
          pictureWidth_(settings.width),
          pictureHeight_(settings.height),
          renderNode_(std::move(renderNode)),
          threadLabel_(std::move(threadLabel)),
          codec_(std::move(codec)),
          codecSettings_(settings) {}

    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool launch(const std::shared_ptr<H264Encoder::Impl>& owner) {
        const int size = av_image_get_buffer_size(AV_PIX_FMT_NV12, pictureWidth_, pictureHeight_,
                                                  frameAlignment);
        if (size <= 0)
            return false;
        pool_.reset(av_buffer_pool_init(
            static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE, av_buffer_alloc));
        if (!pool_)
            return false;
        try {
            // The thread holds its session: one stopped from inside its own callback outlives
            // the stop until the thread has returned.
            worker_ = std::thread([self = shared_from_this(), owner] { self->run(owner); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // From any thread, outside the encoder's state lock.
    bool submit(const RawFrame& frame, double pts, bool forceKeyframe) {
        FramePtr picture = convert(frame);
        if (!picture)
            return false;
        {
            std::lock_guard lock(queueMutex_);
            if (closing_)
                return false;
            jobs_.push_back(Job{std::move(picture), forceKeyframe, pts});
        }
        queueCondition_.notify_one();
        return true;
    }

    void requestBitrate(std::int64_t bitrate) {
        std::lock_guard lock(queueMutex_);
        pendingBitrate_ = bitrate;
    }

    // Frames still queued would only produce output for a session nobody listens to any more:
    // they are dropped, and the codec is freed by the output thread as it ends.
    void close() {
        {
            std::lock_guard lock(queueMutex_);
            closing_ = true;
            jobs_.clear();
        }
        queueCondition_.notify_all();
        if (!worker_.joinable())
            return;
        if (worker_.get_id() == std::this_thread::get_id()) {
            // Stopped from inside its own callback: the thread ends on its own after returning.
            worker_.detach();
        } else {
            worker_.join();
        }
    }

  private:
    void run(std::shared_ptr<H264Encoder::Impl> owner) {
        runtime::setCurrentThreadName(threadLabel_);
        std::vector<PacketPtr> packets;
        std::int64_t lastCodecPts = std::numeric_limits<std::int64_t>::min();
        for (;;) {
            Job job;
            std::optional<std::int64_t> bitrate;
            {
                std::unique_lock lock(queueMutex_);
                queueCondition_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
                if (closing_)
                    break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                bitrate = std::exchange(pendingBitrate_, std::nullopt);
            }
            if (bitrate)
                applyBitrate(*owner, *bitrate);

            // x264's rate control reads time from the stamps, which must strictly increase.
            std::int64_t codecPts = std::llround(job.pts * ptsPerSecond);
            if (codecPts <= lastCodecPts)
                codecPts = lastCodecPts + 1;
            lastCodecPts = codecPts;
            job.picture->pts = codecPts;
            stamps_.emplace_back(codecPts, job.pts);
            if (stamps_.size() > 16)
                stamps_.pop_front();

            packets.clear();
            int status = codec_ ? codec_->encode(job.picture.get(), job.forceKeyframe, packets)
                                : AVERROR(EINVAL);
            if (status < 0 && codec_ && codec_->isHardware() && !codecProducedOutput_) {
                owner->noteHardwareFailure(renderNode_, status);
                packets.clear();
                codec_ = Codec::openSoftware(codecSettings_, status);
                if (codec_) {
                    owner->noteBackend(generation_, codec_->name());
                    status = codec_->encode(job.picture.get(), true, packets);
                } else {
                    logCreationFailure(status);
                }
            }
            if (!packets.empty())
                codecProducedOutput_ = true;
            owner->deliver(generation_, packets, true, stamps_, job.pts, parameterSets_);
        }
        codec_.reset();
    }

    // Neither encoder changes its average rate in flight: x264's reconfiguration moves only the
    // VBV limits (its ABR keeps the rate it opened with) and h264_vaapi reads the rate once. So
    // libx264 takes a rate up to the one it opened with in place, under a VBV cap (retarget);
    // any other new rate means a new codec, whose first frame is an IDR frame with its
    // parameter sets. Should the new codec fail to open, the old one keeps running.
    void applyBitrate(H264Encoder::Impl& owner, std::int64_t bitrate) {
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
        owner.deliver(generation_, held, false, stamps_,
                      stamps_.empty() ? 0 : stamps_.back().second, parameterSets_);
        codec_ = std::move(fresh);
        codecSettings_ = settings;
        codecProducedOutput_ = false;
    }

    FramePtr convert(const RawFrame& frame) {
        std::lock_guard lock(convertMutex_);
        const int width = pictureWidth_;
        const int height = pictureHeight_;
        FramePtr picture(av_frame_alloc());
        if (!picture)
            return nullptr;
        picture->buf[0] = av_buffer_pool_get(pool_.get());
        if (picture->buf[0] == nullptr)
            return nullptr;
        picture->format = AV_PIX_FMT_NV12;
        picture->width = width;
        picture->height = height;
        if (av_image_fill_arrays(picture->data, picture->linesize, picture->buf[0]->data,
                                 AV_PIX_FMT_NV12, width, height, frameAlignment) < 0) {
            return nullptr;
        }

        // The session's even size drops the last column or row of an odd-sized display; cropping
        // it keeps the picture sharp where rescaling by one pixel would blur all of it.
        int sourceWidth = frame.width;
        int sourceHeight = frame.height;
        if (sourceWidth == width + 1)
            sourceWidth = width;
        if (sourceHeight == height + 1)
            sourceHeight = height;

        if (frame.format == PixelFormat::nv12 && sourceWidth == width && sourceHeight == height) {
            av_image_copy_plane(picture->data[0], picture->linesize[0], frame.planes[0],
                                frame.strides[0], width, height);
            av_image_copy_plane(picture->data[1], picture->linesize[1], frame.planes[1],
                                frame.strides[1], width, height / 2);
            return picture;
        }
        if (frame.format == PixelFormat::bgra && sourceWidth == width && sourceHeight == height) {
            // The capture's own full-size conversion (BT.709 video range from full-range RGB,
            // as swscale is set up below): swscale's generic path costs several times more.
            platform::convertBgrxToNv12(frame.planes[0], frame.strides[0], width, height,
                                        picture->data[0], picture->linesize[0], picture->data[1],
                                        picture->linesize[1]);
            return picture;
        }

        const AVPixelFormat sourceFormat = libavFormat(frame.format);
        scaler_.reset(sws_getCachedContext(scaler_.release(), sourceWidth, sourceHeight,
                                           sourceFormat, width, height, AV_PIX_FMT_NV12,
                                           SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler_) {
            scalerKey_ = {};
            return nullptr;
        }
        const std::array<int, 3> key{sourceWidth, sourceHeight, static_cast<int>(sourceFormat)};
        if (key != scalerKey_) {
            // The stream is tagged BT.709 limited range; swscale converts with BT.601 unless told.
            const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
            const int sourceFullRange = frame.format == PixelFormat::bgra ? 1 : 0;
            sws_setColorspaceDetails(scaler_.get(), bt709, sourceFullRange, bt709, 0, 0, 1 << 16,
                                     1 << 16);
            scalerKey_ = key;
        }
        // swscale reads four plane pointers whatever the format.
        const std::uint8_t* sourcePlanes[4] = {frame.planes[0], frame.planes[1], frame.planes[2],
                                               nullptr};
        const int sourceStrides[4] = {frame.strides[0], frame.strides[1], frame.strides[2], 0};
        if (sws_scale(scaler_.get(), sourcePlanes, sourceStrides, 0, sourceHeight, picture->data,
                      picture->linesize) <= 0) {
            return nullptr;
        }
        return picture;
    }

    const std::uint64_t generation_;
    const int pictureWidth_;
    const int pictureHeight_;
    const std::string renderNode_;
    const std::string threadLabel_;

    // Owned by the output thread once it runs.
    std::unique_ptr<Codec> codec_;
    CodecSettings codecSettings_;  // of the open codec, rate changes included
    bool codecProducedOutput_ = false;
    std::deque<std::pair<std::int64_t, double>> stamps_;  // codec time stamp -> caller's time
    ParameterSetCache parameterSets_;

    // The scaler is not thread-safe and encode may come from several threads.
    std::mutex convertMutex_;
    BufferPoolPtr pool_;
    ScalerPtr scaler_;
    std::array<int, 3> scalerKey_{};

    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<Job> jobs_;  // never more than maxInFlight: the slots bound it
    std::optional<std::int64_t> pendingBitrate_;
    bool closing_ = false;

    std::thread worker_;
};

}  // namespace

bool H264Encoder::Impl::start(int width, int height, int fps, std::int64_t bitrate, double interval,
                              OutputCallback callback) {
    std::lock_guard lifecycle(lifecycleMutex);
    stopLocked();

    CodecSettings settings;
    settings.width = std::max(2, width & ~1);
    settings.height = std::max(2, height & ~1);
    settings.fps = fps;
    settings.bitrate = bitrate;
    settings.keyframeInterval = interval;
    if (fps <= 0 || bitrate <= 0 || !std::isfinite(interval) || interval <= 0) {
        logCreationFailure(AVERROR(EINVAL));
        return false;
    }

    int status = 0;
    std::unique_ptr<Codec> codec;
    std::string renderNode;
    if (options.allowHardware && !hardwareUnavailable) {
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

    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex);
        generation = sessionGeneration;
    }
    auto fresh = std::make_shared<Session>(generation, settings, renderNode, std::move(codec),
                                           options.outputThreadLabel);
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
        if (!submitted && generation == sessionGeneration) {
            inFlightCount = std::max(0, inFlightCount - 1);
            // A keyframe someone asked for must not vanish with a frame that never got in.
            if (force)
                forceNextKeyframe = true;
        }
        if (activeEncodeCalls == 0)
            stateCondition.notify_all();
    }
    return submitted;
}

void H264Encoder::Impl::requestKeyframe() {
    const double now = options.clock();
    std::lock_guard lock(stateMutex);
    if (now - lastForcedRequestTime >= H264Encoder::keyframeRequestSpacing) {
        forceNextKeyframe = true;
        lastForcedRequestTime = now;
    }
}

void H264Encoder::Impl::updateBitrate(std::int64_t bitrate) {
    std::lock_guard lifecycle(lifecycleMutex);
    std::shared_ptr<Session> target;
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
    DiagLog::log("H.264 動態碼率調整為 " + std::to_string(bitrate / 1000) + "kbps");
}

void H264Encoder::Impl::deliver(std::uint64_t generation, std::vector<PacketPtr>& packets,
                                bool holdsSlot,
                                const std::deque<std::pair<std::int64_t, double>>& stamps,
                                double fallbackPts, ParameterSetCache& parameterSets) {
    // One slot per submitted frame, given back with its first packet, or without one when the
    // codec kept the frame or refused it, so that a codec that holds frames cannot wedge input.
    bool released = !holdsSlot;
    for (PacketPtr& packet : packets) {
        OutputCallback callback;
        {
            std::lock_guard lock(stateMutex);
            if (generation == sessionGeneration && !isStopping) {
                if (!released)
                    inFlightCount = std::max(0, inFlightCount - 1);
                released = true;
                callback = onEncoded;
            }
        }
        if (!callback)
            continue;
        auto unit = makeAccessUnit(ByteView(packet->data, static_cast<std::size_t>(packet->size)),
                                   parameterSets);
        if (!unit)
            continue;
        double pts = fallbackPts;
        for (const auto& [codecPts, seconds] : stamps) {
            if (codecPts == packet->pts)
                pts = seconds;
        }
        callback(std::move(unit->payload), unit->isKeyframe, std::move(unit->sps),
                 std::move(unit->pps), pts);
    }
    if (!released) {
        std::lock_guard lock(stateMutex);
        if (generation == sessionGeneration && !isStopping)
            inFlightCount = std::max(0, inFlightCount - 1);
    }
}

void H264Encoder::Impl::noteHardwareFailure(const std::string& renderNode, int status) {
    hardwareUnavailable = true;
    DiagLog::log("H.264 硬體編碼器 h264_vaapi 無法使用（" + renderNode + ": " +
                 std::to_string(status) + "），改用 libx264");
}

void H264Encoder::Impl::noteBackend(std::uint64_t generation, std::string_view name) {
    std::lock_guard lock(stateMutex);
    if (generation == sessionGeneration)
        backend = std::string(name);
}

H264Encoder::H264Encoder(H264EncoderOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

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

void H264Encoder::setKeyframeInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0)
        return;
    std::lock_guard lock(impl_->stateMutex);
    impl_->keyframeInterval = seconds;
}

std::int64_t H264Encoder::currentBitrate() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->currentBitrate;
}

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
