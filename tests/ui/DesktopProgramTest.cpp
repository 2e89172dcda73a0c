// kalvora-teacher itself: with a display it opens the window, SIGTERM ends it cleanly even with
// a quit password set, losing the X server ends it with a clear record instead of a crash, and
// without a display it runs headless. The program uses the real network stack, so these cases
// run only inside a private namespace of scripts/netns (ctest: netns.DesktopProgram).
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

#include "admin/QuitGuard.hpp"
#include "support/XvfbServer.hpp"
#include "ui/UiFixture.hpp"

namespace kalvora::testing {
namespace {

bool inNamespace() {
    const char* iface = std::getenv("KALVORA_NETNS_IFACE");
    return iface != nullptr && *iface != '\0';
}

// One run of the program with its own home, stdin, stdout and stderr.
class TeacherProcess {
  public:
    TeacherProcess(const std::filesystem::path& home, std::vector<std::string> arguments,
                   const std::optional<std::string>& display) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("XDG_STATE_HOME=" + (home / "state").string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("QT_QUICK_BACKEND=software");
        if (display)
            env.push_back("DISPLAY=" + *display);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        arguments.insert(arguments.begin(), KALVORA_TEACHER);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
        ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    }
    ~TeacherProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool started() const { return pid_ > 0; }
    void write(const std::string& text) {
        [[maybe_unused]] const auto n = ::write(stdin_, text.data(), text.size());
    }
    void signal(int number) { ::kill(pid_, number); }

    // Reads until `text` shows on stdout or the time runs out.
    bool waitForOutput(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || exited())
                return out_.find(text) != std::string::npos;
            drain(200);
        }
        return true;
    }
    // The exit status once the process has ended within `limit`.
    std::optional<int> wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited()) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            drain(100);
        }
        drain(0);
        return status_;
    }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    bool exited() {
        if (status_)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }
    void drain(int timeoutMs) {
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        ::poll(fds, 2, timeoutMs);
        char buffer[4096];
        for (auto [fd, text] : {std::pair{stdout_, &out_}, std::pair{stderr_, &err_}}) {
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                text->append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

class DesktopProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!inNamespace())
            GTEST_SKIP() << "runs the real console: only inside scripts/netns";
        std::filesystem::create_directories(home.path() / "config" / "kalvora");
        runtime::SettingsStore settings(home.path() / "config" / "kalvora" / "settings.json");
        // With a password set, any quit the console asks for itself would prompt.
        ASSERT_FALSE(
            admin::QuitGuard::setPassword(settings, "correct horse", std::nullopt).has_value());
    }
    TempDir home;
};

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
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << teacher.err();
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
