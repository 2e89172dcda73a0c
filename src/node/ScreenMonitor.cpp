#include "node/ScreenMonitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "capture/H264Encoder.hpp"
#include "capture/PixelConversion.hpp"
#include "capture/QualityPresets.hpp"
#include "platform/x11/X11ScreenCapture.hpp"
#include "protocol/H264Frame.hpp"

namespace kalvora::node {

using protocol::StudentScreenPacket;
using protocol::WatchMode;
using Screen = protocol::StudentState::Screen;

namespace {

int even(double value) {
    return std::max(2, static_cast<int>(std::lround(value / 2.0)) * 2);
}

}  // namespace

std::shared_ptr<ScreenMonitor> ScreenMonitor::create(Options options) {
    return std::shared_ptr<ScreenMonitor>(new ScreenMonitor(std::move(options)));
}

ScreenMonitor::ScreenMonitor(Options options)
    : options_(std::move(options)),
      captureQueue_("kalvora.screen.watch.capture"),
      lifecycle_("kalvora.screen.watch") {}

ScreenMonitor::~ScreenMonitor() {
    stop();
}

std::pair<int, int> ScreenMonitor::pictureSize(WatchMode mode, int displayWidth,
                                               int displayHeight) {
    displayWidth = std::max(displayWidth, 2);
    displayHeight = std::max(displayHeight, 2);
    if (mode == WatchMode::view) {
        const double scale = std::min({1.0, double(viewMaxWidth) / displayWidth,
                                       double(viewMaxHeight) / displayHeight});
        return {even(displayWidth * scale), even(displayHeight * scale)};
    }
    const int side = StudentScreenPacket::maxThumbnailSide;
    const double scale = std::min({double(thumbnailWidth) / displayWidth,
                                   double(side) / displayHeight, 1.0});
    return {even(displayWidth * scale), even(displayHeight * scale)};
}

void ScreenMonitor::setOutputs(Frames frames, Changed changed) {
    std::lock_guard lock(mutex_);
    frames_ = std::move(frames);
    changed_ = std::move(changed);
}

Screen ScreenMonitor::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ScreenMonitor::watch(const protocol::ScreenWatchRequest& request) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        if (request.mode == mode_) {
            if (request.keyframe && mode_ != WatchMode::off) {
                generation = generation_;
                captureQueue_.post([weak = weak_from_this(), generation] {
                    if (auto self = weak.lock())
                        self->sendKeyframe(generation);
                });
            }
            return;
        }
        mode_ = request.mode;
        generation = ++generation_;
        lastFrame_.reset();
    }
    lifecycle_.post([weak = weak_from_this(), generation, mode = request.mode] {
        if (auto self = weak.lock())
            self->restart(generation, mode);
    });
}

void ScreenMonitor::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
        ++generation_;
        mode_ = WatchMode::off;
    }
    // Once the thread is stopped nothing else touches the stream and the service.
    lifecycle_.stop();
    stopCapture();
    captureQueue_.sync([] {});
}

void ScreenMonitor::stopCapture() {
    if (stream_) {
        stream_->stopCapture();
        stream_.reset();
    }
    std::shared_ptr<capture::VideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        encoder = std::move(encoder_);
        lastFrame_.reset();
    }
    if (encoder)
        encoder->stop();
}

void ScreenMonitor::setState(Screen state) {
    Changed changed;
    {
        std::lock_guard lock(mutex_);
        if (state_ == state)
            return;
        state_ = state;
        changed = changed_;
    }
    if (changed && options_.mainThread)
        options_.mainThread(changed);
}

void ScreenMonitor::restart(std::uint64_t generation, WatchMode mode) {
    const auto current = [&] {
        std::lock_guard lock(mutex_);
        return generation == generation_;
    };
    stopCapture();
    if (!current())
        return;
    if (mode == WatchMode::off) {
        setState(Screen::idle);
        return;
    }
    const auto log = [&](const std::string& line) {
        if (options_.log)
            options_.log(line);
    };
    if (options_.unsupportedSession && options_.unsupportedSession()) {
        setState(Screen::wayland);
        return;
    }
    if (!service_) {
        if (options_.captureService) {
            service_ = options_.captureService();
        } else {
            const char* display = std::getenv("DISPLAY");
            service_ = std::make_shared<platform::X11ScreenCapture>(display ? display : "");
        }
    }
    auto content = service_ ? service_->shareableContent()
                            : std::variant<platform::ShareableContent, platform::CaptureError>(
                                  platform::CaptureError{"no capture service"});
    if (const auto* error = std::get_if<platform::CaptureError>(&content)) {
        log("screen watch: no screen to capture: " + error->description);
        setState(Screen::noDesktop);
        return;
    }
    const auto& displays = std::get<platform::ShareableContent>(content).displays;
    if (displays.empty()) {
        log("screen watch: no display to capture");
        setState(Screen::noDesktop);
        return;
    }
    const auto primary = std::find_if(displays.begin(), displays.end(),
                                      [](const auto& d) { return d.isPrimary; });
    const platform::CaptureDisplay& display = primary != displays.end() ? *primary : displays[0];
    const auto [width, height] = pictureSize(mode, display.width, display.height);
    const int fps = mode == WatchMode::view ? viewFPS : thumbnailFPS;
    const std::int64_t bitrate =
        mode == WatchMode::view
            ? capture::computeTargetBitrate(width, height, fps,
                                            capture::BroadcastQuality::automatic, 1, false)
            : thumbnailBitrate;
    std::shared_ptr<capture::VideoEncoder> encoder;
    if (options_.makeEncoder) {
        encoder = options_.makeEncoder();
    } else {
        capture::H264EncoderOptions encoderOptions;
        encoderOptions.allowHardware = false;
        encoderOptions.outputThreadLabel = "kalvora.screen.watch.encoder";
        // Thumbnails cost what changed: a few typed characters a few hundred bytes.
        if (mode == WatchMode::thumbnail)
            encoderOptions.constantQuality = thumbnailQuality;
        encoder = std::make_unique<capture::H264Encoder>(std::move(encoderOptions));
    }
    const bool started = encoder->start(
        width, height, fps, bitrate,
        mode == WatchMode::view ? viewKeyframeInterval : thumbnailKeyframeInterval,
        [weak = weak_from_this(), generation](runtime::Bytes payload, bool isKeyframe,
                                              std::optional<runtime::Bytes> sps,
                                              std::optional<runtime::Bytes> pps, double pts) {
            if (auto self = weak.lock())
                self->encoded(generation, std::move(payload), isKeyframe, std::move(sps),
                              std::move(pps), pts);
        });
    if (!started) {
        log("screen watch: the encoder did not start");
        setState(Screen::failed);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) {
            encoder->stop();
            return;
        }
        encoder_ = encoder;
        width_ = width;
        height_ = height;
        display_ = display;
    }
    platform::CaptureConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.fps = fps;
    configuration.queueDepth = 2;
    std::weak_ptr<ScreenMonitor> weak = weak_from_this();
    stream_ = service_->makeStream(
        platform::CaptureFilter{display.id, {}}, configuration,
        runtime::executorOf(captureQueue_),
        [weak, generation](platform::SharedPixelBuffer frame, double pts) {
            if (auto self = weak.lock())
                self->frameArrived(generation, frame, pts);
        },
        [weak, generation](platform::CaptureError error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (self->options_.log)
                self->options_.log("screen watch: capture ended: " + error.description);
            {
                std::lock_guard lock(self->mutex_);
                if (generation != self->generation_)
                    return;
            }
            self->setState(Screen::failed);
        });
    if (const auto error = stream_ ? stream_->startCapture()
                                   : std::optional<platform::CaptureError>(
                                         platform::CaptureError{"no stream"})) {
        log("screen watch: capture did not start: " + error->description);
        stopCapture();
        setState(Screen::failed);
        return;
    }
    log(std::string("screen watch: ") + std::string(protocol::word(mode)) + " " +
        std::to_string(width) + "x" + std::to_string(height));
    setState(mode == WatchMode::view ? Screen::view : Screen::thumbnail);
}

void ScreenMonitor::inject(const std::vector<protocol::InputEvent>& events) {
    platform::CaptureDisplay display;
    {
        std::lock_guard lock(mutex_);
        // Only the screen the teacher has in full view takes its input.
        if (stopped_ || mode_ != WatchMode::view || state_ != Screen::view)
            return;
        display = display_;
    }
    captureQueue_.post([weak = weak_from_this(), events, display] {
        auto self = weak.lock();
        if (!self)
            return;
        if (!self->injectorTried_) {
            self->injectorTried_ = true;
            std::string name = self->options_.inputDisplay;
            if (name.empty())
                if (const char* env = std::getenv("DISPLAY"))
                    name = env;
            self->injector_ = platform::X11InputInjector::open(name);
            if (!self->injector_ && self->options_.log)
                self->options_.log("remote input: the display has no XTEST; the teacher's input is dropped");
        }
        if (!self->injector_)
            return;
        for (const auto& e : events) {
            switch (e.kind) {
                case protocol::InputEvent::Kind::move: {
                    const double fx = double(e.a) / protocol::RemoteInput::maxCoordinate;
                    const double fy = double(e.b) / protocol::RemoteInput::maxCoordinate;
                    self->injector_->move(
                        display.x + static_cast<int>(std::lround(fx * (display.width - 1))),
                        display.y + static_cast<int>(std::lround(fy * (display.height - 1))));
                    break;
                }
                case protocol::InputEvent::Kind::button:
                    self->injector_->button(static_cast<std::uint8_t>(e.a), e.b != 0);
                    break;
                case protocol::InputEvent::Kind::key:
                    self->injector_->key(e.a, e.b != 0);
                    break;
            }
        }
        self->injector_->flush();
    });
}

void ScreenMonitor::frameArrived(std::uint64_t generation, const platform::SharedPixelBuffer& frame,
                                 double pts) {
    std::shared_ptr<capture::VideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !encoder_ || !frame)
            return;
        encoder = encoder_;
        lastFrame_ = frame;
    }
    encoder->encode(capture::rawFrameOf(*frame), pts);
}

void ScreenMonitor::sendKeyframe(std::uint64_t generation) {
    std::shared_ptr<capture::VideoEncoder> encoder;
    platform::SharedPixelBuffer frame;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !encoder_)
            return;
        encoder = encoder_;
        frame = lastFrame_;
    }
    encoder->requestKeyframe();
    // A still screen delivers nothing more: the last picture is encoded again as the keyframe.
    if (frame)
        encoder->encode(capture::rawFrameOf(*frame), std::nullopt);
}

void ScreenMonitor::encoded(std::uint64_t generation, runtime::Bytes payload, bool isKeyframe,
                            std::optional<runtime::Bytes> sps, std::optional<runtime::Bytes> pps,
                            double pts) {
    Frames frames;
    WatchMode kind;
    int width = 0;
    int height = 0;
    std::uint32_t seq = 0;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !frames_)
            return;
        frames = frames_;
        kind = mode_;
        width = width_;
        height = height_;
        seq = seq_++;
    }
    const auto kvhv = protocol::packEncodedFrame(payload, isKeyframe, sps, pps);
    if (!kvhv)
        return;
    auto message = StudentScreenPacket::pack(kind, seq, static_cast<std::uint64_t>(pts * 1e6),
                                             width, height, *kvhv);
    if (!message) {
        // Too large for its kind (a huge keyframe): the next one is asked for by the console.
        if (options_.log)
            options_.log("screen watch: a picture over the size cap was not sent");
        return;
    }
    frames(std::make_shared<const runtime::Bytes>(std::move(*message)));
}

}  // namespace kalvora::node
