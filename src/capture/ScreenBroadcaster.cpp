/*
 * Runs a screen broadcast: it picks a display, sizes the capture for the audience, starts an H.264
 * encoder and feeds it frames from a platform capture stream. It also retunes or moves a running
 * capture when the audience or the display changes. Two counters guarded by lifecycleLock_ order
 * this work. sessionGeneration_ changes on every start, stop and destruction, and
 * configGeneration_ changes on every reconfiguration. Slow work is posted to the task queue with
 * the counter values it was started under, and it gives up once they no longer match. Callbacks
 * reach the main thread through the shared sinks_ object, so they do not need the broadcaster
 * itself.
 */
#include "capture/ScreenBroadcaster.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <sstream>

#include "capture/H264Encoder.hpp"
#include "capture/ScreenBroadcasterSinks.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/SerialQueue.hpp"

namespace kalvora::capture {

namespace {

// Reported through the start-error path when the enumeration lists no display at all.
constexpr const char* noDisplayMessage = "未找到可廣播的顯示器。";

// Multicast gets half the unicast keyframe interval; the value goes to the encoder's start and
// setKeyframeInterval calls.
double keyframeIntervalFor(bool isMulticast) {
    return isMulticast ? 1.0 : 2.0;
}

// Falls back to a new serial queue with the given label, so each broadcaster without a supplied
// executor gets its own queue for that role.
runtime::Executor orQueue(runtime::Executor executor, const char* label) {
    if (executor)
        return executor;
    return runtime::executorOf(runtime::SerialQueue(label));
}

// Fills every option the caller left empty, so the rest of the class can call the queues, the
// clock and makeEncoder without null checks.
ScreenBroadcasterOptions completed(ScreenBroadcasterOptions options) {
    options.captureQueue = orQueue(std::move(options.captureQueue), "kalvora.screen.capture");
    options.secondaryQueue = orQueue(std::move(options.secondaryQueue), "kalvora.screen.secondary");
    options.previewQueue = orQueue(std::move(options.previewQueue), "kalvora.screen.preview");
    options.taskQueue = orQueue(std::move(options.taskQueue), "kalvora.screen.lifecycle");
    if (!options.clock)
        options.clock = [] { return runtime::Clocks::mediaSeconds(); };
    // The factory is called twice by the constructor, once per encoder; the flag only chooses the
    // encoder's output thread label.
    if (!options.makeEncoder) {
        options.makeEncoder = [](bool secondary) -> std::unique_ptr<VideoEncoder> {
            H264EncoderOptions encoderOptions;
            encoderOptions.outputThreadLabel = secondary ? "kalvora.screen.secondary.out" : "kalvora.screen.encoder";
            return std::make_unique<H264Encoder>(encoderOptions);
        };
    }
    // A processID of 0 means "this process", so our own windows are matched by pid in
    // makeCaptureFilter.
    if (options.processID == 0)
        options.processID = static_cast<std::int32_t>(::getpid());
    return options;
}

// An empty prefix never matches, so an unset student or teacher identifier does not exclude every
// application.
bool beginsWith(const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The constructor is private to this factory because the class relies on weak_from_this, which
// needs a shared_ptr owner from the start.
std::shared_ptr<ScreenBroadcaster> ScreenBroadcaster::create(ScreenBroadcasterOptions options) {
    return std::shared_ptr<ScreenBroadcaster>(new ScreenBroadcaster(completed(std::move(options))));
}

// Both encoders exist for the whole lifetime of the object; start and stop only run or halt them.
ScreenBroadcaster::ScreenBroadcaster(ScreenBroadcasterOptions options)
    : options_(std::move(options)),
      sinks_(std::make_shared<Sinks>()),
      encoder_(options_.makeEncoder(false)),
      secondaryEncoder_(options_.makeEncoder(true)) {}

// Bumping both counters makes any queued or in-flight task fail its isCurrent check and return.
// The stream and timer are taken out under the lock but stopped after it is released, so callbacks
// that take lifecycleLock_ are not blocked while stopCapture waits. Unlike stop, the stream is
// stopped synchronously here.
ScreenBroadcaster::~ScreenBroadcaster() {
    std::shared_ptr<platform::CaptureStream> stream;
    runtime::TimerHandle timer;
    {
        std::lock_guard lock(lifecycleLock_);
        ++sessionGeneration_;
        ++configGeneration_;
        stream = std::move(stream_);
        timer = keepaliveTimer_;
        keepaliveTimer_ = {};
    }
    timer.cancel();
    if (stream)
        stream->stopCapture();
    encoder_->stop();
    secondaryEncoder_->stop();
}

// The four setters only swap the callback under the sinks mutex; a callback already posted to the
// main thread fetches the current one when it runs.
void ScreenBroadcaster::setOnFrame(PacketCallback callback) {
    std::lock_guard lock(sinks_->mutex);
    sinks_->onFrame = std::move(callback);
}

void ScreenBroadcaster::setOnSimulcastFrame(TierPacketCallback callback) {
    std::lock_guard lock(sinks_->mutex);
    sinks_->onSimulcastFrame = std::move(callback);
}

void ScreenBroadcaster::setOnStartError(TextCallback callback) {
    std::lock_guard lock(sinks_->mutex);
    sinks_->onStartError = std::move(callback);
}

void ScreenBroadcaster::setOnPreviewImage(PreviewCallback callback) {
    std::lock_guard lock(sinks_->mutex);
    sinks_->onPreviewImage = std::move(callback);
}

// True only when no start, stop or destruction happened after the caller read the counter.
bool ScreenBroadcaster::isCurrent(std::uint64_t session) const {
    std::lock_guard lock(lifecycleLock_);
    return sessionGeneration_ == session;
}

// Also fails after any reconfiguration, which makes peer-load, display-switch and configuration
// tasks give way to newer ones.
bool ScreenBroadcaster::isCurrent(std::uint64_t session, std::uint64_t config) const {
    std::lock_guard lock(lifecycleLock_);
    return sessionGeneration_ == session && configGeneration_ == config;
}

void ScreenBroadcaster::stopStreamLater(std::shared_ptr<platform::CaptureStream> stream) {
    if (!stream)
        return;
    // Stopping waits for the grab thread; the caller (often the main thread) does not.
    options_.taskQueue([stream = std::move(stream)] { stream->stopCapture(); });
}

// The encoder's output goes to the sinks' primary output, so the encoder can restart without
// touching the registered frame callback.
bool ScreenBroadcaster::startPrimaryEncoder(int width, int height, int fps, std::int64_t bitrate, bool isMulticast) {
    return encoder_->start(width, height, fps, bitrate, keyframeIntervalFor(isMulticast), sinks_->primaryOutput());
}

// Only the bookkeeping happens on the caller's thread: the counters advance, the old stream and
// timer are detached and the encoder stops. Permission checks, enumeration and stream creation
// happen in runStart on the task queue. A peerCount of 0 or below is stored as 1. Calling start
// while a previous start is still queued makes the earlier runStart return at its first isCurrent
// check.
void ScreenBroadcaster::start(int peerCount, bool isMulticast, std::function<void()> completion,
                              TextCallback onError) {
    std::uint64_t generation = 0;
    std::shared_ptr<platform::CaptureStream> oldStream;
    runtime::TimerHandle oldTimer;
    {
        std::lock_guard lock(lifecycleLock_);
        generation = ++sessionGeneration_;
        ++configGeneration_;
        oldStream = std::move(stream_);
        hasAudioOutput_ = false;
        activePeerCount_ = std::max(peerCount, 1);
        activeIsMulticast_ = isMulticast;
        oldTimer = keepaliveTimer_;
        keepaliveTimer_ = {};
    }
    oldTimer.cancel();
    stopStreamLater(std::move(oldStream));
    encoder_->stop();
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    // A weak reference, so a broadcaster destroyed before the task runs is skipped instead of kept
    // alive.
    options_.taskQueue([weak, generation, completion = std::move(completion), onError = std::move(onError)] {
        if (auto self = weak.lock())
            self->runStart(generation, completion, onError);
    });
}

// Both the per-call onError and the registered start-error sink receive the message, on the main
// thread. The lambda captures the shared sinks, so it stays valid after the broadcaster is gone.
void ScreenBroadcaster::reportStartError(const std::string& message, const TextCallback& onError) {
    options_.mainThread([sinks = sinks_, message, onError] {
        if (onError)
            onError(message);
        if (auto callback = sinks->startErrorCallback())
            callback(message);
    });
}

// The error is logged even when stale; teardown and reporting happen only for the current session,
// so a late error from a replaced stream leaves the new one alone. The stream's own error callback
// passes an empty onError, so only the registered sink hears of those failures.
void ScreenBroadcaster::failCapture(std::uint64_t generation, const platform::CaptureError& error,
                                    const TextCallback& onError) {
    runtime::DiagLog::log("屏幕捕獲失敗: " + error.description);
    std::shared_ptr<platform::CaptureStream> stream;
    runtime::TimerHandle timer;
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != generation)
            return;
        stream = std::move(stream_);
        timer = keepaliveTimer_;
        keepaliveTimer_ = {};
    }
    timer.cancel();
    stopStreamLater(std::move(stream));
    encoder_->stop();
    reportStartError("屏幕捕獲失敗：" + error.description + "\n請確認已授權「屏幕錄製」後重試。", onError);
}

// Each lock block re-checks the session because the service calls between them run unlocked and
// may take time. A stop or a new start during that time ends this run without side effects. After
// the last check the new stream is either installed or stopped.
void ScreenBroadcaster::runStart(std::uint64_t generation, const std::function<void()>& completion,
                                 const TextCallback& onError) {
    if (!isCurrent(generation))
        return;
    auto& service = *options_.captureService;
    // A refused permission ends the start with the fixed permissionMessage.
    if (!service.preflightPermission()) {
        // The message already tells the teacher what to do; the backend's own reason goes to
        // the diagnostic log for the IT staff.
        const std::string problem = service.permissionProblem();
        if (!problem.empty())
            runtime::DiagLog::log("螢幕擷取未獲授權：" + problem);
        reportStartError(permissionMessage(), onError);
        return;
    }

    auto contentOrError = service.shareableContent();
    if (!isCurrent(generation))
        return;
    if (auto* error = std::get_if<platform::CaptureError>(&contentOrError)) {
        failCapture(generation, *error, onError);
        return;
    }
    const auto& content = std::get<platform::ShareableContent>(contentOrError);

    platform::CaptureDisplay display;
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != generation)
            return;
        // The selected display is used if it is still listed; otherwise the first display is used
        // and becomes the selection. Example: selection 7 with displays [3, 5] captures display 3
        // and stores 3. An empty list leaves match at end and reports noDisplayMessage.
        availableDisplays_ = content.displays;
        auto match = content.displays.end();
        if (selectedDisplayID_)
            match = std::find_if(content.displays.begin(), content.displays.end(),
                                 [id = *selectedDisplayID_](const auto& d) { return d.id == id; });
        if (match == content.displays.end() && !content.displays.empty()) {
            match = content.displays.begin();
            selectedDisplayID_ = match->id;
        }
        if (match == content.displays.end()) {
            reportStartError(noDisplayMessage, onError);
            return;
        }
        display = *match;
    }

    const platform::CaptureFilter filter = makeCaptureFilter(display, &content, options_);
    const NativePixelSize native = nativePixelDimensions(display, service);

    CaptureDimensions dims;
    std::uint64_t config = 0;
    int peerCount = 1;
    bool isMulticast = false;
    BroadcastQuality quality = BroadcastQuality::high;
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != generation)
            return;
        activeFilter_ = filter;
        activeNativeWidth_ = native.width;
        activeNativeHeight_ = native.height;
        quality = quality_;
        peerCount = activePeerCount_;
        isMulticast = activeIsMulticast_;
        // The size is computed under the same lock that stores it, so the active* fields always
        // describe the dimensions the encoder is about to get. config records the reconfiguration
        // count at that moment for the check after the stream starts.
        dims = computeCaptureDimensions(native.width, native.height, quality, peerCount, isMulticast);
        activeWidth_ = dims.width;
        activeHeight_ = dims.height;
        activeFPS_ = dims.fps;
        config = configGeneration_;
    }

    platform::CaptureConfiguration configuration;
    configuration.width = dims.width;
    configuration.height = dims.height;
    configuration.fps = dims.fps;
    const std::int64_t bitrate = computeTargetBitrate(dims.width, dims.height, dims.fps, quality, peerCount, isMulticast);

    // The encoder is started before the stream exists, so the first captured frame already has a
    // running encoder.
    if (!startPrimaryEncoder(dims.width, dims.height, dims.fps, bitrate, isMulticast)) {
        // Capturing into an encoder that cannot run would show the teacher a broadcast that
        // sends nothing.
        std::lock_guard lock(lifecycleLock_);
        // Reported only if still current; a superseded start fails silently.
        if (sessionGeneration_ == generation)
            reportStartError("無法啟動 H.264 編碼器，廣播未開始。詳情請見診斷日誌。", onError);
        return;
    }
    {
        std::ostringstream line;
        line << "廣播啟動 H.264 硬編: " << dims.width << "x" << dims.height << " @" << dims.fps << "fps, "
             << bitrate / 1000 << "kbps (peers=" << peerCount << ", multicast=" << (isMulticast ? "true" : "false")
             << ")";
        runtime::DiagLog::log(line.str());
    }

    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    std::shared_ptr<platform::CaptureStream> stream = service.makeStream(
        filter, configuration, options_.captureQueue,
        [weak, generation](platform::SharedPixelBuffer frame, double pts) {
            if (auto self = weak.lock())
                self->handleFrame(generation, frame, pts);
        },
        [weak, generation](platform::CaptureError error) {
            if (auto self = weak.lock())
                self->failCapture(generation, error, {});
        });
    // A null stream from the service is treated like a capture error.
    if (!stream) {
        failCapture(generation, platform::CaptureError{"無法建立屏幕捕獲串流"}, onError);
        return;
    }
    // startCapture returns an error value; an empty result means the capture is running.
    if (auto error = stream->startCapture()) {
        failCapture(generation, *error, onError);
        return;
    }

    bool reconfigure = false;
    bool superseded = false;
    {
        std::lock_guard lock(lifecycleLock_);
        // A stop or new start during stream creation means this stream was never published in
        // stream_, so it is stopped directly on this task-queue thread.
        if (sessionGeneration_ != generation) {
            superseded = true;
        } else {
            stream_ = stream;
            hasAudioOutput_ = false;
            // A changed config count means updatePeerLoad or switchDisplay ran during the start
            // and its work was dropped. The latest peer values are reapplied so the capture
            // matches the current audience.
            reconfigure = configGeneration_ != config;
            peerCount = activePeerCount_;
            isMulticast = activeIsMulticast_;
        }
    }
    if (superseded) {
        stream->stopCapture();
        encoder_->stop();
        return;
    }
    if (reconfigure)
        updatePeerLoad(peerCount, isMulticast);
    startKeepaliveTimer(generation);
    // completion runs on the main thread and only if the session is still current when it gets
    // there.
    options_.mainThread([weak, generation, completion] {
        auto self = weak.lock();
        if (self && self->isCurrent(generation) && completion)
            completion();
    });
}

// The counters advance and the stream is stopped later on the task queue. Frame-path state is
// cleared on the capture queue so it is ordered after any frame already queued there. The preview
// sink receives nullptr, which clears whatever preview the user interface shows.
void ScreenBroadcaster::stop() {
    std::shared_ptr<platform::CaptureStream> stream;
    runtime::TimerHandle timer;
    {
        std::lock_guard lock(lifecycleLock_);
        ++sessionGeneration_;
        ++configGeneration_;
        stream = std::move(stream_);
        timer = keepaliveTimer_;
        keepaliveTimer_ = {};
        hasAudioOutput_ = false;
    }
    {
        std::lock_guard lock(previewLock_);
        previewInFlight_ = false;
    }
    timer.cancel();
    stopStreamLater(std::move(stream));
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.captureQueue([weak] {
        if (auto self = weak.lock()) {
            self->latestPixelBuffer_.reset();
            self->didSendStaticRefinement_ = false;
            self->pendingKeyframeOnIdle_ = false;
        }
    });
    options_.mainThread([sinks = sinks_] {
        if (auto callback = sinks->previewCallback())
            callback(nullptr);
    });
    encoder_->stop();
    stopSecondaryStream();
}

// A peerCount of 0 or below becomes 1. The keyframe interval changes at once. When the dimensions
// are unchanged or nothing is capturing, only the bitrate changes and the encoder keeps running.
// Otherwise the new size is recorded and the stream and encoder are reconfigured on the task
// queue. Example: going from 1 to 30 unicast peers may shrink dims; from 30 to 31 may change only
// the bitrate.
void ScreenBroadcaster::updatePeerLoad(int peerCount, bool isMulticast) {
    int nativeWidth = 0, nativeHeight = 0;
    CaptureDimensions active;
    BroadcastQuality quality = BroadcastQuality::high;
    bool hasStream = false;
    std::uint64_t session = 0, config = 0;
    {
        std::lock_guard lock(lifecycleLock_);
        activePeerCount_ = std::max(peerCount, 1);
        activeIsMulticast_ = isMulticast;
        peerCount = activePeerCount_;
        nativeWidth = activeNativeWidth_;
        nativeHeight = activeNativeHeight_;
        active = {activeWidth_, activeHeight_, activeFPS_};
        quality = quality_;
        hasStream = stream_ != nullptr;
        session = sessionGeneration_;
        config = ++configGeneration_;
    }
    encoder_->setKeyframeInterval(keyframeIntervalFor(isMulticast));
    const CaptureDimensions dims = computeCaptureDimensions(nativeWidth, nativeHeight, quality, peerCount, isMulticast);
    const std::int64_t bitrate = computeTargetBitrate(dims.width, dims.height, dims.fps, quality, peerCount, isMulticast);
    // Without a stream the bitrate is still updated; runStart reads activePeerCount_ itself when
    // it sizes the next capture.
    if (dims == active || !hasStream) {
        encoder_->updateBitrate(bitrate);
        return;
    }
    {
        // active* are updated here, before the task runs, so a second call compares against the
        // size already requested rather than the old one.
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != session || configGeneration_ != config)
            return;
        activeWidth_ = dims.width;
        activeHeight_ = dims.height;
        activeFPS_ = dims.fps;
    }
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.taskQueue([weak, session, config, dims, bitrate, isMulticast, peerCount] {
        if (auto self = weak.lock())
            self->applyNewConfiguration(session, config, dims, bitrate, isMulticast, peerCount, true);
    });
}

// The stream's answer to updateConfiguration is ignored, but both counters are checked again
// before the encoder restarts. A stop or newer reconfiguration during that call therefore leaves
// the encoder alone.
void ScreenBroadcaster::applyNewConfiguration(std::uint64_t session, std::uint64_t config, CaptureDimensions dims,
                                              std::int64_t bitrate, bool isMulticast, int peerCount, bool logSwitch) {
    std::shared_ptr<platform::CaptureStream> stream;
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != session || configGeneration_ != config)
            return;
        stream = stream_;
    }
    if (stream) {
        platform::CaptureConfiguration configuration;
        configuration.width = dims.width;
        configuration.height = dims.height;
        configuration.fps = dims.fps;
        // A refused reconfiguration still gets the encoder it asked for: the encoder scales
        // whatever size arrives.
        (void)stream->updateConfiguration(configuration);
    }
    if (!isCurrent(session, config))
        return;
    // Restarting with the new size also restarts the keyframe cadence for the current transport.
    startPrimaryEncoder(dims.width, dims.height, dims.fps, bitrate, isMulticast);
    if (logSwitch) {
        std::ostringstream line;
        line << "多機自適應切換: " << dims.width << "x" << dims.height << " @" << dims.fps << "fps, " << bitrate / 1000
             << "kbps (peers=" << peerCount << ")";
        runtime::DiagLog::log(line.str());
    }
}

// The selection is stored even when nothing is capturing, so the next start uses it. A running
// stream is moved only when the ID is in the last enumerated list; otherwise done receives no
// error on the main thread. The config counter advances in every case, cancelling any pending
// reconfiguration.
void ScreenBroadcaster::switchDisplay(std::uint32_t displayID,
                                      std::function<void(std::optional<platform::CaptureError>)> done) {
    std::uint64_t session = 0, config = 0;
    bool proceed = false;
    {
        std::lock_guard lock(lifecycleLock_);
        selectedDisplayID_ = displayID;
        session = sessionGeneration_;
        config = ++configGeneration_;
        const bool known = std::any_of(availableDisplays_.begin(), availableDisplays_.end(),
                                       [displayID](const auto& d) { return d.id == displayID; });
        proceed = stream_ && known;
    }
    if (!proceed) {
        if (done)
            options_.mainThread([done] { done(std::nullopt); });
        return;
    }
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.taskQueue([weak, session, config, displayID, done = std::move(done)] {
        if (auto self = weak.lock())
            self->runSwitchDisplay(session, config, displayID, done);
    });
}

// finish captures done by reference; this is safe only because every call to finish happens before
// this function returns, and the posted lambda copies done.
void ScreenBroadcaster::runSwitchDisplay(std::uint64_t session, std::uint64_t config, std::uint32_t displayID,
                                         const std::function<void(std::optional<platform::CaptureError>)>& done) {
    auto finish = [this, &done](std::optional<platform::CaptureError> error) {
        if (done)
            options_.mainThread([done, error] { done(error); });
    };
    auto& service = *options_.captureService;
    auto contentOrError = service.shareableContent();
    // A failed enumeration leaves content null. The stored list then supplies the display, and the
    // filter excludes no windows.
    const auto* content = std::get_if<platform::ShareableContent>(&contentOrError);

    std::shared_ptr<platform::CaptureStream> stream;
    platform::CaptureDisplay display;
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != session || configGeneration_ != config)
            return finish(std::nullopt);
        // The fresh enumeration knows the display's current size; the stored list is the fallback.
        bool found = false;
        const std::vector<platform::CaptureDisplay>* fresh = content ? &content->displays : nullptr;
        const std::vector<platform::CaptureDisplay>* stored = &availableDisplays_;
        // The fresh list is searched first and the stored list only if it had no match. Within one
        // list the last entry with that ID wins.
        for (const auto* list : {fresh, stored}) {
            if (!list || found)
                continue;
            for (const auto& candidate : *list)
                if (candidate.id == displayID) {
                    display = candidate;
                    found = true;
                }
        }
        if (!found)
            display.id = displayID + 1;  // no such display: nothing to move to
        stream = stream_;
    }
    if (!stream || display.id != displayID)
        return finish(std::nullopt);

    const platform::CaptureFilter filter = makeCaptureFilter(display, content, options_);
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != session || configGeneration_ != config)
            return finish(std::nullopt);
        activeFilter_ = filter;
    }
    // A filter the stream rejects is the only error passed back to done; stale runs finish with no
    // error.
    if (auto error = stream->updateFilter(filter))
        return finish(error);
    if (!isCurrent(session, config))
        return finish(std::nullopt);

    const NativePixelSize native = nativePixelDimensions(display, service);
    CaptureDimensions dims, active;
    std::int64_t bitrate = 0;
    bool isMulticast = false;
    {
        std::lock_guard lock(lifecycleLock_);
        if (sessionGeneration_ != session || configGeneration_ != config)
            return finish(std::nullopt);
        activeNativeWidth_ = native.width;
        activeNativeHeight_ = native.height;
        isMulticast = activeIsMulticast_;
        dims = computeCaptureDimensions(native.width, native.height, quality_, activePeerCount_, isMulticast);
        bitrate = computeTargetBitrate(dims.width, dims.height, dims.fps, quality_, activePeerCount_, isMulticast);
        active = {activeWidth_, activeHeight_, activeFPS_};
        // active* change only when the new display needs a different size, so the branch below and
        // these fields agree.
        if (dims != active) {
            activeWidth_ = dims.width;
            activeHeight_ = dims.height;
            activeFPS_ = dims.fps;
        }
    }
    if (dims != active) {
        platform::CaptureConfiguration configuration;
        configuration.width = dims.width;
        configuration.height = dims.height;
        configuration.fps = dims.fps;
        (void)stream->updateConfiguration(configuration);
        if (isCurrent(session, config))
            startPrimaryEncoder(dims.width, dims.height, dims.fps, bitrate, isMulticast);
    } else {
        // Same size, new picture: a keyframe lets receivers decode the new display at once instead
        // of waiting for the next scheduled one.
        encoder_->requestKeyframe();
    }
    finish(std::nullopt);
}

// Enumerates on the task queue and also refreshes availableDisplays_, which switchDisplay checks
// IDs against. Index 0 is reported as primary, and names are numbered from 1 in enumeration order.
// If enumeration fails, done still runs on the main thread, with an empty list.
void ScreenBroadcaster::refreshDisplays(std::function<void(std::vector<protocol::DisplayDescriptor>)> done) {
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.taskQueue([weak, done = std::move(done)] {
        auto self = weak.lock();
        if (!self)
            return;
        std::vector<protocol::DisplayDescriptor> descriptors;
        auto contentOrError = self->options_.captureService->shareableContent();
        if (auto* content = std::get_if<platform::ShareableContent>(&contentOrError)) {
            {
                std::lock_guard lock(self->lifecycleLock_);
                self->availableDisplays_ = content->displays;
            }
            for (std::size_t i = 0; i < content->displays.size(); ++i) {
                const auto& display = content->displays[i];
                protocol::DisplayDescriptor descriptor;
                descriptor.id = display.id;
                descriptor.index = static_cast<std::int64_t>(i);
                descriptor.name = "顯示器 " + std::to_string(i + 1);
                descriptor.width = display.width;
                descriptor.height = display.height;
                descriptor.isPrimary = i == 0;
                descriptor.scaleFactor = nativePixelDimensions(display, *self->options_.captureService).scale;
                descriptors.push_back(std::move(descriptor));
            }
        }
        if (done)
            self->options_.mainThread([done, descriptors = std::move(descriptors)] { done(descriptors); });
    });
}

// Keyframes asked for by congestion are rate-limited: 1.0 s apart for multicast, 1.5 s for fewer
// than 3 unicast peers, 2.2 s otherwise. Example: 2 peers, last at 9.0, now 10.0 gives a gap of
// 1.0 < 1.5, so the request is dropped. The timestamp is taken under the lock so two concurrent
// calls cannot both pass.
void ScreenBroadcaster::requestCongestionKeyframe() {
    {
        std::lock_guard lock(lifecycleLock_);
        const double spacing = activeIsMulticast_ ? 1.0 : (activePeerCount_ < 3 ? 1.5 : 2.2);
        const double now = options_.clock();
        if (now - lastCongestionKeyframeTime_ < spacing)
            return;
        lastCongestionKeyframeTime_ = now;
    }
    requestKeyframe();
}

// Takes one still picture with a short-lived stream of its own, separate from the broadcast. It
// reads no session counters and does not touch stream_. The task queue is blocked for up to two
// seconds while it waits. done receives (image, permissionMissing) on the main thread.
void ScreenBroadcaster::captureStandbyPreview(std::function<void(SharedPreviewImage, bool)> done) {
    std::weak_ptr<ScreenBroadcaster> weak = weak_from_this();
    options_.taskQueue([weak, done = std::move(done)] {
        auto self = weak.lock();
        if (!self)
            return;
        // Captures self and done by reference; every report call happens inside this task.
        auto report = [&self, &done](SharedPreviewImage image, bool permissionMissing) {
            if (done)
                self->options_.mainThread([done, image, permissionMissing] { done(image, permissionMissing); });
        };
        auto& service = *self->options_.captureService;
        if (!service.preflightPermission())
            return report(nullptr, true);
        auto contentOrError = service.shareableContent();
        const auto* content = std::get_if<platform::ShareableContent>(&contentOrError);
        if (!content || content->displays.empty())
            return report(nullptr, false);
        auto selected = self->selectedDisplayID();
        auto display = content->displays.front();
        // The selected display is used if present; otherwise the first one.
        for (const auto& candidate : content->displays)
            if (selected && candidate.id == *selected)
                display = candidate;
        const auto [width, height] = standbyPreviewSize(display.width, display.height);
        platform::CaptureConfiguration configuration;
        configuration.width = width;
        configuration.height = height;
        configuration.fps = 1;
        // A rate of 1 fps and a queue depth of 1 keep the throwaway stream cheap.
        configuration.queueDepth = 1;

        // One frame is all a screenshot needs: the stream delivers its first picture at once.
        auto promise = std::make_shared<std::promise<platform::SharedPixelBuffer>>();
        auto delivered = std::make_shared<std::once_flag>();
        auto future = promise->get_future();
        auto stream = service.makeStream(
            makeCaptureFilter(display, content, self->options_), configuration,
            [](std::function<void()> task) { task(); },
            [promise, delivered](platform::SharedPixelBuffer frame, double) {
                // The once_flag makes only the first frame or error complete the promise; a second
                // set_value would throw std::future_error.
                std::call_once(*delivered, [&] { promise->set_value(std::move(frame)); });
            },
            [promise, delivered](platform::CaptureError) {
                std::call_once(*delivered, [&] { promise->set_value(nullptr); });
            });
        // Either no stream or a start error (a non-empty result) ends with no image and no
        // permission flag.
        if (!stream || stream->startCapture())
            return report(nullptr, false);
        platform::SharedPixelBuffer frame;
        // After two seconds without a frame the preview is reported as null; the stream is stopped
        // either way.
        if (future.wait_for(std::chrono::seconds(2)) == std::future_status::ready)
            frame = future.get();
        stream->stopCapture();
        report(frame ? makePreviewImage(*frame) : nullptr, false);
    });
}

BroadcastQuality ScreenBroadcaster::quality() const {
    std::lock_guard lock(lifecycleLock_);
    return quality_;
}

// Takes effect at the next start, display switch or peer-load update; the running encoder is not
// changed here.
void ScreenBroadcaster::setQuality(BroadcastQuality quality) {
    std::lock_guard lock(lifecycleLock_);
    quality_ = quality;
}

bool ScreenBroadcaster::withAudio() const {
    std::lock_guard lock(lifecycleLock_);
    return withAudio_;
}

void ScreenBroadcaster::setWithAudio(bool withAudio) {
    std::lock_guard lock(lifecycleLock_);
    withAudio_ = withAudio;
}

std::vector<platform::CaptureDisplay> ScreenBroadcaster::availableDisplays() const {
    std::lock_guard lock(lifecycleLock_);
    return availableDisplays_;
}

std::optional<std::uint32_t> ScreenBroadcaster::selectedDisplayID() const {
    std::lock_guard lock(lifecycleLock_);
    return selectedDisplayID_;
}

void ScreenBroadcaster::setSelectedDisplayID(std::optional<std::uint32_t> displayID) {
    std::lock_guard lock(lifecycleLock_);
    selectedDisplayID_ = displayID;
}

int ScreenBroadcaster::activeWidth() const {
    std::lock_guard lock(lifecycleLock_);
    return activeWidth_;
}

int ScreenBroadcaster::activeHeight() const {
    std::lock_guard lock(lifecycleLock_);
    return activeHeight_;
}

int ScreenBroadcaster::activeFPS() const {
    std::lock_guard lock(lifecycleLock_);
    return activeFPS_;
}

int ScreenBroadcaster::activeSecondaryWidth() const {
    std::lock_guard lock(lifecycleLock_);
    return activeSecondaryWidth_;
}

int ScreenBroadcaster::activeSecondaryHeight() const {
    std::lock_guard lock(lifecycleLock_);
    return activeSecondaryHeight_;
}

int ScreenBroadcaster::activeSecondaryFPS() const {
    std::lock_guard lock(lifecycleLock_);
    return activeSecondaryFPS_;
}

// Converts the encoder's current rate in bits per second, e.g. 8 000 000 gives 8.0.
double ScreenBroadcaster::activeBitrateMbps() const {
    return static_cast<double>(encoder_->currentBitrate()) / 1'000'000.0;
}

double ScreenBroadcaster::activeSecondaryBitrateMbps() const {
    return static_cast<double>(secondaryEncoder_->currentBitrate()) / 1'000'000.0;
}

// True from the moment runStart publishes the stream until a stop, failure or new start takes it.
bool ScreenBroadcaster::isCapturing() const {
    std::lock_guard lock(lifecycleLock_);
    return stream_ != nullptr;
}

// Scales to fit within 1280x720 without upscaling, keeping the aspect ratio, then rounds each side
// down to even with a floor of 640x360. Example: 2560x1440 gives scale 0.5 and 1280x720. 1920x1200
// gives min(0.6, 0.667) = 0.6 and 1152x720. 320x240 is first raised to 640x360.
CaptureDimensions ScreenBroadcaster::computeSecondaryDimensions(int nativeWidth, int nativeHeight) {
    const double w = std::max(nativeWidth, 640);
    const double h = std::max(nativeHeight, 360);
    const double s = std::min({720.0 / h, 1280.0 / w, 1.0});
    const int width = std::max(static_cast<int>(std::round(s * w)) & ~1, 640);
    const int height = std::max(static_cast<int>(std::round(s * h)) & ~1, 360);
    return {width, height, secondaryFPS};
}

// A mode is used only if its width is at least the display's width and both sides are positive.
// The scale is their ratio, never below 1. Example: a 1440-wide display in a 2880x1800 mode gives
// scale 2.0. A 1280-wide mode is rejected and the display size is used at scale 1.
NativePixelSize ScreenBroadcaster::nativePixelDimensions(const platform::CaptureDisplay& display,
                                                         platform::ScreenCaptureService& service) {
    if (auto mode = service.displayMode(display.id)) {
        const auto [pixelWidth, pixelHeight] = *mode;
        if (pixelWidth >= display.width && pixelWidth > 0 && pixelHeight > 0)
            return {pixelWidth, pixelHeight,
                    std::max(static_cast<double>(pixelWidth) / std::max(display.width, 1), 1.0)};
    }
    // X11 measures displays in pixels already: without a mode, the display's own size is its
    // pixel size (there is no backing scale to guess).
    return {display.width, display.height, 1.0};
}

// Windows belonging to this process or to an application whose identifier begins with the student
// or teacher prefix are left out of the capture. A null content yields a filter that only names
// the display.
platform::CaptureFilter ScreenBroadcaster::makeCaptureFilter(const platform::CaptureDisplay& display,
                                                            const platform::ShareableContent* content,
                                                            const ScreenBroadcasterOptions& options) {
    platform::CaptureFilter filter;
    filter.displayID = display.id;
    if (!content)
        return filter;
    auto isOurs = [&options](const platform::CaptureApplication& app) {
        return app.pid == options.processID || beginsWith(app.identifier, options.studentIdentifier) ||
               beginsWith(app.identifier, options.teacherIdentifier);
    };
    // X11 can only leave out windows, so excluding an application means excluding every window
    // it owns; both modes of the filter come to the same picture here.
    for (const auto& window : content->windows) {
        // owner is an index into applications; a window without one, or with an index out of
        // range, is kept in the picture.
        if (!window.owner || *window.owner >= content->applications.size())
            continue;
        if (isOurs(content->applications[*window.owner]))
            filter.excludedWindows.push_back(window.id);
    }
    return filter;
}

// The width is fixed at standbyPreviewWidth and the height follows the display's aspect ratio,
// rounded down to even and raised to at least standbyPreviewMinimumHeight. A display width of 0 is
// treated as 1 to avoid dividing by zero.
std::pair<int, int> ScreenBroadcaster::standbyPreviewSize(int displayWidth, int displayHeight) {
    const double ratio = static_cast<double>(displayHeight) / std::max(displayWidth, 1);
    int height = static_cast<int>(std::floor(ratio * standbyPreviewWidth)) & ~1;
    height = std::max(height, standbyPreviewMinimumHeight);
    return {standbyPreviewWidth, height};
}

// Shown whenever runStart finds permission missing; the service's own reason goes only to the
// diagnostic log.
std::string ScreenBroadcaster::permissionMessage() {
    return "廣播需要螢幕擷取權限。\n目前的桌面工作階段（Wayland）尚未授權或不支援螢幕擷取：請在系統彈出的螢幕分享對話框中選擇螢幕，"
           "或改以 X11（Xorg）工作階段登入。完成後重新點擊「廣播教師屏幕」。";
}

// These three pass straight through to the capture service, without touching lifecycle state.
bool ScreenBroadcaster::capturePermitted() const { return options_.captureService->preflightPermission(); }

void ScreenBroadcaster::requestCapturePermission() { options_.captureService->requestPermission(); }

std::string ScreenBroadcaster::captureLimitation() const { return options_.captureService->captureLimitation(); }

}  // namespace kalvora::capture
