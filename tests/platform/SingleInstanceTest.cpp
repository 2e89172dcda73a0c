// One program per user and display: the lock a running program holds, the show requests a later
// start hands it, and a lock left by a killed holder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/SeqPacketSocket.hpp"
#include "platform/linux/SingleInstance.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace kalvora::testing {
namespace {

using platform::SingleInstance;
namespace fs = std::filesystem;

constexpr SingleInstance::Options impatient{true, std::chrono::milliseconds(0)};

TEST(SingleInstance, ALaterStartAsksTheRunningOneAndTheNextStartAfterItEndsRunsItself) {
    TempDir home;
    const fs::path folder = home / "run" / "kalvora";
    auto first = SingleInstance::claim(folder, "teacher-x11-0");
    ASSERT_TRUE(std::holds_alternative<SingleInstance>(first));
    auto& running = std::get<SingleInstance>(first);
    EXPECT_FALSE(running.channelProblem().has_value());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(running.takeShowRequests(), 0);

    for (int start = 0; start < 2; ++start) {
        const auto later = SingleInstance::claim(folder, "teacher-x11-0");
        ASSERT_TRUE(std::holds_alternative<SingleInstance::AlreadyRunning>(later));
        EXPECT_TRUE(std::get<SingleInstance::AlreadyRunning>(later).asked);
    }
    EXPECT_EQ(running.takeShowRequests(), 2);
    EXPECT_EQ(running.takeShowRequests(), 0);

    // Another display is another console.
    EXPECT_TRUE(
        std::holds_alternative<SingleInstance>(SingleInstance::claim(folder, "teacher-x11-1")));

    first = SingleInstance::AlreadyRunning{};  // the running one ends
    EXPECT_FALSE(fs::exists(folder / "teacher-x11-0.socket"));
    EXPECT_TRUE(
        std::holds_alternative<SingleInstance>(SingleInstance::claim(folder, "teacher-x11-0")));
}

// A console killed outright (SIGKILL, a crash) leaves its lock file and socket behind; neither
// may keep the next one from starting.
TEST(SingleInstance, TheLockOfAKilledHolderIsTakenOverAndItsSocketReplaced) {
    TempDir home;
    const fs::path folder = home / "run";
    ASSERT_TRUE(std::holds_alternative<SingleInstance>(SingleInstance::claim(folder, "teacher")));
    // What a killed holder leaves: a socket nobody listens on (bound, never unlinked).
    { const auto stale = platform::SeqPacket::listen(folder / "teacher.socket", 0600); }
    ASSERT_TRUE(fs::is_socket(folder / "teacher.socket"));

    // Another process holds the lock (util-linux flock, which becomes the command holding it),
    // then is killed.
    const std::string lockFile = (folder / "teacher.lock").string();
    std::vector<std::string> args = {"/usr/bin/flock", "--exclusive", "--no-fork",
                                     lockFile,         "/bin/sleep",  "600"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t holder = -1;
    ASSERT_EQ(posix_spawn(&holder, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Until the holder has the lock a claim may still win; wait for it to lose.
    std::variant<SingleInstance, SingleInstance::AlreadyRunning, SingleInstance::Failure> claim =
        SingleInstance::Failure{};
    for (int i = 0; i < 200; ++i) {
        claim = SingleInstance::claim(folder, "teacher", impatient);
        if (!std::holds_alternative<SingleInstance>(claim))
            break;
        claim = SingleInstance::Failure{};
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(std::holds_alternative<SingleInstance::AlreadyRunning>(claim));
    // A holder without a socket (still starting) is not reached; the start says so.
    EXPECT_FALSE(std::get<SingleInstance::AlreadyRunning>(claim).asked);

    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto next = SingleInstance::claim(folder, "teacher", impatient);
    ASSERT_TRUE(std::holds_alternative<SingleInstance>(next));
    auto& running = std::get<SingleInstance>(next);
    ASSERT_GE(running.listener(), 0);
    const auto later = SingleInstance::claim(folder, "teacher", impatient);
    ASSERT_TRUE(std::holds_alternative<SingleInstance::AlreadyRunning>(later));
    EXPECT_TRUE(std::get<SingleInstance::AlreadyRunning>(later).asked);
    EXPECT_EQ(running.takeShowRequests(), 1);
}

// The console without a window: one per user, nothing to show, no socket.
TEST(SingleInstance, WithoutAChannelALaterStartOnlyLearnsThatOneRuns) {
    TempDir home;
    const SingleInstance::Options headless{false, std::chrono::milliseconds(2000)};
    auto first = SingleInstance::claim(home.path(), "teacher-headless", headless);
    ASSERT_TRUE(std::holds_alternative<SingleInstance>(first));
    EXPECT_LT(std::get<SingleInstance>(first).listener(), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto later = SingleInstance::claim(home.path(), "teacher-headless", headless);
    ASSERT_TRUE(std::holds_alternative<SingleInstance::AlreadyRunning>(later));
    EXPECT_FALSE(std::get<SingleInstance::AlreadyRunning>(later).asked);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
        << "nothing to wait for";
    EXPECT_FALSE(fs::exists(home / "teacher-headless.socket"));
}

TEST(SingleInstance, AFolderThatCannotBeMadeIsAFailureThatNamesIt) {
    TempDir home;
    writeFile(home / "file", "");
    const auto claim = SingleInstance::claim(home / "file" / "run", "teacher");
    ASSERT_TRUE(std::holds_alternative<SingleInstance::Failure>(claim));
    EXPECT_NE(std::get<SingleInstance::Failure>(claim).description.find((home / "file").string()),
              std::string::npos);
}

TEST(SingleInstance, TheDisplayKeyNamesTheServerNotTheScreen) {
    struct Case {
        std::string x11, wayland, key;
    };
    const Case cases[] = {
        {":0", "", "x11-0"},
        {":0.0", "wayland-0", "x11-0"},  // Xwayland in a Wayland session: still one key
        {":12.1", "", "x11-12"},
        {"localhost:10.0", "", "x11-localhost-10"},
        {"host/unix:3", "", "x11-host_unix-3"},
        {"", "wayland-1", "wayland-wayland-1"},
        {"", "/run/user/1000/wl.sock", "wayland-_run_user_1000_wl_sock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SingleInstance::displayKey(c.x11, c.wayland), c.key) << c.x11 << " " << c.wayland;
}

}  // namespace
}  // namespace kalvora::testing
