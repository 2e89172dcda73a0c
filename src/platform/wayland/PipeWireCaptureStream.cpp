#include "platform/wayland/PipeWireCaptureStream.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/BgrxFrameConverter.hpp"
#include "platform/wayland/PipeWirePictures.hpp"
#include "platform/x11/X11CaptureStream.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::platform {

namespace {

void initialisePipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Everything one start owns: PipeWire's loop, connection and stream, and the newest picture.
// Callbacks of the loop thread reach it through the listeners' data pointer; queued frame tasks
// and the tickets of frames in flight reach only `Delivery`, which may outlive it.
class PipeWireCaptureStream::Session {
  public:
    struct Delivery {
        std::mutex mutex;  // guards everything below
        bool open = true;  // until stop(): a queued task of a stopped session delivers nothing
        int inFlight = 0;
        pw_loop* loop = nullptr;
        spa_source* wake = nullptr;

        bool current() {
            std::lock_guard lock(mutex);
            return open;
        }
        void release() {
            std::lock_guard lock(mutex);
            --inFlight;
            if (open && wake != nullptr)
                pw_loop_signal_event(loop, wake);
        }
    };

    Session(PipeWireCaptureStream& owner, CaptureFilter filter, CaptureConfiguration configuration)
        : owner_(owner), filter_(std::move(filter)), configuration_(configuration) {}

    ~Session() { stop(); }

    std::optional<CaptureError> start(runtime::UniqueFd remote) {
        initialisePipeWire();
        loop_ = pw_thread_loop_new(threadName, nullptr);
        if (loop_ == nullptr)
            return CaptureError{"無法建立 PipeWire 執行緒"};
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr)
            return CaptureError{"無法建立 PipeWire 環境"};
        if (pw_thread_loop_start(loop_) < 0)
            return CaptureError{"無法啟動 PipeWire 執行緒"};
        pw_thread_loop_lock(loop_);
        std::optional<CaptureError> error = connect(std::move(remote));
        pw_thread_loop_unlock(loop_);
        if (error)
            return error;

        std::unique_lock lock(startMutex_);
        const bool decided =
            startDecided_.wait_for(lock, std::chrono::duration<double>(startTimeout),
                                   [this] { return streaming_ || startError_.has_value(); });
        if (startError_)
            return startError_;
        if (!decided)
            return CaptureError{"螢幕分享串流未在 " +
                                std::to_string(static_cast<int>(startTimeout)) +
                                " 秒內開始傳送畫面"};
        runtime::DiagLog::log("螢幕擷取開始（PipeWire 節點 " + std::to_string(filter_.displayID) +
                              "，" + videoFormatName(format_) + (dmabuf_ ? " DMA-BUF" : "") + " " +
                              std::to_string(width_) + "x" + std::to_string(height_) + " → " +
                              std::to_string(configuration_.width) + "x" +
                              std::to_string(configuration_.height) + " @" +
                              std::to_string(configuration_.fps) + "fps）");
        return std::nullopt;
    }

    void stop() {
        if (loop_ == nullptr)
            return;
        {
            std::lock_guard lock(delivery_->mutex);
            delivery_->open = false;
            delivery_->wake = nullptr;
        }
        if (pw_thread_loop_in_thread(loop_)) {
            // A handler that runs on the loop (an inline frame queue) cannot wait for it.
            std::thread([loop = loop_, context = context_, core = core_, stream = stream_,
                         sources = sources()] {
                destroy(loop, context, core, stream, sources);
            }).detach();
        } else {
            pw_thread_loop_lock(loop_);
            stopping_ = true;
            remember();
            pw_thread_loop_unlock(loop_);
            destroy(loop_, context_, core_, stream_, sources());
        }
        loop_ = nullptr;
        context_ = nullptr;
        core_ = nullptr;
        stream_ = nullptr;
    }

    void reconfigure(const CaptureConfiguration& configuration) {
        pw_thread_loop_lock(loop_);
        const bool newPicture = configuration.width != configuration_.width ||
                                configuration.height != configuration_.height;
        configuration_ = configuration;
        nextFrame_ = std::min(nextFrame_, lastFrame_ + 1.0 / configuration.fps);
        // The receiver gets the new size at once, even from a still screen.
        if (newPicture && !source_.empty())
            pending_ = true;
        deliverIfDue();
        pw_thread_loop_unlock(loop_);
    }

  private:
    std::vector<spa_source*> sources() const { return {retryTimer_, pauseTimer_, wakeEvent_}; }

    static void destroy(pw_thread_loop* loop, pw_context* context, pw_core* core, pw_stream* stream,
                        const std::vector<spa_source*>& sources) {
        pw_thread_loop_lock(loop);
        if (stream != nullptr)
            pw_stream_destroy(stream);
        if (core != nullptr)
            pw_core_disconnect(core);
        for (spa_source* source : sources)
            if (source != nullptr)
                pw_loop_destroy_source(pw_thread_loop_get_loop(loop), source);
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        if (context != nullptr)
            pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }

    // On the loop, under its lock.
    std::optional<CaptureError> connect(runtime::UniqueFd remote) {
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        retryTimer_ = pw_loop_add_timer(loop, &Session::onTimer, this);
        pauseTimer_ = pw_loop_add_timer(loop, &Session::onPauseTimer, this);
        wakeEvent_ = pw_loop_add_event(loop, &Session::onWake, this);
        {
            std::lock_guard lock(delivery_->mutex);
            delivery_->loop = loop;
            delivery_->wake = wakeEvent_;
        }
        core_ = pw_context_connect_fd(context_, remote.release(), nullptr, 0);
        if (core_ == nullptr)
            return CaptureError{std::string("無法連線到 PipeWire：") + std::strerror(errno)};
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = &Session::onCoreError;
            return events;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

        stream_ = pw_stream_new(core_, "kalvora-screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (stream_ == nullptr)
            return CaptureError{"無法建立 PipeWire 串流"};
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &Session::onStateChanged;
            events.param_changed = &Session::onParamChanged;
            events.process = &Session::onProcess;
            return events;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);
        return connectStream();
    }

    std::optional<CaptureError> connectStream() {
        std::uint8_t buffer[2048];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buffer, sizeof buffer);
        const spa_pod* params[2] = {buildVideoFormat(b, true, configuration_.fps),
                                    buildVideoFormat(b, false, configuration_.fps)};
        const int r = pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, filter_.displayID,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 2);
        if (r < 0)
            return CaptureError{"無法連接螢幕分享串流（PipeWire 節點 " +
                                std::to_string(filter_.displayID) + "）：" + std::strerror(-r)};
        return std::nullopt;
    }

  public:
    // A switch to another granted node: the same connection, another stream target.
    std::optional<CaptureError> retarget(std::uint32_t node) {
        pw_thread_loop_lock(loop_);
        stopping_ = true;
        pending_ = false;
        source_.clear();
        pw_stream_disconnect(stream_);
        stopping_ = false;
        filter_.displayID = node;
        {
            std::lock_guard lock(startMutex_);
            streaming_ = false;
        }
        std::optional<CaptureError> error = connectStream();
        pw_thread_loop_unlock(loop_);
        if (error)
            return error;
        std::unique_lock lock(startMutex_);
        if (!startDecided_.wait_for(lock, std::chrono::duration<double>(startTimeout),
                                    [this] { return streaming_ || startError_.has_value(); }))
            return CaptureError{"切換的螢幕分享串流未開始傳送畫面"};
        return startError_;
    }

  private:
    void fail(const std::string& description) {
        {
            // Before the stream ran, the start reports it to its caller, and only the first cause.
            std::lock_guard lock(startMutex_);
            if (!streaming_) {
                if (!startError_)
                    startError_ = CaptureError{description};
                startDecided_.notify_all();
                return;
            }
        }
        if (reportedFailure_ || stopping_)
            return;
        reportedFailure_ = true;
        runtime::DiagLog::log("螢幕擷取中止: " + description);
        auto delivery = delivery_;
        auto handler = owner_.failed_;
        owner_.queue_([delivery, handler, description] {
            if (delivery->current() && handler)
                handler(CaptureError{description});
        });
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Session*>(data);
        if (id != PW_ID_CORE)
            return;
        self->fail(std::string(res == -EPIPE ? "PipeWire 連線中斷" : "PipeWire 錯誤") +
                   (message != nullptr ? std::string("：") + message : std::string()));
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                               const char* error) {
        auto* self = static_cast<Session*>(data);
        pw_loop* loop = pw_thread_loop_get_loop(self->loop_);
        if (state == PW_STREAM_STATE_STREAMING) {
            pw_loop_update_timer(loop, self->pauseTimer_, nullptr, nullptr, false);
            {
                std::lock_guard lock(self->startMutex_);
                self->streaming_ = true;
                self->startDecided_.notify_all();
            }
            self->recall();
        } else if (state == PW_STREAM_STATE_PAUSED && self->running()) {
            // A renegotiation passes through here; a source that went away (the compositor
            // ended, the portal backend died) stays here.
            timespec grace{static_cast<time_t>(pauseGrace), 0};
            pw_loop_update_timer(loop, self->pauseTimer_, &grace, nullptr, false);
        } else if (state == PW_STREAM_STATE_ERROR) {
            self->fail(std::string("螢幕分享串流發生錯誤") +
                       (error != nullptr ? std::string("：") + error : std::string()));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && !self->stopping_) {
            self->fail("螢幕分享串流已結束（桌面結束了分享，或螢幕已鎖定）");
        }
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Session*>(data);
        if (param == nullptr || id != SPA_PARAM_Format)
            return;
        std::uint32_t mediaType = 0;
        std::uint32_t mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
            mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        const bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
        const int width = static_cast<int>(info.size.width);
        const int height = static_cast<int>(info.size.height);
        if (self->width_ != 0 && (width != self->width_ || height != self->height_))
            runtime::DiagLog::log("螢幕分享的畫面尺寸變更: " + std::to_string(self->width_) + "x" +
                                  std::to_string(self->height_) + " → " + std::to_string(width) +
                                  "x" + std::to_string(height));
        self->width_ = width;
        self->height_ = height;
        self->format_ = info.format;
        self->dmabuf_ = dmabuf;
        if (self->owner_.sizeChanged_)
            self->owner_.sizeChanged_(self->filter_.displayID, width, height);

        std::uint8_t buffer[512];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buffer, sizeof buffer);
        const spa_pod* params[2] = {};
        buildBufferParams(b, dmabuf, params);
        pw_stream_update_params(self->stream_, params, 2);
    }

    // The compositor sent pictures: copy the newest out and give every buffer back at once.
    // With as few as two buffers between us (xdg-desktop-portal-wlr), one kept here would leave
    // the compositor none to draw the next change into.
    static void onProcess(void* data) {
        auto* self = static_cast<Session*>(data);
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream_)) {
            if (!holdsPicture(*next)) {
                pw_stream_queue_buffer(self->stream_, next);
                continue;
            }
            if (newest != nullptr)
                pw_stream_queue_buffer(self->stream_, newest);
            newest = next;
        }
        if (newest == nullptr)
            return;
        auto copied = copyPicture(*newest->buffer, {self->width_, self->height_, self->format_},
                                  self->source_);
        if (!copied) {
            self->sourceWidth_ = self->width_;
            self->sourceHeight_ = self->height_;
        }
        pw_stream_queue_buffer(self->stream_, newest);
        if (copied) {
            if (!self->copyFailing_)
                runtime::DiagLog::log("螢幕擷取略過畫面: " + copied->description);
            self->copyFailing_ = true;
            return;
        }
        self->copyFailing_ = false;
        self->pending_ = true;
        self->deliverIfDue();
    }

    static bool holdsPicture(const pw_buffer& buffer) {
        const spa_buffer* b = buffer.buffer;
        if (b == nullptr || b->n_datas < 1 || b->datas[0].chunk == nullptr)
            return false;
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
        if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0)
            return false;
        return b->datas[0].chunk->size > 0 &&
               (b->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
    }

    // On the loop: the picture this stream last had goes to the node's memory.
    void remember() {
        const auto& memory = owner_.memory_;
        if (!memory || source_.empty())
            return;
        std::lock_guard lock(memory->mutex);
        memory->node = filter_.displayID;
        memory->width = sourceWidth_;
        memory->height = sourceHeight_;
        memory->bgrx = std::move(source_);
        source_.clear();
    }

    // On the loop, once streaming: a stream that has no picture yet starts from the remembered
    // one of its node, when the screen still has that size.
    void recall() {
        const auto& memory = owner_.memory_;
        if (!memory || !source_.empty())
            return;
        {
            std::lock_guard lock(memory->mutex);
            if (memory->bgrx.empty() || memory->node != filter_.displayID ||
                memory->width != width_ || memory->height != height_)
                return;
            source_ = memory->bgrx;
            sourceWidth_ = memory->width;
            sourceHeight_ = memory->height;
        }
        pending_ = true;
        deliverIfDue();
    }

    static void onTimer(void* data, std::uint64_t) { static_cast<Session*>(data)->deliverIfDue(); }
    static void onPauseTimer(void* data, std::uint64_t) {
        static_cast<Session*>(data)->fail("螢幕分享串流已中斷（桌面停止傳送畫面）");
    }
    bool running() {
        std::lock_guard lock(startMutex_);
        return streaming_;
    }
    static void onWake(void* data, std::uint64_t) { static_cast<Session*>(data)->deliverIfDue(); }

    // On the loop: hands the held picture on once the rate and the queue allow.
    void deliverIfDue() {
        if (!pending_ || source_.empty() || stopping_)
            return;
        {
            std::lock_guard lock(delivery_->mutex);
            if (delivery_->inFlight >= configuration_.queueDepth)
                return;  // the ticket of a finished frame wakes us
        }
        const double now = runtime::Clocks::mediaSeconds();
        if (now < nextFrame_) {
            timespec wait{};
            const double seconds = nextFrame_ - now;
            wait.tv_sec = static_cast<time_t>(seconds);
            wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
            if (wait.tv_sec == 0 && wait.tv_nsec == 0)
                wait.tv_nsec = 1;
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retryTimer_, &wait, nullptr,
                                 false);
            return;
        }
        pending_ = false;
        lastFrame_ = now;
        nextFrame_ = now + 1.0 / configuration_.fps;
        auto converted =
            converter_.convert(source_.data(), sourceWidth_ * 4, sourceWidth_, sourceHeight_,
                               configuration_.width, configuration_.height);
        if (auto* error = std::get_if<CaptureError>(&converted)) {
            if (!copyFailing_)
                runtime::DiagLog::log("螢幕擷取略過畫面: " + error->description);
            copyFailing_ = true;
            return;
        }
        auto delivery = delivery_;
        {
            std::lock_guard lock(delivery->mutex);
            ++delivery->inFlight;
        }
        std::shared_ptr<void> ticket(nullptr, [delivery](void*) { delivery->release(); });
        owner_.queue_([delivery, handler = owner_.frames_,
                       frame = std::get<SharedPixelBuffer>(std::move(converted)), now,
                       ticket = std::move(ticket)] {
            if (delivery->current())
                handler(frame, now);
        });
    }

    PipeWireCaptureStream& owner_;
    const std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    spa_source* retryTimer_ = nullptr;
    spa_source* pauseTimer_ = nullptr;
    spa_source* wakeEvent_ = nullptr;

    std::mutex startMutex_;  // guards streaming_ and startError_
    std::condition_variable startDecided_;
    bool streaming_ = false;
    std::optional<CaptureError> startError_;

    // On the loop thread (or under its lock).
    CaptureFilter filter_;
    CaptureConfiguration configuration_;
    int width_ = 0;
    int height_ = 0;
    std::uint32_t format_ = SPA_VIDEO_FORMAT_BGRx;
    bool dmabuf_ = false;
    std::vector<std::uint8_t> source_;  // the newest picture, B,G,R,X
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    bool pending_ = false;  // source_ has not been delivered yet
    bool stopping_ = false;
    bool reportedFailure_ = false;
    bool copyFailing_ = false;
    double lastFrame_ = 0;
    double nextFrame_ = 0;
    BgrxFrameConverter converter_;
};

PipeWireCaptureStream::PipeWireCaptureStream(RemoteOpener openRemote, CaptureFilter filter,
                                             CaptureConfiguration configuration,
                                             runtime::Executor queue, CaptureFrameHandler frames,
                                             CaptureFailureHandler failed, SizeObserver sizeChanged,
                                             std::shared_ptr<PictureMemory> memory)
    : openRemote_(std::move(openRemote)),
      sizeChanged_(std::move(sizeChanged)),
      memory_(std::move(memory)),
      queue_(std::move(queue)),
      frames_(std::move(frames)),
      failed_(std::move(failed)),
      filter_(std::move(filter)),
      configuration_(configuration) {}

PipeWireCaptureStream::~PipeWireCaptureStream() {
    stopCapture();
}

std::optional<CaptureError> PipeWireCaptureStream::startCapture() {
    std::lock_guard control(controlMutex_);
    if (session_)
        return std::nullopt;
    if (auto error = X11CaptureStream::validate(configuration_))
        return error;
    auto remote = openRemote_();
    if (auto* error = std::get_if<CaptureError>(&remote))
        return *error;
    auto session = std::make_shared<Session>(*this, filter_, configuration_);
    if (auto error = session->start(std::move(std::get<runtime::UniqueFd>(remote))))
        return error;
    session_ = std::move(session);
    return std::nullopt;
}

void PipeWireCaptureStream::stopCapture() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard control(controlMutex_);
        session = std::move(session_);
    }
    if (session) {
        session->stop();
        runtime::DiagLog::log("螢幕擷取停止");
    }
}

std::optional<CaptureError> PipeWireCaptureStream::updateConfiguration(
    const CaptureConfiguration& configuration) {
    if (auto error = X11CaptureStream::validate(configuration))
        return error;
    std::lock_guard control(controlMutex_);
    configuration_ = configuration;
    if (session_)
        session_->reconfigure(configuration);
    return std::nullopt;
}

std::optional<CaptureError> PipeWireCaptureStream::updateFilter(const CaptureFilter& filter) {
    std::lock_guard control(controlMutex_);
    const bool otherNode = filter.displayID != filter_.displayID;
    filter_ = filter;
    if (!session_ || !otherNode)
        return std::nullopt;
    return session_->retarget(filter.displayID);
}

}  // namespace kalvora::platform
