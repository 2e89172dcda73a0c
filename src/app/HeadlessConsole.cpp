/*
 * Turns typed lines into calls on the shared TeacherViewModel, and the controller's signals into
 * output lines. The constructor first replays the log the controller already holds and any
 * classroom-key startup warning, then subscribes to new log lines, screen log lines and probe
 * result changes; the destructor removes those three subscriptions, whose lambdas capture this.
 * execute splits a line into a command word and the rest and dispatches on both, and any line it
 * cannot use goes to fail, which prints it after unknownCommandPrefix. statusLine and deskLines
 * read controller state into key=value lines for scripts.
 */
#include "app/HeadlessConsole.hpp"

#include <cmath>
#include <sstream>
#include <vector>

#include "admin/QuitGuard.hpp"
#include "app/ClassroomKeyLines.hpp"
#include "app/ConsoleIdentity.hpp"
#include "distribution/MulticastTransport.hpp"
#include "runtime/SettingsStore.hpp"
#include "ops/StressTestManager.hpp"
#include "protocol/ClassroomTools.hpp"
#include "protocol/RemoteInput.hpp"
#include "runtime/NumberText.hpp"

namespace kalvora::app {

HeadlessConsole::HeadlessConsole(std::shared_ptr<TeacherViewModel> controller, runtime::SettingsStore& settings,
                                 Output output, std::function<void()> quit)
    : controller_(std::move(controller)), settings_(settings), output_(std::move(output)), quit_(std::move(quit)) {
    // Replayed before subscribing, so lines logged before the console existed appear once, ahead
    // of new ones.
    for (const auto& line : controller_->log()) output_(line);
    if (auto warning = ClassroomKeyLines::startupWarning(runtime::processArguments(), settings_)) output_(*warning);
    // The screen log goes to the same output as the activity log; the console does not tell them
    // apart.
    logConnection_ = controller_->logAppended.connect([this](const std::string& line) { output_(line); });
    screenLogConnection_ =
        controller_->screenLogged.connect([this](const std::string& line) { output_(line); });
    // The window shows probe reports in a table; here each new or changed one becomes a line.
    probeConnection_ = controller_->probeResultsChanged.connect([this] {
        // shownProbeResults_ keeps the last text printed per name; operator[] inserts an empty
        // string for a new name, so a new non-empty report always counts as changed. An unchanged
        // report prints nothing, so a change signal for one machine does not repeat every other
        // report.
        for (const auto& [name, report] : controller_->probeResults()) {
            auto& shown = shownProbeResults_[name];
            if (shown == report) continue;
            shown = report;
            output_("組播探測報告 " + name + "：" + report);
        }
        // Once the controller holds no results at all, the memory is cleared, so a later report
        // with the same text as before is printed again.
        if (controller_->probeResults().empty()) shownProbeResults_.clear();
    });
}

HeadlessConsole::~HeadlessConsole() {
    controller_->logAppended.disconnect(logConnection_);
    controller_->screenLogged.disconnect(screenLogConnection_);
    controller_->probeResultsChanged.disconnect(probeConnection_);
}

// The whole line as typed is echoed, not just the word that failed.
void HeadlessConsole::fail(std::string_view line) { output_(std::string(unknownCommandPrefix) + std::string(line)); }

namespace {
// The first word and the rest (trimmed).
std::pair<std::string, std::string> splitCommand(std::string_view line) {
    // Only the first blank splits; e.g. "  message  hi there " gives {"message", "hi there"}, and
    // "status" gives {"status", ""}.
    const auto text = runtime::trimmed(line);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return {std::string(text), {}};
    return {std::string(text.substr(0, space)), std::string(runtime::trimmed(text.substr(space + 1)))};
}
}  // namespace

void HeadlessConsole::execute(std::string_view line) {
    const auto [command, rest] = splitCommand(line);
    // A blank or all-space line is ignored without an error line.
    if (command.empty()) return;
    auto& c = *controller_;
    // Most commands take either no argument or one, so the same word can mean two things ("lock"
    // versus "lock 10"), and "wake now" falls through to fail.
    const bool bare = rest.empty();
    // The words "all" and "none" are tested before a machine name, so they take precedence over a
    // peer named that way.
    if (command == "select" && rest == "all") {
        c.selectAll(true);
    } else if (command == "select" && rest == "none") {
        c.selectAll(false);
    } else if ((command == "select" || command == "deselect") && !bare) {
        // Checked here so that an unknown name prints an error; select itself ignores a name it
        // cannot find.
        if (c.peerNamed(rest) == nullptr) return fail(line);
        select(rest, command == "select");
    } else if (command == "lock" && bare) {
        c.sendLock();
    } else if (command == "lock") {
        // Minutes of a lock that lifts by itself.
        const auto minutes = runtime::parseInteger(rest, 1, protocol::maxTimedLockMinutes);
        if (!minutes) return fail(line);
        c.sendLockFor(static_cast<int>(*minutes));
    } else if (command == "logoff" && bare) {
        c.sendLogOff();
    } else if (command == "message" && !bare) {
        c.sendMessage(rest);
    } else if (command == "open" && !bare) {
        c.sendOpenUrl(rest);
    } else if (command == "wake" && bare) {
        c.wakeSelected();
    } else if (command == "unlock" && bare) {
        c.sendUnlock();
    } else if (command == "shutdown" && bare) {
        c.sendShutdown();
    } else if (command == "restart" && bare) {
        c.sendRestart();
    } else if (command == "wipe" && bare) {
        c.sendDeleteAllFiles();
    } else if (command == "launch" && !bare && rest.find(' ') == std::string::npos) {
        c.sendLaunchApp(rest);
    } else if (command == "brightness" && !bare) {
        const auto value = runtime::parseDouble(rest);
        // The range is 0 to 1 inclusive: "brightness 0.5" sends 0.5, while "brightness 50", "nan"
        // or "inf" fail.
        if (!value || !std::isfinite(*value) || *value < 0 || *value > 1) return fail(line);
        c.sendBrightness(*value);
    } else if (command == "admin-password" && !bare) {
        adminPassword(rest);
    } else if (command == "broadcast" && (rest == "start" || rest == "stop")) {
        if (rest == "start")
            c.startBroadcast();
        else
            c.stopBroadcast();
    } else if (command == "quality" && !bare) {
        const auto quality = capture::broadcastQualityFromRaw(rest);
        if (!quality) return fail(line);
        c.setBroadcastQuality(*quality);
    } else if (command == "transport" && (rest == "websocket" || rest == "udp")) {
        // The controller logs the switch, and only when the mode changes.
        c.setTransportMode(rest == "udp" ? TransportMode::udp : TransportMode::websocket);
    } else if (command == "parity" && !bare) {
        const auto choice = distribution::ParitySetting::fromWord(rest);
        if (!choice) return fail(line);
        c.setParityChoice(*choice);
    } else if (command == "display" && !bare) {
        const auto index = runtime::parseDouble(rest);
        // The index must be a whole number inside the display list: with two displays "display 1"
        // picks the second, while "display 1.5" or "display 2" fail.
        if (!index || *index != std::floor(*index) || *index < 0 ||
            *index >= static_cast<double>(c.availableDisplays().size()))
            return fail(line);
        c.selectDisplay(static_cast<int>(*index));
    } else if (command == "probe" && rest == "stop") {
        c.stopMulticastProbe();
    } else if (command == "probe" && !bare) {
        probe(rest);
    } else if (command == "stress" && !bare) {
        stress(rest);
    } else if ((command == "update" || command == "channel") && !bare) {
        // Both return false for a subcommand they do not know, which ends in the same error line
        // as an unknown command.
        if (!(command == "update" ? update(rest) : channel(rest))) return fail(line);
    } else if (command == "status" && bare) {
        output_(statusLine());
    } else if (command == "multicast-group" && !bare) {
        multicastGroup(rest);
    } else if (command == "monitor" && (rest == "on" || rest == "off")) {
        c.setMonitoring(rest == "on");
    } else if (command == "input" && !bare) {
        // Remote help without a window: the events as the command carries them.
        const auto input = protocol::RemoteInput::decode(std::string(rest));
        // Needs both a decodable argument and an open screen view; otherwise nothing is sent.
        if (!input || !c.viewedScreen()) return fail(line);
        c.sendRemoteInput(input->events);
    } else if (command == "show" && rest == "stop") {
        c.stopShowing();
    } else if (command == "show" && !bare) {
        // The view is opened first, so showToClass has that machine's screen to show.
        const StudentPeer* p = c.peerNamed(rest);
        if (p == nullptr) return fail(line);
        c.openScreenView(p->id);
        c.showToClass();
    } else if (command == "view" && rest == "close") {
        c.closeScreenView();
    } else if (command == "view" && !bare) {
        const StudentPeer* p = c.peerNamed(rest);
        if (p == nullptr) return fail(line);
        c.openScreenView(p->id);
    } else if (command == "desks" && bare) {
        for (const auto& text : deskLines()) output_(text);
    } else if (command == "quit") {
        // Any rest, empty included, is passed on as the password; quit decides what it needs.
        quit(rest);
    } else if (command == "login-start" && (rest == "on" || rest == "off" || rest == "status")) {
        loginStartCommand(rest);
    } else if (command == "pin" && (rest == "generate" || rest == "status")) {
        // Only "generate" and "status" reach here, the words ClassroomKeyLines::run is given.
        const auto lines = ClassroomKeyLines::run(rest, runtime::processArguments(), settings_);
        for (const auto& text : *lines) output_(text);
    } else if (command == "identity" && bare) {
        for (const auto& text : ConsoleIdentity::lines()) output_(text);
    } else {
        fail(line);
    }
}

void HeadlessConsole::probe(std::string_view arguments) {
    // Exactly four numbers separated by whitespace, passed in order; e.g. "probe 1 2 3 4" starts a
    // probe, while three numbers or one non-numeric word fail.
    std::istringstream words{std::string(arguments)};
    std::vector<double> numbers;
    for (std::string w; words >> w;) {
        const auto value = runtime::parseDouble(w);
        if (!value) return fail("probe " + std::string(arguments));
        numbers.push_back(*value);
    }
    if (numbers.size() != 4) return fail("probe " + std::string(arguments));
    controller_->startMulticastProbe(numbers[0], numbers[1], numbers[2], numbers[3]);
}

void HeadlessConsole::stress(std::string_view argument) {
    auto& manager = controller_->stressTest();
    if (argument == "stop") {
        manager.stopTest();
    } else if (argument == "report") {
        output_(manager.generateReport());
    } else if (argument.rfind("export ", 0) == 0) {
        // The path is the rest of the line: it may hold blanks.
        const std::string path(runtime::trimmed(argument.substr(7)));
        // saveReport returns an error text on failure and nothing on success.
        if (const auto error = manager.saveReport(path)) {
            output_(*error);
        } else {
            output_("壓測報告已匯出：" + path);
        }
    } else if (const auto target = ops::stressTestTargetFromShortLabel(argument)) {
        manager.startTest(*target);
    } else {
        fail("stress " + std::string(argument));
    }
}

void HeadlessConsole::select(std::string_view name, bool selected) {
    if (const StudentPeer* p = controller_->peerNamed(std::string(name))) controller_->setSelected(p->id, selected);
}

void HeadlessConsole::adminPassword(std::string_view arguments) {
    std::istringstream words{std::string(arguments)};
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    // One or two words: the new password, then the old one.
    if (parts.empty() || parts.size() > 2) return fail("admin-password …");
    std::optional<std::string> old;
    // The old password is passed only when one is already stored; with none stored a second word
    // is ignored.
    if (admin::QuitGuard::hasPassword(settings_) && parts.size() == 2) old = parts[1];
    if (const auto error = admin::QuitGuard::setPassword(settings_, parts[0], old)) {
        output_("⚠️ " + std::string(admin::QuitGuard::description(*error)));
        return;
    }
    // Stored locally either way; "broadcast" is claimed only when some machine got it.
    if (controller_->sendSetAdminPassword(parts[0]) > 0) {
        controller_->appendLog("已成功更新並廣播管理員密碼");
    } else {
        controller_->appendLog("⚠️ 已更新本機管理員密碼，但沒有學生端收到");
    }
}

void HeadlessConsole::multicastGroup(std::string_view argument) {
    // As the settings window stores it: the next broadcast is sent to it, and announced.
    using distribution::MulticastTransport;
    // "default" removes the stored key rather than writing the default group, and the default
    // group is only used for the log line.
    const bool reset = argument == "default";
    const auto group = reset ? std::optional(std::string(MulticastTransport::defaultGroup))
                             : MulticastTransport::groupFromText(argument);
    // groupFromText gives nothing for text it does not accept, and then nothing is stored.
    if (!group) return fail("multicast-group " + std::string(argument));
    const bool saved = reset ? settings_.remove(MulticastTransport::groupSettingKey)
                             : settings_.setString(MulticastTransport::groupSettingKey, *group);
    if (!saved) {
        output_("⚠️ 無法儲存設定");
        return;
    }
    // Logged through the controller, so it reaches the output through the logAppended
    // subscription.
    controller_->appendLog("多播群組已設為 " + *group + "（下次開始廣播時生效）");
}

// A single line of key=value pairs; size and streaming appear only while broadcasting, parity and
// loss_est only when that broadcast uses multicast.
std::string HeadlessConsole::statusLine() const {
    const auto& c = *controller_;
    std::ostringstream out;
    out << "status online=" << c.onlineCount() << " peers=" << c.peers().size()
        << " selected=" << c.selectedIDs().size() << " broadcast=" << (c.broadcastActive() ? "on" : "off");
    if (c.broadcastActive()) out << " size=" << c.streamSizeWord() << " streaming=" << c.activeStreamingIDs().size();
    // The parity the multicast stream is sent with, and the loss automatic parity estimates.
    if (c.broadcastActive() && c.effectiveUseMulticast())
        out << " parity=" << distribution::ParitySetting::layoutText(c.parityLayout())
            << " loss_est=" << c.estimatedMulticastLoss();
    out
        << " relays=" << c.activeRelayIDs().size() << " latency_ms=" << c.averageLatency()
        << " locked=" << (c.isLocked() ? "yes" : "no");
    // What the machines themselves say, after what the console asked for.
    const auto summary = c.deliverySummary();
    // Counted from each peer's own flag, separately from the controller's online count.
    const auto unresponsive = std::count_if(c.peers().begin(), c.peers().end(),
                                            [](const StudentPeer& p) { return p.unresponsive; });
    out << " unresponsive=" << unresponsive << " reported_locked=" << summary.locked;
    if (c.broadcastActive())
        out << " watching=" << summary.watching << "/" << summary.receivers << " fallback=" << summary.fallback
            << " unconfirmed=" << summary.unconfirmed;
    // Last: the summary has blanks of its own.
    out << " topology=" << c.relayTopologySummary();
    return out.str();
}

// Per machine: a desk line, a desk-wake line when offline and a desk-screen line when there is a
// picture or a note; then the view, screen wall, delivery and missing lines.
std::vector<std::string> HeadlessConsole::deskLines() const {
    const auto& c = *controller_;
    std::vector<std::string> lines;
    for (const auto& p : c.peers()) {
        const DeskStatus s = c.deskStatusOf(p);
        // Unresponsive wins; online needs both the peer's flag and a live connection, so a peer
        // marked online without a connection reads offline.
        const char* presence = p.unresponsive ? "unresponsive" : p.isOnline && c.hasConnection(p.id) ? "online" : "offline";
        std::string line = "desk " + p.name + " presence=" + presence + " lock=" + s.lockText +
                           " confirmed=" + (s.confirmed ? "yes" : "no");
        if (!s.lockDetail.empty()) line += " lock_detail=" + s.lockDetail;
        if (!s.deliveryText.empty()) line += " delivery=" + s.deliveryText + " detail=" + s.deliveryDetail;
        lines.push_back(std::move(line));
        // What waking a machine that is off needs: the network cards it told of.
        if (!p.isOnline)
            lines.push_back("desk-wake " + p.name + " cards=" + std::to_string(p.networkCards.size()) +
                            (p.remembered ? " known=earlier" : ""));
        // The machine's own screen on a line of its own: its newest thumbnail (number and
        // size), or why it has none.
        const DeskScreen screen = c.deskScreenOf(p);
        std::string shown;
        // The picture is listed only when the desk screen says it shows one and the newest
        // thumbnail has an image; e.g. sequence 12 at 320 by 180 reads " picture=12@320x180".
        if (const auto picture = c.screenPicture(p.id, protocol::WatchMode::thumbnail);
            screen.showsPicture && picture && picture->image)
            shown = " picture=" + std::to_string(picture->seq) + "@" + std::to_string(picture->image->width) + "x" +
                    std::to_string(picture->image->height);
        if (!screen.note.empty()) shown += " note=" + screen.note;
        // With neither picture nor note the machine gets no desk-screen line.
        if (!shown.empty()) lines.push_back("desk-screen " + p.name + shown);
    }
    if (const auto& viewed = c.viewedScreen()) {
        const auto picture = c.screenPicture(*viewed, protocol::WatchMode::view);
        const StudentPeer* p = c.peer(*viewed);
        // A viewed id no longer in the peer list is shown by its id instead of a name.
        std::string line = "view " + (p ? p->name : *viewed);
        if (picture && picture->image)
            line += " picture=" + std::to_string(picture->seq) + "@" + std::to_string(picture->image->width) + "x" +
                    std::to_string(picture->image->height);
        lines.push_back(std::move(line));
    }
    if (const auto wall = c.screenWall()) {
        const auto n = wall->counts();
        lines.push_back("screens shown=" + std::to_string(n.shown) + " not_in_roster=" + std::to_string(n.notInRoster) +
                        " unreadable=" + std::to_string(n.unreadable) + " too_fast=" + std::to_string(n.tooFast) +
                        " overflow=" + std::to_string(n.overflow) + " undecodable=" + std::to_string(n.undecodable) +
                        " waiting_keyframe=" + std::to_string(n.waitingKeyframe));
    }
    lines.push_back("delivery " + TeacherViewModel::deliveryLine(c.deliverySummary(), c.broadcastActive()));
    // One line per receiver the delivery summary lists as missing, after the delivery line.
    for (const auto& [name, reason] : c.deliverySummary().missing) lines.push_back("missing " + name + " " + reason);
    return lines;
}

}  // namespace kalvora::app
