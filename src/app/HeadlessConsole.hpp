#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "app/TeacherViewModel.hpp"
#include "platform/linux/LoginStartManager.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::app {

// The console without a window: each line read from stdin calls the controller operation the
// window would call, and the activity log goes to the output. An unknown or malformed line
// prints one error line and changes nothing.
class HeadlessConsole {
public:
    using Output = std::function<void(const std::string& line)>;

    HeadlessConsole(std::shared_ptr<TeacherViewModel> controller, runtime::SettingsStore& settings, Output output,
                    std::function<void()> quit);
    ~HeadlessConsole();
    HeadlessConsole(const HeadlessConsole&) = delete;
    HeadlessConsole& operator=(const HeadlessConsole&) = delete;

    // Runs one command line on the main loop's thread.
    void execute(std::string_view line);
    std::string statusLine() const;
    // "multicast-group ADDRESS|default": the group the next multicast broadcast is sent to.
    void multicastGroup(std::string_view argument);
    // One line per machine ("desk NAME presence=… lock=… delivery=… detail=…"), the delivery
    // line, and one "missing NAME REASON" line per receiver that shows nothing.
    std::vector<std::string> deskLines() const;
    // "update available=VERSION|- progress=N% checking=yes|no downloading=yes|no staged=PATH|-
    // status=TEXT" (the status text last: it has spaces).
    std::string updateStatusLine() const;
    // The machine is shutting down or restarting: quitting is authorised and the console quits.
    void powerOffAnnounced();
    // Whether `quit` was allowed by the administrator's password: the program then ends for good.
    bool quitApprovedWithPassword() const { return quitApprovedWithPassword_; }

    static constexpr std::string_view unknownCommandPrefix = "⚠️ 無法理解的指令：";

private:
    void select(std::string_view name, bool selected);
    void adminPassword(std::string_view arguments);
    void probe(std::string_view arguments);
    void stress(std::string_view argument);
    void fail(std::string_view line);
    // update check|download|install|status|cancel and channel stable|beta; false: not such a line.
    bool update(std::string_view argument);
    bool channel(std::string_view argument);
    void quit(std::string_view password);
    void loginStartCommand(std::string_view argument);

    std::shared_ptr<TeacherViewModel> controller_;
    runtime::SettingsStore& settings_;
    Output output_;
    std::function<void()> quit_;
    runtime::Signal<const std::string&>::Connection logConnection_ = 0;
    runtime::Signal<const std::string&>::Connection screenLogConnection_ = 0;
    runtime::Signal<>::Connection probeConnection_ = 0;
    std::map<std::string, std::string> shownProbeResults_;
    platform::LoginStartManager loginStart_;
    bool quitApprovedWithPassword_ = false;
};

}  // namespace kalvora::app
