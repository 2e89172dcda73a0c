#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

// Who a process of the student service runs as when it works for a user: the account's uid,
// primary group and every supplementary group, as the password and group databases say.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::filesystem::path home;
    std::string shell;

    static std::optional<UserIdentity> lookup(uid_t uid);
};

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;    // after the program's name
    std::vector<std::string> environment;  // the whole environment, "NAME=value" each
    std::filesystem::path workingDirectory;
    bool captureOutput = false;  // standard output to a pipe the caller reads; else inherited
};

struct SpawnedProcess {
    pid_t pid = -1;
    runtime::UniqueFd pidfd;   // signals reach this process, never a later one with its pid
    runtime::UniqueFd output;  // the read end of its standard output, when captured
};

// Starts `request.program` as `user` in a session of its own: the child drops every group, then
// the gid, then the uid (each checked; it exits 127 when one fails) before it opens anything or
// runs a line of the program, and inherits no descriptor but its standard streams (standard
// input is /dev/null). Nothing, with `error` set, when it could not be started.
std::optional<SpawnedProcess> spawnAsUser(const UserIdentity& user, const SpawnRequest& request,
                                          std::string* error = nullptr);

// A descriptor that names process `pid` for signals (pidfd_open), or invalid when it is gone.
runtime::UniqueFd openProcess(pid_t pid);
// SIGKILL through a pidfd; false when the process was already gone.
bool killProcess(int pidfd);

// Reads what a captured child writes (at most `maxBytes`), waits for it to end and returns its
// output and exit status (-1: it did not end normally). Blocks: call from a worker.
struct Finished {
    std::string output;
    int exitStatus = -1;
};
Finished waitForOutput(SpawnedProcess& process, std::size_t maxBytes);

}  // namespace kalvora::platform
