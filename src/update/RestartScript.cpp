/*
 * Writes the hand-over bash script to a uniquely named file in tempDir and starts it detached, so
 * that it can replace the installation once the console has exited. launch first writes the text
 * to a hidden ".tmp" name, sets mode 0755 and then renames it to the final name, so the final path
 * never holds a partly written script. Every failure path removes whatever file it has created so
 * far. The spawned shell receives the console's process id and the two folder paths ahead of the
 * extra arguments, matching the script's $1 to $3 and the "$@" left after "shift 3".
 */
#include "update/RestartScript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/UniqueFd.hpp"
#include "runtime/Uuid.hpp"
#include "update/Subprocess.hpp"

namespace kalvora::update::RestartScript {

namespace fs = std::filesystem;

// The script deletes its own file ("rm -f $0") as its last step, so launch removes the file itself
// only when the shell could not be started.
const std::string_view text = R"SH(#!/bin/bash
PID=$1
TARGET_APP="$2"
STAGED_APP="$3"
shift 3

COUNT=0
while kill -0 "$PID" 2>/dev/null && [ "$COUNT" -lt 50 ]; do
    sleep 0.2
    COUNT=$((COUNT + 1))
done

if [ -d "$STAGED_APP" ] && [ -n "$TARGET_APP" ]; then
    rm -rf "$TARGET_APP.new" "$TARGET_APP.old"
    if cp -a "$STAGED_APP" "$TARGET_APP.new"; then
        if [ ! -e "$TARGET_APP" ] || mv -T "$TARGET_APP" "$TARGET_APP.old"; then
            if mv -T "$TARGET_APP.new" "$TARGET_APP"; then
                rm -rf "$TARGET_APP.old" "$STAGED_APP"
            elif [ -e "$TARGET_APP.old" ]; then
                mv -T "$TARGET_APP.old" "$TARGET_APP"
            fi
        fi
    fi
    rm -rf "$TARGET_APP.new"
fi

"$TARGET_APP/bin/kalvora-teacher" "$@" &
rm -f "$0"
)SH";

namespace {
// Builds a fileError from the path and the errno value passed in; callers save errno before
// calling unlink, which may change it.
UpdateError failed(const std::string& what, int error) {
    return UpdateError::of(UpdateError::Kind::fileError,
                           "無法準備更新腳本：" + what + "：" + std::strerror(error));
}
}  // namespace

Outcome<pid_t> launch(const fs::path& tempDir, pid_t consolePid, const fs::path& current,
                      const fs::path& staged, const std::vector<std::string>& arguments) {
    const std::string id = runtime::randomUuidText();
    const fs::path script = tempDir / ("kalvora_apply_" + id + ".sh");
    const fs::path partial = tempDir / (".kalvora_apply_" + id + ".sh.tmp");
    {
        // With O_CREAT, O_EXCL refuses any existing entry of that name, a symbolic link included.
        // O_CLOEXEC keeps the descriptor out of the spawned shell.
        runtime::UniqueFd fd(
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
        if (!fd.valid())
            return failed(partial.string(), errno);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write that returns 0 makes no progress, so it is reported as ENOSPC rather
                // than retried forever.
                const int error = n < 0 ? errno : ENOSPC;
                ::unlink(partial.c_str());
                return failed(partial.string(), error);
            }
            done += static_cast<std::size_t>(n);
        }
        // The descriptor is closed through release() so that close's error can be checked, and
        // UniqueFd is left owning nothing.
        if (::fchmod(fd.get(), 0755) != 0 || ::close(fd.release()) != 0) {
            const int error = errno;
            ::unlink(partial.c_str());
            return failed(partial.string(), error);
        }
    }
    // rename within tempDir puts the finished script under its final name in a single step.
    if (::rename(partial.c_str(), script.c_str()) != 0) {
        const int error = errno;
        ::unlink(partial.c_str());
        return failed(script.string(), error);
    }
    // The order must match the script: the shell runs the script path as $0, followed by PID,
    // TARGET_APP and STAGED_APP.
    std::vector<std::string> argv{shell, script.string(), std::to_string(consolePid),
                                  current.string(), staged.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string error;
    const auto pid = Subprocess::spawnDetached(argv, error);
    // A script that never started would never delete itself, so it is removed here.
    if (!pid) {
        ::unlink(script.c_str());
        return UpdateError::of(UpdateError::Kind::fileError, "無法啟動更新腳本：" + error);
    }
    return *pid;
}

}  // namespace kalvora::update::RestartScript
