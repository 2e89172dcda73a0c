// The self-update as the settings tab drives it: checks, the download and staging of a release,
// and the hand-over to the restart script.
#include <algorithm>

#include "admin/QuitGuard.hpp"
#include "app/TeacherViewModel.hpp"
#include "runtime/ProcessArguments.hpp"
#include "update/InstalledBundle.hpp"
#include "update/UpdateService.hpp"

namespace kalvora::app {

namespace {

// Scheme "://" host: what can be handed to the HTTP client at all.
bool isValidURL(const std::string& url) {
    // The scheme is everything before the first "://". A URL with no separator is rejected, and so
    // is one that starts with "://", because its scheme is empty.
    const auto separator = url.find("://");
    if (separator == std::string::npos || separator == 0)
        return false;
    const bool schemeOK =
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '-' || c == '.';
        });
    const std::size_t hostStart = separator + 3;
    return schemeOK && hostStart < url.size() && url[hostStart] != '/' &&
           url.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

const std::optional<update::UpdateInfo>& TeacherViewModel::updateAvailable() const {
    return updateAvailable_;
}
bool TeacherViewModel::isCheckingUpdate() const {
    return isCheckingUpdate_;
}
const std::string& TeacherViewModel::updateCheckStatusText() const {
    return updateCheckStatusText_;
}
bool TeacherViewModel::isDownloadingUpdate() const {
    return isDownloadingUpdate_;
}
double TeacherViewModel::updateDownloadProgress() const {
    return updateDownloadProgress_;
}
const std::optional<std::string>& TeacherViewModel::stagedUpdateAppURL() const {
    return stagedUpdateAppURL_;
}

bool TeacherViewModel::updatesFromPackageManager() const {
    return updates_ && updates_->packageManaged();
}

void TeacherViewModel::checkForUpdateAtStart() {
    if (updatesFromPackageManager())
        return;
    // The pending check holds only a weak pointer. A late answer that arrives after the view model
    // is gone is dropped instead of touching it.
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    // At start a failed check or an empty answer is silent. Only a found release changes state and
    // emits, and the answered flag is ignored here.
    updates_->checkForUpdate([weak](std::optional<update::UpdateInfo> info, bool) {
        auto self = weak.lock();
        if (!self || !info)
            return;
        self->updateAvailable_ = info;
        self->appendLog("發現新版本（" + info->version + "），可前往 GitHub 下載");
        self->updateChanged.emit();
    });
}

void TeacherViewModel::checkForUpdatesManually() {
    // Package-managed installs get a fixed notice instead of a check, and isCheckingUpdate_ is
    // never set for them.
    if (updatesFromPackageManager()) {
        updateCheckStatusText_ = update::InstalledBundle::packageManagedNotice;
        appendLog(updateCheckStatusText_);
        updateChanged.emit();
        return;
    }
    // The busy state is set and emitted before the request, so the tab shows it at once. In this
    // file only finishUpdateCheck clears it again.
    isCheckingUpdate_ = true;
    updateCheckStatusText_ = "正在檢查更新…";
    appendLog(updateCheckStatusText_);
    updateChanged.emit();
    if (!updates_) {
        // A console built without the updater has no release service to ask.
        finishUpdateCheck(std::nullopt, false);
        return;
    }
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    updates_->checkForUpdate([weak](std::optional<update::UpdateInfo> info, bool answered) {
        if (auto self = weak.lock())
            self->finishUpdateCheck(info, answered);
    });
}

// There are three outcomes: a release was found, the service answered with nothing newer (answered
// true), or nothing answered, which is reported as a connection failure. A found release replaces
// any earlier one; the other two cases leave updateAvailable_ as it was.
void TeacherViewModel::finishUpdateCheck(const std::optional<update::UpdateInfo>& info,
                                         bool answered) {
    isCheckingUpdate_ = false;
    if (info) {
        updateAvailable_ = info;
        updateCheckStatusText_ = "發現新版本（" + info->version + "）";
        appendLog(updateCheckStatusText_);
    } else if (answered) {
        // The local version comes from the service's build info when there is a service, and
        // otherwise from the update module's own lookup.
        const std::string local =
            updates_ ? updates_->build().displayVersion : update::localDisplayVersion();
        updateCheckStatusText_ = "目前已是最新版本（" + local + "）";
        appendLog("已是最新版本（" + local + "）");
    } else {
        updateCheckStatusText_ = "檢查失敗（無法連線 GitHub）";
        appendLog(updateCheckStatusText_);
    }
    updateChanged.emit();
}

void TeacherViewModel::startInPlaceUpdate() {
    // Returns without effect when there is no service, no known release, no usable URL, or a
    // download already running, so repeated clicks start only one download.
    if (!updates_ || !updateAvailable_ || !isValidURL(updateAvailable_->url) ||
        isDownloadingUpdate_)
        return;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    const bool started = updates_->downloadAndPrepareInPlaceUpdate(
        *updateAvailable_,
        [weak](const std::string& text, double fraction) {
            auto self = weak.lock();
            // Progress that arrives after finishUpdatePreparation has cleared the flag is dropped,
            // so a late report cannot overwrite the final status text.
            if (!self || !self->isDownloadingUpdate_)
                return;
            self->updateCheckStatusText_ = text;
            self->updateDownloadProgress_ = fraction;
            self->updateChanged.emit();
        },
        [weak](const update::Outcome<std::filesystem::path>& staged) {
            auto self = weak.lock();
            if (!self)
                return;
            if (staged.ok()) {
                // The staged path, turned into a string, becomes stagedUpdateAppURL_, which
                // restartAndApplyUpdate requires.
                self->finishUpdatePreparation(true, staged.value().string(), false);
            } else {
                self->finishUpdatePreparation(
                    false, staged.error().description(),
                    staged.error().kind == update::UpdateError::Kind::cancelled);
            }
        });
    // If the service declines to start, no state changes and nothing is logged.
    if (!started)
        return;
    isDownloadingUpdate_ = true;
    updateDownloadProgress_ = 0;
    // A previously staged bundle is forgotten, so a restart cannot apply it while a new download
    // runs.
    stagedUpdateAppURL_.reset();
    appendLog("開始下載更新套件（" + updateAvailable_->version + "）...");
    updateChanged.emit();
}

void TeacherViewModel::finishUpdatePreparation(bool ok, const std::string& stagedOrError,
                                               bool cancelled) {
    // Both outcomes end the download, but only success leaves a staged path for the restart.
    isDownloadingUpdate_ = false;
    if (ok) {
        stagedUpdateAppURL_ = stagedOrError;
        updateCheckStatusText_ = "更新已就緒，點擊「立即重啟」即可完成更新";
        appendLog("更新已解壓就緒：" + stagedOrError);
    } else {
        stagedUpdateAppURL_.reset();
        // Cancelling is the user's own choice, not a failure to report as one.
        updateCheckStatusText_ = cancelled ? stagedOrError : "更新準備失敗：" + stagedOrError;
        appendLog(updateCheckStatusText_);
    }
    updateChanged.emit();
}

void TeacherViewModel::cancelUpdateDownload() {
    // Only asks the service to cancel. The flag is cleared later, when the completion reports the
    // cancellation through finishUpdatePreparation.
    if (updates_ && isDownloadingUpdate_)
        updates_->cancelDownload();
}

void TeacherViewModel::restartAndApplyUpdate() {
    if (!stagedUpdateAppURL_ || !updates_)
        return;
    appendLog("正在啟動就地更新腳本並重啟...");
    // The current arguments, minus argv[0], are passed on to the restart. Example: {path,
    // "--headless", "--peer", "h"} is passed as {"--headless", "--peer", "h"}.
    auto arguments = runtime::processArguments();
    if (!arguments.empty())
        arguments.erase(arguments.begin());  // the program's own path
    const auto script = updates_->restartAndApplyUpdate(*stagedUpdateAppURL_, arguments);
    // On failure the process keeps running and the staged path is kept, so the restart can be
    // tried again.
    if (!script.ok()) {
        appendLog("重啟更新失敗：" + script.error().description());
        return;
    }
    // The script waits for this process: quitting must not stop at the password prompt.
    admin::QuitGuard::authorizeQuit();
    // Quitting is posted to the loop rather than called here, so it runs after the current handler
    // returns. Without a quit callback nothing ends the process.
    if (requestQuit_)
        loop_.post([quit = requestQuit_] { quit(); });
}

}  // namespace kalvora::app
