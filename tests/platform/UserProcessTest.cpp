// Starting a program as another user, as the student service does for the agent and the wipe:
// the child is that user through and through (uid, gid, groups), sees only the environment it was
// given and inherits no descriptor of the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/linux/UserProcess.hpp"

namespace kalvora::testing {
namespace {

using platform::SpawnRequest;
using platform::UserIdentity;

TEST(UserProcessTest, TheChildIsTheUserWithOnlyItsEnvironmentAndNoInheritedDescriptor) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a program as another user";
    const auto nobody = UserIdentity::lookup(65534);
    if (!nobody)
        GTEST_SKIP() << "no user with uid 65534 here";
    // A descriptor of ours that is not close-on-exec: the child must not get it all the same.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);

    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {
        "-c", "id -u; id -g; id -G; ls /proc/self/fd | wc -l; echo \"$HOME|$ONLY|$PATH\"; pwd"};
    request.environment = {"HOME=/nonexistent", "ONLY=this", "PATH=/usr/bin:/bin"};
    request.workingDirectory = "/";
    request.captureOutput = true;
    std::string error;
    auto child = platform::spawnAsUser(*nobody, request, &error);
    ::close(leaked);
    ASSERT_TRUE(child) << error;
    EXPECT_TRUE(child->pidfd.valid());
    const auto finished = platform::waitForOutput(*child, 4096);
    EXPECT_EQ(finished.exitStatus, 0);
    std::string groups;
    for (const auto g : nobody->groups)
        groups += (groups.empty() ? "" : " ") + std::to_string(g);
    // ls sees 0, 1, 2 and the folder it reads: 4.
    EXPECT_EQ(finished.output, std::to_string(nobody->uid) + "\n" + std::to_string(nobody->gid) +
                                   "\n" + groups + "\n4\n/nonexistent|this|/usr/bin:/bin\n/\n");
}

TEST(UserProcessTest, AProgramThatCannotStartIsReportedAndTheProcessGoneIsSafeToSignal) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a program as another user";
    const auto nobody = UserIdentity::lookup(65534);
    if (!nobody)
        GTEST_SKIP() << "no user with uid 65534 here";
    SpawnRequest request;
    request.program = "/nonexistent/program";
    request.captureOutput = true;
    auto child = platform::spawnAsUser(*nobody, request);
    ASSERT_TRUE(child);
    EXPECT_EQ(platform::waitForOutput(*child, 64).exitStatus, 127);
    // Reaped: its pidfd names a process that is gone, never a later one with the same pid.
    EXPECT_FALSE(platform::killProcess(child->pidfd.get()));
}

}  // namespace
}  // namespace kalvora::testing
