/*
 * Starts a dbus-daemon child with a generated configuration in the bus's temporary folder and
 * learns its address from the daemon's standard output through a pipe. start returns either the
 * running bus or a reason string. The destructor terminates and reaps the child when one was
 * spawned.
 */
#include "support/PrivateBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace kalvora::testing {

namespace {

constexpr const char* daemonProgram = "/usr/bin/dbus-daemon";

// The daemon listens on a Unix socket at the given path and accepts only EXTERNAL authentication.
// Its default policy allows sending to, eavesdropping on and owning any name.
std::string config(const std::filesystem::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

std::variant<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start() {
    if (::access(daemonProgram, X_OK) != 0)
        return std::string("dbus-daemon is not installed");
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    const auto conf = bus->folder_ / "bus.conf";
    writeFile(conf, config(bus->folder_ / "bus"));

    int fds[2];
    // Both pipe ends are close-on-exec. dup2 onto standard output gives the child a copy without
    // that flag, so only stdout stays connected after exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string configArgument = "--config-file=" + conf.string();
    std::string program = daemonProgram;
    std::string nofork = "--nofork";
    std::string print = "--print-address";
    std::string confArg = configArgument;
    char* argv[] = {program.data(), confArg.data(), nofork.data(), print.data(), nullptr};
    const int spawned = ::posix_spawn(&bus->pid_, daemonProgram, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        // pid_ is reset so the destructor does not signal a process that was never spawned.
        bus->pid_ = -1;
        return std::string("dbus-daemon could not be started");
    }
    // The daemon prints its address once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in 200 ms slices for at most 10 s, stopping at the first newline, at end of file or on
    // a read error.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0)
        return std::string("dbus-daemon did not print its address");
    bus->address_ = line.substr(0, end);
    return bus;
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is retried only while a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kalvora::testing
