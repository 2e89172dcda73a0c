// kalvora-teacher itself: with a display it opens the window, SIGTERM ends it cleanly even with
// a quit password set (a kill, which the login unit restarts), losing the X server ends it with a
// clear record instead of a crash, and without a display it runs headless. The program uses the
// real network stack, so these cases run only inside a private namespace of scripts/netns (ctest:
// netns.DesktopProgram).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "platform/linux/LoginStartManager.hpp"
#include "support/XvfbServer.hpp"
#include "ui/TeacherProcess.hpp"

namespace kalvora::testing {
namespace {

TEST_F(DesktopProgram, SigtermEndsTheWindowedConsoleCleanlyWithoutAPrompt) {
    auto started = XvfbServer::start(1280, 800);
    if (auto* problem = std::get_if<std::string>(&started))
        GTEST_SKIP() << *problem;
    auto& server = *std::get<std::unique_ptr<XvfbServer>>(started);
    TeacherProcess teacher(home.path(), {"--report-first-frame"}, server.displayName());
    ASSERT_TRUE(teacher.started());
    ASSERT_TRUE(teacher.waitForOutput("first-frame", std::chrono::seconds(90))) << teacher.err();
    teacher.signal(SIGTERM);
    const auto status = teacher.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << teacher.err();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << teacher.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << teacher.err();
    EXPECT_EQ(teacher.err().find("ERROR: AddressSanitizer"), std::string::npos) << teacher.err();
}

TEST_F(DesktopProgram, LosingTheXServerEndsTheConsoleWithARecordNotACrash) {
    auto started = XvfbServer::start(1280, 800);
    if (auto* problem = std::get_if<std::string>(&started))
        GTEST_SKIP() << *problem;
    auto& server = *std::get<std::unique_ptr<XvfbServer>>(started);
    TeacherProcess teacher(home.path(), {"--report-first-frame"}, server.displayName());
    ASSERT_TRUE(teacher.waitForOutput("first-frame", std::chrono::seconds(90))) << teacher.err();
    server.kill();
    const auto status = teacher.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << teacher.err();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << teacher.err();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::ifstream log(home.path() / "state" / "kalvora" / "Kalvora-diag.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("與顯示伺服器的連線中斷"), std::string::npos) << text.str();
}

TEST_F(DesktopProgram, WithoutADisplayItRunsHeadless) {
    TeacherProcess teacher(home.path(), {}, std::nullopt);
    ASSERT_TRUE(teacher.started());
    teacher.write("status\nquit correct horse\n");  // the headless quit asks for the password too
    const auto status = teacher.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << teacher.err() << teacher.out();
    // Allowed by the password: ended for good, with the status the login unit leaves be.
    EXPECT_TRUE(WIFEXITED(*status) &&
                WEXITSTATUS(*status) == platform::LoginStartManager::approvedQuitExitStatus)
        << teacher.err();
    EXPECT_NE(teacher.err().find("以無視窗模式執行"), std::string::npos) << teacher.err();
    EXPECT_NE(teacher.out().find("online"), std::string::npos) << teacher.out();
}

TEST_F(DesktopProgram, ADisplayThatDoesNotAnswerIsReportedNotAborted) {
    // No X server listens on display 97 in this namespace.
    TeacherProcess teacher(home.path(), {}, std::string(":97"));
    ASSERT_TRUE(teacher.started());
    const auto status = teacher.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << teacher.err();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << teacher.err();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(teacher.err().find("無法連線到顯示伺服器 DISPLAY=:97"), std::string::npos)
        << teacher.err();
}

}  // namespace
}  // namespace kalvora::testing
