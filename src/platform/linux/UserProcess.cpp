/*
 * Runs programs as a given account and collects their results. lookup reads the account's ids,
 * home, shell and supplementary groups; spawnAsUser forks a child that takes on those ids and
 * execs the program, and waitForOutput reads the optional captured stdout and then reaps the
 * child. spawnAsUser never waits itself; the pidfd it opens lets killProcess signal that very
 * child.
 */
#include "platform/linux/UserProcess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalvora::platform {

using runtime::UniqueFd;

std::optional<UserIdentity> UserIdentity::lookup(uid_t uid) {
    // sysconf may give -1 for no limit, in which case 16384 bytes are tried; ERANGE doubles the
    // buffer until the entry fits.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // No entry, or any error other than ERANGE, leaves found null.
    if (found == nullptr)
        return std::nullopt;
    UserIdentity user;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.name = entry.pw_name;
    user.home = entry.pw_dir ? entry.pw_dir : "/";
    user.shell = entry.pw_shell ? entry.pw_shell : "";
    int count = 32;
    user.groups.resize(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist returns -1 and sets count to the size needed; the
    // last resize trims to the real count, e.g. from 32 slots down to 5 groups.
    while (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) < 0)
        user.groups.resize(static_cast<std::size_t>(count));
    user.groups.resize(static_cast<std::size_t>(count));
    return user;
}

UniqueFd openProcess(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool killProcess(int pidfd) {
    // SIGKILL through a pidfd reaches only the process it was opened for; a negative descriptor
    // returns false without any call.
    return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

std::optional<SpawnedProcess> spawnAsUser(const UserIdentity& user, const SpawnRequest& request,
                                          std::string* error) {
    const auto fail = [error](const std::string& what) -> std::optional<SpawnedProcess> {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return std::nullopt;
    };
    // Everything the child needs is made before the fork: after it, only system calls.
    std::string program = request.program.string();
    // argv[0] is the program path, which execve runs without a PATH search, so the program must be
    // given as a path.
    std::vector<std::string> argumentText{program};
    argumentText.insert(argumentText.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argumentText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment is exactly request.environment; nothing is inherited from this
    // process.
    std::vector<std::string> environmentText = request.environment;
    std::vector<char*> envp;
    for (auto& e : environmentText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string directory =
        request.workingDirectory.empty() ? std::string("/") : request.workingDirectory.string();

    // The child's stdin is /dev/null, so it cannot read this process's input.
    UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.valid())
        return fail("/dev/null");
    int pipeFds[2] = {-1, -1};
    // Without captureOutput both ends stay -1, writeEnd is invalid, and the child keeps the
    // inherited stdout.
    if (request.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return fail("pipe");
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    const pid_t pid = ::fork();
    if (pid < 0)
        return fail("fork");
    if (pid == 0) {
        // The child: its own session, so that signals meant for the service never reach it.
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s)
            ::signal(s, SIG_DFL);
        // dup2 clears O_CLOEXEC on descriptors 0 and 1, so they survive execve; close_range then
        // closes every descriptor from 3 up, the originals included, and any failure exits with
        // 127.
        if (::dup2(devNull.get(), 0) < 0 || (writeEnd.valid() && ::dup2(writeEnd.get(), 1) < 0))
            ::_exit(127);
        ::syscall(SYS_close_range, 3, ~0U, 0);
        // Groups and gid are set first, while still privileged; after setresuid gives up root,
        // neither call would be allowed.
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
            ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0)
            ::_exit(127);
        // Root must be gone for good before the program runs.
        if (user.uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0))
            ::_exit(127);
        // A working directory that cannot be entered falls back to "/".
        if (::chdir(directory.c_str()) != 0 && ::chdir("/") != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // With the parent's write end closed, reads in waitForOutput see end of file once every holder
    // of the child's stdout has exited.
    writeEnd.reset();
    SpawnedProcess spawned;
    spawned.pid = pid;
    // The child stays unreaped until waitForOutput, so its pid cannot be reused before this pidfd
    // is opened.
    spawned.pidfd = openProcess(pid);
    spawned.output = std::move(readEnd);
    return spawned;
}

Finished waitForOutput(SpawnedProcess& process, std::size_t maxBytes) {
    Finished finished;
    if (process.output.valid()) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(process.output.get(), buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // Bytes past maxBytes are read and dropped, so the child never stalls on a full pipe:
            // with maxBytes 6000, the first read keeps 4096, the next 1904, and later reads keep
            // 0.
            const std::size_t room = maxBytes - std::min(maxBytes, finished.output.size());
            finished.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }
    int status = 0;
    pid_t r = -1;
    do {
        r = ::waitpid(process.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // exitStatus is set only for a normal exit; death by a signal or a failed waitpid leaves the
    // default.
    if (r == process.pid && WIFEXITED(status))
        finished.exitStatus = WEXITSTATUS(status);
    return finished;
}

}  // namespace kalvora::platform
