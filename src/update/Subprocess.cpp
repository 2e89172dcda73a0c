/*
 * Runs helper programs with posix_spawn, either waiting for them and collecting their output (run)
 * or starting them in a new session without waiting (spawnDetached). run creates two close-on-exec
 * pipes and maps their write ends onto the child's standard output and standard error. After
 * spawning it closes its own copies of those write ends, so that end-of-file arrives once the
 * child is gone. It then polls both read ends at 100 ms intervals, checking the cancel flag on
 * each pass, until both streams close, and only after that reaps the child. SpawnSetup holds the
 * spawn attributes and file actions and applies the same signal reset on both paths.
 */
#include "update/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/UniqueFd.hpp"

// The process environment: run copies it with the locale forced, and spawnDetached passes it on
// unchanged.
extern char** environ;

namespace kalvora::update {

using runtime::UniqueFd;

// The reasons are checked in a fixed order: spawn error, cancellation, overlong output, and only
// then the exit status with the tail of standard error. Only trailing line ends are trimmed.
std::string ProcessResult::failureText() const {
    if (spawnError)
        return *spawnError;
    if (cancelled)
        return "cancelled";
    if (outputTooLong)
        return "output too long";
    std::string text = "exit status " + std::to_string(exitStatus);
    if (!errors.empty())
        text += ": " + errors;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

namespace {

// Frees the spawn attributes and file actions however we leave.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with no blocked signals and default handling of the ones a console may
    // ignore, whatever the calling thread had.
    void resetSignals(short extraFlags) {
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attributes, &empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // POSIX_SPAWN_SETSIGMASK and POSIX_SPAWN_SETSIGDEF must be set, or the mask and default
        // set above are ignored; spawnDetached adds POSIX_SPAWN_SETSID through extraFlags.
        posix_spawnattr_setflags(
            &attributes,
            static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    }
};

// Drops any LC_ALL and LANGUAGE entries, then appends LC_ALL=C, which takes precedence over LANG
// and the other LC_ variables that remain.
std::vector<std::string> environmentWithCLocale() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE="))
            continue;
        env.emplace_back(entry);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

// The pointers refer to the strings' own buffers and end with the null terminator exec requires.
// The vector must stay alive and unchanged while they are in use, which is why both callers pass a
// local copy.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Retries waitpid after EINTR. It returns the exit code, or 128 plus the signal number (SIGKILL,
// which is 9, gives 137), and -1 when waitpid fails or the status is neither exit nor signal.
int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult Subprocess::run(const std::vector<std::string>& argv, const Options& options) {
    ProcessResult result;
    // args[0] is read below, so an empty argv must be refused first.
    if (argv.empty()) {
        result.spawnError = "no program";
        return result;
    }
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.spawnError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    // The ends are wrapped at once so that the early return after a failed second pipe still
    // closes them.
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result.spawnError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    SpawnSetup setup;
    // The child's standard input comes from /dev/null. Descriptors made by dup2 do not carry
    // close-on-exec, so 1 and 2 survive the exec while the original pipe descriptors close.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
    setup.resetSignals(0);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWithCLocale();
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a path. It returns the error number
    // rather than setting errno.
    if (const int rc = posix_spawn(&pid, args[0].c_str(), &setup.actions, &setup.attributes,
                                   argp.data(), envp.data());
        rc != 0) {
        result.spawnError = args[0] + ": " + std::strerror(rc);
        return result;
    }
    // While the parent still holds a write end, reading would never see end-of-file.
    outWrite.reset();
    errWrite.reset();

    bool killed = false;
    // Sends SIGKILL at most once. The loop keeps draining the pipes until the dying child's ends
    // close.
    const auto killOnce = [&] {
        if (!killed)
            kill(pid, SIGKILL);
        killed = true;
    };
    char buffer[65536];
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll ignores entries with a negative descriptor, which masks a stream that has already
        // closed.
        pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                         {errOpen ? errRead.get() : -1, POLLIN, 0}};
        // The 100 ms timeout limits how long a cancellation can go unnoticed while the child is
        // silent.
        const int ready = poll(fds, 2, 100);
        // Any poll error other than EINTR stops the reading, but the child is still waited for
        // below.
        if (ready < 0 && errno != EINTR)
            break;
        if (options.cancel != nullptr && options.cancel->load()) {
            result.cancelled = true;
            killOnce();
        }
        for (int i = 0; i < 2; ++i) {
            if (ready <= 0 || fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Both end-of-file and a read error mark that stream closed.
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            if (i == 0) {
                // A chunk that would push the output past maxOutput (16 MiB by default) is dropped
                // whole and the child is killed. Reading then continues until the pipes close.
                if (result.output.size() + static_cast<std::size_t>(n) > options.maxOutput) {
                    result.outputTooLong = true;
                    killOnce();
                    continue;
                }
                result.output.append(buffer, static_cast<std::size_t>(n));
            } else {
                result.errors.append(buffer, static_cast<std::size_t>(n));
                // Keeps only the last errorTail bytes: with 5000 bytes collected, the first 904
                // are erased.
                if (result.errors.size() > errorTail)
                    result.errors.erase(0, result.errors.size() - errorTail);
            }
        }
    }
    // The child is reaped only after both streams have closed.
    result.exitStatus = waitFor(pid);
    return result;
}

// No pipes are set up here, so the child's output goes wherever ours does. The function does not
// wait for the child.
std::optional<pid_t> Subprocess::spawnDetached(const std::vector<std::string>& argv,
                                               std::string& error) {
    if (argv.empty()) {
        error = "no program";
        return std::nullopt;
    }
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    setup.resetSignals(POSIX_SPAWN_SETSID);
    std::vector<std::string> args = argv;
    auto argp = pointers(args);
    pid_t pid = -1;
    if (const int rc = posix_spawn(&pid, args[0].c_str(), &setup.actions, &setup.attributes,
                                   argp.data(), environ);
        rc != 0) {
        error = args[0] + ": " + std::strerror(rc);
        return std::nullopt;
    }
    return pid;
}

}  // namespace kalvora::update
