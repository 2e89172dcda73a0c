// The self-update's command lines: the window's about card, as text.
#include <sstream>

#include "app/HeadlessConsole.hpp"
#include "update/InstalledBundle.hpp"
#include "update/UpdateChecker.hpp"

namespace kalvora::app {

bool HeadlessConsole::update(std::string_view argument) {
    auto& c = *controller_;
    // For a package-managed install these three only print the notice and count as handled; cancel
    // and status still run.
    if ((argument == "check" || argument == "download" || argument == "install") &&
        c.updatesFromPackageManager()) {
        output_(update::InstalledBundle::packageManagedNotice);
        return true;
    }
    if (argument == "check") {
        c.checkForUpdatesManually();
    } else if (argument == "download") {
        // Download needs a found update and no download already running, each with its own
        // warning.
        if (!c.updateAvailable()) {
            output_("⚠️ 尚未發現新版本，請先執行 update check");
        } else if (c.isDownloadingUpdate()) {
            output_("⚠️ 更新正在下載中");
        } else {
            c.startInPlaceUpdate();
        }
    } else if (argument == "install") {
        // Install needs a staged update from a finished download.
        if (!c.stagedUpdateAppURL()) {
            output_("⚠️ 尚無已就緒的更新，請先執行 update download");
        } else {
            c.restartAndApplyUpdate();
        }
    } else if (argument == "cancel") {
        c.cancelUpdateDownload();
    } else if (argument == "status") {
        output_(updateStatusLine());
    } else {
        // False makes execute print the unknown-command line.
        return false;
    }
    return true;
}

bool HeadlessConsole::channel(std::string_view argument) {
    namespace UC = update::UpdateChecker;
    std::optional<UC::Channel> chosen;
    if (argument == "stable") {
        chosen = UC::Channel::stable;
    } else if (argument == "beta") {
        // "beta" is stored as the preview channel, and the confirmation prints that channel's raw
        // value, which need not be the word typed.
        chosen = UC::Channel::preview;
    } else {
        return false;
    }
    if (!UC::setPreferredChannel(settings_, chosen)) {
        output_("⚠️ 無法儲存更新頻道設定");
        // A failed save prints its own warning and returns true, so no unknown-command line is
        // added.
        return true;
    }
    output_("更新頻道：" + std::string(UC::rawValue(*chosen)));
    return true;
}

std::string HeadlessConsole::updateStatusLine() const {
    const auto& c = *controller_;
    std::ostringstream out;
    // Progress is truncated, not rounded: 0.427 prints "42%".
    out << "update available=" << (c.updateAvailable() ? c.updateAvailable()->version : "-")
        << " progress=" << static_cast<int>(c.updateDownloadProgress() * 100) << "%"
        << " checking=" << (c.isCheckingUpdate() ? "yes" : "no")
        << " downloading=" << (c.isDownloadingUpdate() ? "yes" : "no")
        << " staged=" << c.stagedUpdateAppURL().value_or("-")
        << " status=" << c.updateCheckStatusText();
    return out.str();
}

}  // namespace kalvora::app
