// One console per user and display, as the program does it: a second start on the display
// brings the first window to the front and ends with 0; a killed console never blocks the next
// start; the headless console is one per user. Runs with the other program tests inside
// scripts/netns (ctest: netns.DesktopProgram).
#include <xcb/xcb.h>

#include <chrono>
#include <thread>
#include <variant>

#include "app/ConsoleClaim.hpp"
#include "platform/linux/LoginStartManager.hpp"
#include "support/XvfbServer.hpp"
#include "ui/TeacherProcess.hpp"

namespace kalvora::testing {
namespace {

constexpr auto windowLimit = std::chrono::seconds(90);

std::optional<std::uint32_t> cardinalProperty(xcb_connection_t* c, xcb_window_t window,
                                              xcb_atom_t atom) {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<std::uint32_t> value;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
        value = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
    free(reply);
    return value;
}

// The top-level windows on screen from the bottom of the stack to the top: the process id that
// owns each (_NET_WM_PID), 0 for a window without one.
std::vector<std::pair<xcb_window_t, std::uint32_t>> viewableStack(XvfbServer& server) {
    auto* c = server.connection();
    auto* atomReply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
    const xcb_atom_t pidAtom =
        atomReply != nullptr ? atomReply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(atomReply);
    std::vector<std::pair<xcb_window_t, std::uint32_t>> out;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, server.root()), nullptr);
    if (tree == nullptr)
        return out;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool viewable =
            attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        if (viewable)
            out.emplace_back(children[i], cardinalProperty(c, children[i], pidAtom).value_or(0));
    }
    free(tree);
    return out;
}

bool topmostBelongsTo(XvfbServer& server, pid_t pid) {
    const auto stack = viewableStack(server);
    return !stack.empty() && stack.back().second == static_cast<std::uint32_t>(pid);
}

TEST_F(DesktopProgram, ASecondStartOnTheDisplayShowsTheFirstWindowAndEnds) {
    auto started = XvfbServer::start(1280, 800);
    if (auto* problem = std::get_if<std::string>(&started))
        GTEST_SKIP() << *problem;
    auto& server = *std::get<std::unique_ptr<XvfbServer>>(started);
    TeacherProcess first(home.path(), {"--report-first-frame"}, server.displayName());
    ASSERT_TRUE(first.waitForOutput("first-frame", windowLimit)) << first.err();

    // Another program's window covers the console, as a browser on the teacher's desk would.
    server.createWindow(0, 0, 1280, 800, 0x336699);
    server.sync();
    ASSERT_FALSE(topmostBelongsTo(server, first.pid()));

    TeacherProcess second(home.path(), {"--report-first-frame"}, server.displayName());
    const auto status = second.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the second console kept running\n" << second.err();
    ASSERT_TRUE(WIFEXITED(*status)) << second.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << second.err();
    EXPECT_EQ(second.err(), std::string(app::ConsoleClaim::shownLine) + "\n");
    EXPECT_EQ(second.out().find("first-frame"), std::string::npos) << "it opened a window";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!topmostBelongsTo(server, first.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(topmostBelongsTo(server, first.pid())) << "the first window was not raised";
    EXPECT_FALSE(first.wait(std::chrono::seconds(0)).has_value()) << first.err();

    // Another display is another desk: a console of its own starts there.
    auto otherStarted = XvfbServer::start(800, 600);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XvfbServer>>(otherStarted));
    auto& other = *std::get<std::unique_ptr<XvfbServer>>(otherStarted);
    TeacherProcess beside(home.path(), {"--report-first-frame"}, other.displayName());
    EXPECT_TRUE(beside.waitForOutput("first-frame", windowLimit)) << beside.err();
}

// A console that crashed, or was killed outright, leaves its lock file and socket behind; the
// next start (the login unit's restart) must run, not defer to the dead one.
TEST_F(DesktopProgram, AKilledConsoleNeverBlocksTheNextStart) {
    auto started = XvfbServer::start(1280, 800);
    if (auto* problem = std::get_if<std::string>(&started))
        GTEST_SKIP() << *problem;
    auto& server = *std::get<std::unique_ptr<XvfbServer>>(started);
    TeacherProcess killed(home.path(), {"--report-first-frame"}, server.displayName());
    ASSERT_TRUE(killed.waitForOutput("first-frame", windowLimit)) << killed.err();
    killed.signal(SIGKILL);
    const auto status = killed.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value() && WIFSIGNALED(*status));

    TeacherProcess next(home.path(), {"--report-first-frame"}, server.displayName());
    ASSERT_TRUE(next.waitForOutput("first-frame", windowLimit)) << next.err();
    EXPECT_EQ(next.err().find("已有教師端在執行"), std::string::npos) << next.err();
}

// The autostart entry's start on a desktop with no user service manager to hand it to (here:
// none can be reached without a runtime folder): the console runs itself.
TEST_F(DesktopProgram, TheAutostartEntrysStartWithoutAServiceManagerRunsTheConsoleItself) {
    auto started = XvfbServer::start(1280, 800);
    if (auto* problem = std::get_if<std::string>(&started))
        GTEST_SKIP() << *problem;
    auto& server = *std::get<std::unique_ptr<XvfbServer>>(started);
    platform::LoginStartManager login(home.path() / "config" / "systemd" / "user", [] {
        return std::optional<std::filesystem::path>(KALVORA_TEACHER);
    });
    login.setAutostartFolder(home.path() / "config" / "autostart");
    ASSERT_EQ(login.enable(), std::nullopt);
    TeacherProcess teacher(home.path(), {"--login-start", "--report-first-frame"},
                           server.displayName());
    ASSERT_TRUE(teacher.waitForOutput("first-frame", windowLimit)) << teacher.err();
}

TEST_F(DesktopProgram, ASecondHeadlessConsoleOfTheUserEndsAndTheFirstRunsOn) {
    TeacherProcess first(home.path(), {"--headless"}, std::nullopt);
    first.write("status\n");
    ASSERT_TRUE(first.waitForOutput("online", std::chrono::seconds(60))) << first.err();

    TeacherProcess second(home.path(), {"--headless"}, std::nullopt);
    const auto status = second.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << second.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.err();
    EXPECT_EQ(second.err(), std::string(app::ConsoleClaim::headlessRunningLine) + "\n");
    EXPECT_EQ(second.out(), "");

    // Started by the login unit itself (systemd names the process it started), a second console
    // ends with the status the unit does not restart on: else the unit would start it again
    // every 5 seconds beside the console that runs.
    const std::string h = home.path().string();
    const std::string command =
        "env -u XDG_RUNTIME_DIR -u DISPLAY -u WAYLAND_DISPLAY HOME='" + h + "' XDG_CONFIG_HOME='" +
        h + "/config' XDG_STATE_HOME='" + h + "/state' XDG_DATA_HOME='" + h +
        "/data' /bin/sh -c 'export SYSTEMD_EXEC_PID=$$; exec \"$0\" --headless' '" KALVORA_TEACHER
        "' </dev/null >/dev/null 2>&1";
    const int unitStatus = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(unitStatus));
    EXPECT_EQ(WEXITSTATUS(unitStatus), platform::LoginStartManager::approvedQuitExitStatus);

    first.write("quit correct horse\n");
    const auto firstStatus = first.wait(std::chrono::seconds(60));
    ASSERT_TRUE(firstStatus.has_value()) << first.err();
    EXPECT_TRUE(WIFEXITED(*firstStatus)) << first.err();
}

}  // namespace
}  // namespace kalvora::testing
