#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kalvora::update {

struct ProcessResult {
    // Set when the program could not be started at all.
    std::optional<std::string> spawnError;
    // The exit status, or 128 + the signal that ended it.
    int exitStatus = -1;
    std::string output;  // standard output
    std::string errors;  // standard error, at most its last errorTail bytes
    bool outputTooLong = false;
    bool cancelled = false;

    bool succeeded() const {
        return !spawnError && exitStatus == 0 && !outputTooLong && !cancelled;
    }
    // One line for the diagnostic log: why it failed.
    std::string failureText() const;
};

// Runs helper programs (tar) directly, never through a shell, so that names taken from an
// archive or a URL can never become part of a command.
class Subprocess {
  public:
    struct Options {
        // Output beyond this ends the program (a listing cannot grow without bound).
        std::size_t maxOutput = 16u << 20;
        // Checked while the program runs; when it turns true the program is killed.
        const std::atomic<bool>* cancel = nullptr;
    };
    static constexpr std::size_t errorTail = 4096;

    // Waits for the program. Standard input is /dev/null; the environment is inherited with
    // LC_ALL=C, so that tools print in one known format.
    static ProcessResult run(const std::vector<std::string>& argv, const Options& options);
    static ProcessResult run(const std::vector<std::string>& argv) { return run(argv, Options{}); }

    // Starts a program in a session of its own (it outlives us and our terminal), standard input
    // from /dev/null, output inherited. Returns its process id, or the error text.
    static std::optional<pid_t> spawnDetached(const std::vector<std::string>& argv,
                                              std::string& error);
};

}  // namespace kalvora::update
