/*
 * Starts the teacher program as a child process with posix_spawn, giving it an environment whose
 * HOME and XDG directories point into a test home and pipes for its stdin, stdout and stderr.
 * Tests write to its stdin, then call waitForOutput or wait. Both loop over drain, which copies
 * whatever the nonblocking pipes hold into out_ and err_, and exited, which reaps the child with
 * WNOHANG and caches its status. The destructor kills and reaps a child that has not yet been
 * reaped, then closes the parent's pipe ends. DesktopProgram skips outside the namespace and
 * stores a quit password under its temporary home before each test.
 */
#pragma once

// kalvora-teacher run as a program, for the tests that start it: its own home, stdin, stdout and
// stderr, and a fixture with the quit password set. The program uses the real network stack, so
// the fixture runs only inside a private namespace of scripts/netns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "admin/QuitGuard.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {

// An empty value counts the same as an unset one.
inline bool inNamespace() {
    const char* iface = std::getenv("KALVORA_NETNS_IFACE");
    return iface != nullptr && *iface != '\0';
}

// One run of the program with its own home, stdin, stdout and stderr.
class TeacherProcess {
  public:
    TeacherProcess(const std::filesystem::path& home, std::vector<std::string> arguments,
                   const std::optional<std::string>& display) {
        // Copies the parent environment except display, HOME and XDG entries, so the child neither
        // shares the tester's config nor reaches a display unless one is passed. rfind(prefix, 0)
        // == 0 is a prefix test, since it only compares at position 0.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) {
                continue;
            }
            env.push_back(entry);
        }
        // These lay out home/config the same way DesktopProgram does, so the child reads the
        // settings.json written there.
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("XDG_STATE_HOME=" + (home / "state").string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("QT_QUICK_BACKEND=software");
        // With no display, the child gets neither DISPLAY nor WAYLAND_DISPLAY.
        if (display)
            env.push_back("DISPLAY=" + *display);
        // envp and argv point into the strings of env and arguments, which must stay alive until
        // posix_spawn returns. They are locals of this constructor, so they do.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The program path is both argv[0] and the path posix_spawn runs, with no PATH search.
        arguments.insert(arguments.begin(), KALVORA_TEACHER);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // O_CLOEXEC keeps the extra pipe ends out of the child. The dup2 actions create
        // descriptors 0 to 2 without close-on-exec, so only those reach it.
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // On failure pid_ is -1, so started() reports false and the destructor kills nothing.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps the write end of stdin and the read ends of stdout and stderr. It has
        // already closed the child's ends, so reads see end of file once the child exits.
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
        ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    }
    // Only a child that has not been reaped is killed: after waitpid its pid may belong to another
    // process.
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
    pid_t pid() const { return pid_; }
    // A single write call, with its byte count discarded.
    void write(const std::string& text) {
        [[maybe_unused]] const auto n = ::write(stdin_, text.data(), text.size());
    }
    void signal(int number) { ::kill(pid_, number); }

    // Reads until `text` shows on stdout or the time runs out.
    bool waitForOutput(const std::string& text, std::chrono::seconds limit) {
        // The search also covers output read by earlier calls. With no output, a 5 s limit polls
        // about 25 times at 200 ms each.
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
        // Draining while waiting keeps a chatty child from blocking on a full pipe.
        while (!exited()) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            drain(100);
        }
        // drain(0) collects what is left after exit without waiting.
        drain(0);
        // This is the raw waitpid status, so callers decode it with WIFEXITED and WEXITSTATUS.
        return status_;
    }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // The status is cached because waitpid reports a child only once.
    bool exited() {
        if (status_)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }
    // Waits up to timeoutMs for either pipe, then reads each one until read returns 0 at end of
    // file or -1 with nothing left, since the pipes are nonblocking.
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
    // Set once the child has been reaped; it marks that the child must not be killed again.
    std::optional<int> status_;
};

class DesktopProgram : public ::testing::Test {
  protected:
    // The settings path matches XDG_CONFIG_HOME/kalvora/settings.json in the child's environment.
    // setPassword returns a value only on failure.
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

}  // namespace kalvora::testing
