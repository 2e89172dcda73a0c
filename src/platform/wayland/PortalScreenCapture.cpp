/*
 * Drives the portal grant behind screen capture. create may start a silent request when a restore
 * token is stored, and requestPermission runs at most one PortalScreenCast::open at a time on a
 * worker thread. runRequest then records either the granted streams or the refusal under mutex_,
 * where preflightPermission, shareableContent and displayMode read it. makeStream gives
 * PipeWireCaptureStream a callback that opens the PipeWire remote from the current session only
 * when the stream starts, and one that writes negotiated sizes back into streams_. A session
 * closed by the portal or by the destructor clears the grant and wakes any request still waiting.
 */
#include "platform/wayland/PortalScreenCapture.hpp"

#include <algorithm>
#include <chrono>

#include "platform/wayland/PipeWireCaptureStream.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::platform {

namespace {

// Initial problem_ text, reported by permissionProblem until a request succeeds or replaces it
// with the portal's own description.
constexpr const char* notYetGrantedText = "尚未在螢幕分享對話框中選擇要分享的螢幕";

}  // namespace

std::shared_ptr<PortalScreenCapture> PortalScreenCapture::create(
    std::shared_ptr<DBusConnection> bus, runtime::SettingsStore* settings,
    PortalScreenCast::Timeouts timeouts) {
    // Built with new because the constructor is private; the object must be owned by a shared_ptr
    // before requestPermission, since runRequest and makeStream rely on weak_from_this.
    std::shared_ptr<PortalScreenCapture> capture(
        new PortalScreenCapture(std::move(bus), settings, timeouts));
    // A screen chosen in an earlier session comes back without a dialog: ask at once, so the
    // console shows the preview instead of the permission panel.
    if (settings != nullptr && settings->string(restoreTokenKey).value_or("") != "")
        capture->requestPermission();
    return capture;
}

PortalScreenCapture::PortalScreenCapture(std::shared_ptr<DBusConnection> bus,
                                         runtime::SettingsStore* settings,
                                         PortalScreenCast::Timeouts timeouts)
    : bus_(std::move(bus)), settings_(settings), timeouts_(timeouts), problem_(notYetGrantedText) {}

// closing_ is set first so a requestPermission or runRequest that starts afterwards returns early;
// if the worker has not yet published its session, it sees closing_ instead. Joining last
// guarantees no worker touches members after destruction.
PortalScreenCapture::~PortalScreenCapture() {
    std::shared_ptr<PortalScreenCast> session;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        session = session_;
    }
    if (session)
        session->close();  // also wakes a request waiting for the dialog
    if (worker_.joinable())
        worker_.join();
}

bool PortalScreenCapture::preflightPermission() {
    std::lock_guard lock(mutex_);
    return granted_;
}

std::string PortalScreenCapture::permissionProblem() {
    std::lock_guard lock(mutex_);
    return granted_ ? std::string() : problem_;
}

std::string PortalScreenCapture::captureLimitation() {
    return "Wayland "
           "桌面入口不提供排除視窗的功能：教師主控台自己的視窗若在分享的螢幕上，也會出現在廣播畫面"
           "中。";
}

// requesting_ is set under the lock before the thread starts, so concurrent callers start only one
// worker; a granted, pending or closing capture ignores the call.
void PortalScreenCapture::requestPermission() {
    std::lock_guard lock(mutex_);
    if (granted_ || requesting_ || closing_)
        return;
    requesting_ = true;
    if (worker_.joinable())
        worker_.join();  // the previous request is over: requesting_ was false
    // Assigning to a still-joinable std::thread would terminate the program, hence the join above.
    worker_ = std::thread([this] { runRequest(); });
}

void PortalScreenCapture::runRequest() {
    // The session is published in session_ before open blocks, so the destructor can close it and
    // wake the wait for the dialog.
    auto session = std::make_shared<PortalScreenCast>(bus_, timeouts_);
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            requesting_ = false;
            idle_.notify_all();
            return;
        }
        session_ = session;
    }
    const std::string token =
        settings_ != nullptr ? settings_->string(restoreTokenKey).value_or("") : std::string();
    auto result = session->open(token);

    // A cancelled or unavailable refusal keeps the stored token; only Refusal::other drops it.
    // session_ is cleared only if it still holds this attempt.
    if (auto* error = std::get_if<PortalScreenCast::Error>(&result)) {
        runtime::DiagLog::log("桌面入口螢幕分享未獲授權：" + error->description);
        // A token the portal no longer honours would fail every later start the same way.
        if (!token.empty() && error->refusal == PortalScreenCast::Refusal::other && settings_)
            settings_->remove(restoreTokenKey);
        std::lock_guard lock(mutex_);
        if (session_ == session)
            session_.reset();
        problem_ = error->description;
        refusal_ = error->refusal;
        requesting_ = false;
        idle_.notify_all();
        return;
    }
    const auto& grant = std::get<PortalScreenCast::Grant>(result);
    if (settings_ != nullptr && !grant.restoreToken.empty())
        settings_->setString(restoreTokenKey, grant.restoreToken);
    // Both captures are weak so the closed handler keeps neither the capture nor the session
    // alive.
    std::weak_ptr<PortalScreenCapture> weak = weak_from_this();
    std::weak_ptr<PortalScreenCast> weakSession = session;
    session->onClosed([weak, weakSession] {
        auto self = weak.lock();
        auto closed = weakSession.lock();
        if (self && closed)
            self->sessionClosed(closed);
    });
    runtime::DiagLog::log(
        "桌面入口已授權螢幕分享：" + std::to_string(grant.streams.size()) + " 個螢幕" +
        (token.empty() ? "" : "（沿用上次的選擇）") +
        (grant.cursor == PortalScreenCast::CursorMode::embedded ? "，含游標" : "，不含游標"));
    lastPicture_->forget();  // a new grant may show another screen under the same node id
    std::lock_guard lock(mutex_);
    streams_ = grant.streams;
    // open may return a grant whose session the portal already closed before onClosed was
    // registered; checking active() here catches that case, as does closing_ for a destructor
    // already running.
    granted_ = !closing_ && session->active();
    refusal_ = PortalScreenCast::Refusal::none;
    if (!granted_)
        problem_ = "螢幕分享工作階段已結束";
    requesting_ = false;
    idle_.notify_all();
}

// A late Closed from a session that is no longer session_ must not revoke a newer grant.
void PortalScreenCapture::sessionClosed(const std::shared_ptr<PortalScreenCast>& cast) {
    std::lock_guard lock(mutex_);
    if (session_ != cast)
        return;
    granted_ = false;
    streams_.clear();
    lastPicture_->forget();
    problem_ = "桌面結束了螢幕分享（工作階段被關閉或權限被撤銷）";
}

// Every stream with this node id gets the size the PipeWire stream actually negotiated, which
// displayMode and shareableContent then report.
void PortalScreenCapture::streamResized(std::uint32_t node, int width, int height) {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_)
        if (stream.nodeID == node) {
            stream.width = width;
            stream.height = height;
        }
}

// Returns true at once when no request runs; on time-out, wait_for returns the predicate's current
// value.
bool PortalScreenCapture::waitForRequest(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [this] { return !requesting_; });
}

PortalScreenCast::Refusal PortalScreenCapture::lastRefusal() {
    std::lock_guard lock(mutex_);
    return refusal_;
}

// Display ids are PipeWire node ids and names are numbered from 1: with two streams they are
// labelled 1 and 2, and only the first is marked primary.
std::variant<ShareableContent, CaptureError> PortalScreenCapture::shareableContent() {
    std::lock_guard lock(mutex_);
    if (!granted_)
        return CaptureError{problem_};
    ShareableContent content;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        const auto& stream = streams_[i];
        CaptureDisplay display;
        display.id = stream.nodeID;
        display.name = "螢幕分享 " + std::to_string(i + 1);
        display.x = stream.x;
        display.y = stream.y;
        display.width = stream.width;
        display.height = stream.height;
        display.isPrimary = i == 0;
        content.displays.push_back(display);
    }
    return content;
}

std::optional<std::pair<int, int>> PortalScreenCapture::displayMode(std::uint32_t displayID) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(streams_.begin(), streams_.end(),
                                    [displayID](const auto& s) { return s.nodeID == displayID; });
    // A missing node or a zero or negative size gives nullopt rather than a mode.
    if (found == streams_.end() || found->width <= 0 || found->height <= 0)
        return std::nullopt;
    return std::make_pair(found->width, found->height);
}

std::unique_ptr<CaptureStream> PortalScreenCapture::makeStream(
    const CaptureFilter& filter, const CaptureConfiguration& configuration, runtime::Executor queue,
    CaptureFrameHandler frames, CaptureFailureHandler failed) {
    std::weak_ptr<PortalScreenCapture> weak = weak_from_this();
    // The grant is checked when the stream opens, not now; a capture already destroyed yields an
    // error instead of a dangling pointer. The session is copied out so the D-Bus call runs
    // without holding mutex_.
    auto openRemote = [weak]() -> std::variant<runtime::UniqueFd, CaptureError> {
        auto self = weak.lock();
        if (!self)
            return CaptureError{"螢幕擷取服務已關閉"};
        std::shared_ptr<PortalScreenCast> session;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->granted_)
                return CaptureError{self->problem_};
            session = self->session_;
        }
        auto remote = session->openPipeWireRemote();
        if (auto* error = std::get_if<PortalScreenCast::Error>(&remote))
            return CaptureError{error->description};
        return std::move(std::get<runtime::UniqueFd>(remote));
    };
    auto resized = [weak](std::uint32_t node, int width, int height) {
        if (auto self = weak.lock())
            self->streamResized(node, width, height);
    };
    return std::make_unique<PipeWireCaptureStream>(
        std::move(openRemote), filter, configuration, std::move(queue), std::move(frames),
        std::move(failed), std::move(resized), lastPicture_);
}

}  // namespace kalvora::platform
