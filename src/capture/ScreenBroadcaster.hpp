#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/BroadcastQuality.hpp"
#include "capture/PixelConversion.hpp"
#include "capture/QualityPresets.hpp"
#include "capture/VideoEncoder.hpp"
#include "platform/ScreenCapture.hpp"
#include "protocol/NodeRoles.hpp"
#include "protocol/RelayPayloads.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/Executor.hpp"
#include "runtime/MainLoop.hpp"

namespace kalvora::capture {

struct ScreenBroadcasterOptions {
    std::shared_ptr<platform::ScreenCaptureService> captureService;
    // completion, onError, onStartError and onPreviewImage run here.
    runtime::Executor mainThread;
    // Schedules the still-screen timer; its ticks run on the capture queue. Required.
    runtime::MainLoop* timerLoop = nullptr;
    // Seconds of the monotonic media clock (runtime::mediaSeconds when empty).
    std::function<double()> clock;
    // Empty executors become the documented serial queues: "kalvora.screen.capture",
    // "kalvora.screen.secondary", "kalvora.screen.preview", and "kalvora.screen.lifecycle" for the
    // start, reconfiguration and display tasks (they wait on the capture service).
    runtime::Executor captureQueue;
    runtime::Executor secondaryQueue;
    runtime::Executor previewQueue;
    runtime::Executor taskQueue;
    // Makes the primary (false) and the secondary (true) encoder; H264Encoder when empty.
    std::function<std::unique_ptr<VideoEncoder>(bool secondary)> makeEncoder;
    std::int32_t processID = 0;  // this process when 0
    // "--capture-all-local-audio": exclude windows rather than whole applications.
    bool captureAllLocalAudio = false;
    std::string studentIdentifier = "org.kalvora.student";
    std::string teacherIdentifier = "org.kalvora.teacher";
};

struct NativePixelSize {
    int width = 0;
    int height = 0;
    double scale = 1.0;
    bool operator==(const NativePixelSize&) const = default;
};

// One display of the teacher's machine as a live H.264 stream: the capture size, rate and bit
// rate follow the quality preset and the audience, a still screen is kept alive on the wire with
// a few re-encodes, keyframes are produced on request within their limits, previews feed the
// console, and a 720p secondary stream can run beside the primary one for the relay tree.
//
// Every public method may be called from any thread and returns at once; the work that waits on
// the capture service runs on the lifecycle queue. A stop() or newer start() silently voids all
// work of the session before it (generation counters).
class ScreenBroadcaster : public std::enable_shared_from_this<ScreenBroadcaster> {
  public:
    using PacketCallback = std::function<void(const runtime::SharedBytes& packet)>;
    using TierPacketCallback = std::function<void(protocol::StreamTier tier, const runtime::SharedBytes& packet)>;
    using TextCallback = std::function<void(const std::string& message)>;
    using PreviewCallback = std::function<void(SharedPreviewImage image)>;

    static constexpr double keepaliveTickInterval = 0.25;
    static constexpr double staticRefinementDelay = 0.22;
    // A change that stays on screen is encoded once more this many frame intervals after it was
    // captured, unless another frame came first: the rate control starves the first picture of
    // a large change, and without a second pass a receiver would read it blurred until the
    // still-screen refinement, after the next change of a lively lesson. More than one interval,
    // so a screen that keeps changing sends its next frame first and costs nothing extra.
    static constexpr double changeRefinementIntervals = 1.5;
    static constexpr double idleRepeatMulticast = 1.0;
    static constexpr double idleRepeatUnicast = 1.5;
    static constexpr double idleKeyframeThreshold = 0.05;
    static constexpr double previewInterval = 0.25;
    static constexpr int secondaryFPS = 15;
    static constexpr std::int64_t secondaryBitrate = 1'500'000;
    static constexpr double secondaryKeyframeInterval = 1.0;
    static constexpr double secondaryGateInterval = 1.0 / 15.0 - 0.005;
    static constexpr int standbyPreviewWidth = 720;
    static constexpr int standbyPreviewMinimumHeight = 100;

    static std::shared_ptr<ScreenBroadcaster> create(ScreenBroadcasterOptions options);
    ~ScreenBroadcaster();
    ScreenBroadcaster(const ScreenBroadcaster&) = delete;
    ScreenBroadcaster& operator=(const ScreenBroadcaster&) = delete;

    // Every primary frame as a KVHV packet; raised on the encoder's output thread (never block).
    void setOnFrame(PacketCallback callback);
    // Frames of both tiers; primary frames come here too, right after onFrame.
    void setOnSimulcastFrame(TierPacketCallback callback);
    void setOnStartError(TextCallback callback);
    // A preview of the captured screen at most four times a second; none once a broadcast stops.
    void setOnPreviewImage(PreviewCallback callback);

    void start(int peerCount, bool isMulticast, std::function<void()> completion, TextCallback onError = {});
    void stop();
    void updatePeerLoad(int peerCount, bool isMulticast);
    // Selects a display; moves a running capture there. `done` (main thread) gets the error of
    // the capture service when the running capture could not be moved.
    void switchDisplay(std::uint32_t displayID,
                       std::function<void(std::optional<platform::CaptureError>)> done = {});
    // The displays as the console lists them; empty when enumeration fails. `done` on the main thread.
    void refreshDisplays(std::function<void(std::vector<protocol::DisplayDescriptor>)> done);
    void requestKeyframe();
    void requestCongestionKeyframe();
    void setSimulcast(bool armed, bool secondaryActive);
    void requestSecondaryKeyframe();
    // One screenshot of the selected display (else the first), 720 pixels wide, for the console
    // while no broadcast runs. `done` (main thread) gets none when there is nothing to show, and
    // `permissionMissing` true when the capture service refuses.
    void captureStandbyPreview(std::function<void(SharedPreviewImage image, bool permissionMissing)> done);

    BroadcastQuality quality() const;
    void setQuality(BroadcastQuality quality);
    bool withAudio() const;
    void setWithAudio(bool withAudio);
    std::vector<platform::CaptureDisplay> availableDisplays() const;
    std::optional<std::uint32_t> selectedDisplayID() const;
    void setSelectedDisplayID(std::optional<std::uint32_t> displayID);
    int activeWidth() const;
    int activeHeight() const;
    int activeFPS() const;
    int activeSecondaryWidth() const;
    int activeSecondaryHeight() const;
    int activeSecondaryFPS() const;
    double activeBitrateMbps() const;
    double activeSecondaryBitrateMbps() const;
    bool isCapturing() const;

    static CaptureDimensions computeSecondaryDimensions(int nativeWidth, int nativeHeight);
    static NativePixelSize nativePixelDimensions(const platform::CaptureDisplay& display,
                                                 platform::ScreenCaptureService& service);
    // Keeps this console's windows (and a student application running on the same machine) out of
    // the picture, so that a local receiver does not film itself.
    static platform::CaptureFilter makeCaptureFilter(const platform::CaptureDisplay& display,
                                                     const platform::ShareableContent* content,
                                                     const ScreenBroadcasterOptions& options);
    static std::pair<int, int> standbyPreviewSize(int displayWidth, int displayHeight);
    static std::string permissionMessage();
    // Whether the capture service allows capture now (X11: always; a Wayland session without a
    // granted capture backend: no). Cheap; callable on the main loop.
    bool capturePermitted() const;
    // Asks the capture service for permission (on Wayland the portal's screen-sharing dialog);
    // capturePermitted() tells the answer later.
    void requestCapturePermission();
    // What the capture service cannot do that the teacher should hear about once; may be empty.
    std::string captureLimitation() const;

  private:
    explicit ScreenBroadcaster(ScreenBroadcasterOptions options);

    struct Sinks;
    struct SecondaryDispatch {
        bool isKeyframe = false;
        int nativeWidth = 0;
        int nativeHeight = 0;
        std::uint64_t generation = 0;
    };

    bool isCurrent(std::uint64_t session) const;
    bool isCurrent(std::uint64_t session, std::uint64_t config) const;
    void runStart(std::uint64_t generation, const std::function<void()>& completion, const TextCallback& onError);
    void reportStartError(const std::string& message, const TextCallback& onError);
    void failCapture(std::uint64_t generation, const platform::CaptureError& error, const TextCallback& onError);
    void stopStreamLater(std::shared_ptr<platform::CaptureStream> stream);
    bool startPrimaryEncoder(int width, int height, int fps, std::int64_t bitrate, bool isMulticast);
    void applyNewConfiguration(std::uint64_t session, std::uint64_t config, CaptureDimensions dims,
                               std::int64_t bitrate, bool isMulticast, int peerCount, bool logSwitch);
    void runSwitchDisplay(std::uint64_t session, std::uint64_t config, std::uint32_t displayID,
                          const std::function<void(std::optional<platform::CaptureError>)>& done);
    void startKeepaliveTimer(std::uint64_t generation);

    // capture queue
    void handleFrame(std::uint64_t generation, const platform::SharedPixelBuffer& frame, double pts);
    void keepaliveTick(std::uint64_t generation);
    void scheduleChangeRefinement(std::uint64_t generation);
    void refineChange(std::uint64_t generation, std::uint64_t frame);
    void encodePrimary(const platform::PixelBuffer& frame, std::optional<double> pts);
    void offerSecondary(double now, bool force, const platform::SharedPixelBuffer& frame, std::optional<double> pts);
    void maybePreview(double now, const platform::SharedPixelBuffer& frame);

    // lifecycle lock held
    std::optional<SecondaryDispatch> secondaryDecisionLocked(double now, bool force);

    // secondary queue
    void scaledEncode(const SecondaryDispatch& dispatch, const platform::SharedPixelBuffer& frame,
                      std::optional<double> pts);
    void ensureSecondaryEncoderStarted(int width, int height);
    void stopSecondaryStream();

    const ScreenBroadcasterOptions options_;
    const std::shared_ptr<Sinks> sinks_;

    mutable std::mutex lifecycleLock_;  // guards the fields down to lastCongestionKeyframeTime_
    BroadcastQuality quality_ = BroadcastQuality::high;
    bool withAudio_ = true;
    int activeWidth_ = 1920;
    int activeHeight_ = 1080;
    int activeFPS_ = 30;
    int activePeerCount_ = 1;
    bool activeIsMulticast_ = false;
    int activeNativeWidth_ = 1920;
    int activeNativeHeight_ = 1080;
    bool simulcastArmed_ = false;
    bool secondaryStreamActive_ = false;
    int activeSecondaryWidth_ = 1280;
    int activeSecondaryHeight_ = 720;
    int activeSecondaryFPS_ = secondaryFPS;
    double lastSecondaryDispatchTime_ = 0;
    bool secondaryNeedsKeyframe_ = false;
    std::vector<platform::CaptureDisplay> availableDisplays_;
    std::optional<std::uint32_t> selectedDisplayID_;
    std::optional<platform::CaptureFilter> activeFilter_;
    bool hasAudioOutput_ = false;  // the capture never carries audio
    std::uint64_t sessionGeneration_ = 0;
    std::uint64_t configGeneration_ = 0;
    std::shared_ptr<platform::CaptureStream> stream_;
    runtime::TimerHandle keepaliveTimer_;
    double lastCongestionKeyframeTime_ = 0;

    const std::unique_ptr<VideoEncoder> encoder_;
    const std::unique_ptr<VideoEncoder> secondaryEncoder_;

    // secondary queue only
    std::unique_ptr<FillCropScaler> secondaryScaler_;
    bool secondaryEncoderRunning_ = false;

    std::mutex previewLock_;  // guards previewInFlight_; never taken with lifecycleLock_
    bool previewInFlight_ = false;

    // capture queue only
    double lastPreviewTimestamp_ = 0;
    platform::SharedPixelBuffer latestPixelBuffer_;
    double lastCaptureTime_ = 0;
    double lastEncodeActivityTime_ = 0;
    bool didSendStaticRefinement_ = false;
    bool pendingKeyframeOnIdle_ = false;
    std::uint64_t capturedFrames_ = 0;  // tells a change refinement whether a frame followed
};

}  // namespace kalvora::capture
