// runStudentDesktop as the student program runs it, in a process of its own on the private X
// server: the agent starts once the loop runs, SIGTERM stops it and ends the program cleanly,
// an agent that cannot start ends it with 1, and without a display nothing starts.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <string>
#include <vector>

#include "ui/student/StudentUiFixture.hpp"

extern char** environ;

namespace kalvora::testing {

namespace {

class Probe {
  public:
    Probe(const std::vector<std::string>& arguments, const std::string& display) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "DISPLAY=", 8) != 0)
                env.emplace_back(*e);
        }
        if (!display.empty())
            env.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{KALVORA_STUDENT_DESKTOP_PROBE};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Probe() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }
    bool running() const { return pid_ > 0; }

    // Reads stdout until it holds `line` (or the program closes it).
    bool waitForLine(const std::string& line) {
        while (output_.find(line + "\n") == std::string::npos) {
            char buffer[256];
            const auto n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void signal(int number) { ::kill(pid_, number); }
    // The exit code, after reading the rest of stdout.
    int finish() {
        char buffer[256];
        for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;)
            output_.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

}  // namespace

TEST(StudentDesktopProgram, StartsTheAgentOnceTheLoopRunsAndStopsItOnSigterm) {
    auto& environment = StudentUiEnvironment::instance();
    if (!environment.ready())
        GTEST_SKIP() << "no private X server: " << environment.problem;
    Probe probe({}, environment.server->displayName());
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.waitForLine("started")) << probe.output();
    probe.signal(SIGTERM);
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "started\nstopped\n");
}

TEST(StudentDesktopProgram, AnAgentThatCannotStartOrNoDisplayEndsItWithOne) {
    auto& environment = StudentUiEnvironment::instance();
    if (!environment.ready())
        GTEST_SKIP() << "no private X server: " << environment.problem;
    {
        Probe probe({"--fail-start"}, environment.server->displayName());
        ASSERT_TRUE(probe.running());
        EXPECT_EQ(probe.finish(), 1);
        EXPECT_EQ(probe.output(), "");
    }
    // No display at all, or one named that does not answer (a session already gone): a clear
    // end with 1, not Qt's abort.
    for (const char* display : {"", ":999"}) {
        SCOPED_TRACE(display);
        Probe probe({}, display);
        ASSERT_TRUE(probe.running());
        EXPECT_EQ(probe.finish(), 1);
        EXPECT_EQ(probe.output(), "");
    }
}

}  // namespace kalvora::testing
