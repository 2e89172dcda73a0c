// The headless console's lines for quitting and for starting at login.
#include "admin/QuitGuard.hpp"
#include "app/HeadlessConsole.hpp"

namespace kalvora::app {

namespace {
constexpr std::string_view passwordRequiredLine =
    "需要密碼才能退出：「Kalvora 教師端」已啟用退出保護。請輸入密碼以允許退出。（系統關機 / "
    "重新啟動不受此限制）";
constexpr std::string_view passwordUsageLine = "請輸入：quit 密碼";
constexpr std::string_view wrongPasswordLine = "密碼錯誤：無法退出。請再試一次。";
constexpr std::string_view powerOffLine = "系統即將關機或重新啟動，Kalvora 教師端結束";
constexpr std::string_view loginStartLabel = "登入時自動啟動 Kalvora 教師端：";
constexpr std::string_view loginStartFailedPrefix = "自動啟動設定失敗：";
}  // namespace

void HeadlessConsole::quit(std::string_view password) {
    namespace guard = admin::QuitGuard;
    // Without a password the headless console quits as it always has: scripts and servers end
    // it with `quit`. (The window refuses then, asking for a password to be set first.)
    if (guard::isAuthorizedToQuit() || !guard::hasPassword(settings_))
        return quit_();
    if (password.empty()) {
        output_(std::string(passwordRequiredLine));
        output_(std::string(passwordUsageLine));
        return;
    }
    if (!guard::verify(settings_, password)) {
        output_(std::string(wrongPasswordLine));
        return;
    }
    guard::authorizeQuit();
    quitApprovedWithPassword_ = true;
    quit_();
}

void HeadlessConsole::powerOffAnnounced() {
    admin::QuitGuard::authorizeQuit();
    output_(std::string(powerOffLine));
    quit_();
}

void HeadlessConsole::loginStartCommand(std::string_view argument) {
    if (argument == "on") {
        if (const auto error = loginStart_.enable()) {
            output_(std::string(loginStartFailedPrefix) + error->description);
            return;
        }
    } else if (argument == "off") {
        loginStart_.disable();
    }
    output_(std::string(loginStartLabel) + (loginStart_.isEnabled() ? "開啟" : "關閉"));
}

}  // namespace kalvora::app
