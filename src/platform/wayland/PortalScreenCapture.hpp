#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/wayland/PipeWireCaptureStream.hpp"
#include "platform/wayland/PortalScreenCast.hpp"
#include "platform/ScreenCapture.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::platform {

// Screen capture on a Wayland desktop: the desktop portal grants a screen (the teacher chooses it
// once in the portal's dialog; the restore token in the settings lets later sessions start
// without asking), and each stream reads that screen from PipeWire (PipeWireCaptureStream.hpp).
//
// Permission is the portal session's grant: false until one is granted, true while it lasts,
// false again once the portal or the compositor ends it. The displays are the granted streams,
// their ids the PipeWire node ids. Windows cannot be left out of the picture through the portal.
class PortalScreenCapture final : public ScreenCaptureService,
                                  public std::enable_shared_from_this<PortalScreenCapture> {
  public:
    static constexpr std::string_view restoreTokenKey = "kalvora.capture.portalRestoreToken";

    // With a restore token in `settings` (may be null) a silent request starts at once.
    static std::shared_ptr<PortalScreenCapture> create(std::shared_ptr<DBusConnection> bus,
                                                       runtime::SettingsStore* settings,
                                                       PortalScreenCast::Timeouts timeouts = {});
    ~PortalScreenCapture() override;

    bool preflightPermission() override;
    std::string permissionProblem() override;
    void requestPermission() override;
    std::string captureLimitation() override;
    std::variant<ShareableContent, CaptureError> shareableContent() override;
    std::optional<std::pair<int, int>> displayMode(std::uint32_t displayID) override;
    std::unique_ptr<CaptureStream> makeStream(const CaptureFilter& filter,
                                              const CaptureConfiguration& configuration,
                                              runtime::Executor queue, CaptureFrameHandler frames,
                                              CaptureFailureHandler failed) override;

    // Waits until no request is under way (tests, benchmarks); false after `timeoutSeconds`.
    bool waitForRequest(double timeoutSeconds);
    // Why the last request failed, and whether the teacher cancelled it.
    PortalScreenCast::Refusal lastRefusal();

  private:
    PortalScreenCapture(std::shared_ptr<DBusConnection> bus, runtime::SettingsStore* settings,
                        PortalScreenCast::Timeouts timeouts);
    void runRequest();
    void sessionClosed(const std::shared_ptr<PortalScreenCast>& cast);
    void streamResized(std::uint32_t node, int width, int height);

    const std::shared_ptr<DBusConnection> bus_;
    runtime::SettingsStore* const settings_;
    const PortalScreenCast::Timeouts timeouts_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable idle_;
    std::shared_ptr<PortalScreenCast> session_;  // granted, or being asked for
    bool granted_ = false;
    bool requesting_ = false;
    bool closing_ = false;
    std::vector<PortalScreenCast::Stream> streams_;
    std::string problem_;
    PortalScreenCast::Refusal refusal_ = PortalScreenCast::Refusal::none;
    std::thread worker_;
    const std::shared_ptr<PipeWireCaptureStream::PictureMemory> lastPicture_ =
        std::make_shared<PipeWireCaptureStream::PictureMemory>();
};

}  // namespace kalvora::platform
