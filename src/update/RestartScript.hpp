#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/UpdateError.hpp"

namespace kalvora::update::RestartScript {

// The hand-over: bash waits at most 50 × 0.2 s for the console (argument 1, a process id) to
// end, replaces the installed folder (argument 2) with the staged one (argument 3) when the
// staged copy exists, starts the console from the installed folder with the remaining
// arguments, and deletes itself. The replacement never leaves the folder half-written: the copy
// is made beside it and renamed into place, and the old folder is put back if that fails.
extern const std::string_view text;

inline constexpr const char* shell = "/bin/bash";

// Writes the script to tempDir as "kalvora_apply_<UUID>.sh" (mode 0755, atomically) and starts it
// in a session of its own. Returns the shell's process id.
Outcome<pid_t> launch(const std::filesystem::path& tempDir, pid_t consolePid,
                      const std::filesystem::path& current, const std::filesystem::path& staged,
                      const std::vector<std::string>& arguments);

}  // namespace kalvora::update::RestartScript
