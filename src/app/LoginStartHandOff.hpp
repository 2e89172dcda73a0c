#pragma once

#include <string>

namespace kalvora::platform {
class LoginStartManager;
}

namespace kalvora::app {

// The start the desktop's autostart entry makes (kalvora-teacher --login-start). Where a user
// service manager runs, the console belongs under the login unit, which restarts it after a crash
// and leaves it stopped after an approved quit: the session's display is handed to the manager
// (systemctl --user import-environment, the way desktops that start graphical-session.target do
// it) and the unit is started; on desktops that start the unit themselves it is already running
// and nothing more happens. True when the unit took the start over (`line` says so); false when
// there is no unit or no manager: the program then runs the console itself.
bool handLoginStartToUnit(const platform::LoginStartManager& manager, std::string& line);

}  // namespace kalvora::app
