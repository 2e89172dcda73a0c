/*
 * Hands the login start to the systemd user unit. It imports the session's display variables into
 * the user manager, then asks the manager to start the unit without waiting for it, and reports
 * through `line` when that worked.
 */
#include "app/LoginStartHandOff.hpp"

#include <cstdlib>
#include <vector>

#include "platform/linux/LoginStartManager.hpp"
#include "runtime/DiagLog.hpp"
#include "update/Subprocess.hpp"

namespace kalvora::app {

bool handLoginStartToUnit(const platform::LoginStartManager& manager, std::string& line) {
    std::error_code ec;
    // Without an installed unit file there is nothing to hand over; an error from exists() counts
    // as absent.
    if (!std::filesystem::exists(manager.unitFile(), ec))
        return false;
    // Only what names this session's display: the rest of the manager's environment is not ours.
    std::vector<std::string> importing = {"/usr/bin/systemctl", "--user", "import-environment"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            importing.emplace_back(name);
    }
    // Three is the length of the bare command, so the import runs only when at least one display
    // variable is set.
    if (importing.size() > 3 && !update::Subprocess::run(importing).succeeded())
        return false;
    const auto started = update::Subprocess::run({"/usr/bin/systemctl", "--user", "--no-block",
                                                  "start", manager.unitFile().filename().string()});
    if (!started.succeeded()) {
        runtime::DiagLog::log("登入啟動：無法交由 systemd 使用者服務啟動（" +
                              started.failureText() + "），直接啟動教師端");
        return false;
    }
    line = "kalvora-teacher: 已交由 systemd 使用者服務 " + manager.unitFile().filename().string() +
           " 啟動教師端。";
    return true;
}

}  // namespace kalvora::app
