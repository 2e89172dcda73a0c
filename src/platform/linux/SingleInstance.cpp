/*
 * Keeps one process per name: claim takes a non-blocking exclusive flock and, on success,
 * optionally listens on a socket beside it; on contention it connects to that socket as the show
 * request. The returned object owns the lock descriptor, so the lock lasts exactly as long as the
 * object. takeShowRequests drains the listener's queue, and displayKey supplies a per-display part
 * of a name.
 */
#include "platform/linux/SingleInstance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/SeqPacketSocket.hpp"
#include "runtime/Paths.hpp"

namespace kalvora::platform {

namespace fs = std::filesystem;

namespace {

constexpr auto retryPause = std::chrono::milliseconds(50);

// Maps each byte outside A-Z, a-z, 0-9, '-' and '_' to '_', one for one: "lab.local" becomes
// "lab_local".
std::string sanitized(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out;
}

}  // namespace

std::string SingleInstance::displayKey(std::string_view x11Display,
                                       std::string_view waylandDisplay) {
    // A non-empty X11 display is used even when a Wayland display is also given.
    if (!x11Display.empty()) {
        std::string_view display = x11Display;
        // ":0" and ":0.0" are the same server; the screen is Qt's business.
        const auto colon = display.rfind(':');
        // The dot is searched only after the last colon, so dots in a host survive:
        // "lab.local:1.0" gives host "lab.local", number "1" and key "x11-lab_local-1", while
        // ":0.0" gives "x11-0".
        if (const auto dot = display.find('.', colon == std::string_view::npos ? 0 : colon);
            colon != std::string_view::npos && dot != std::string_view::npos)
            display = display.substr(0, dot);
        std::string host(display.substr(0, colon == std::string_view::npos ? 0 : colon));
        // Without a colon the whole string is the number and the host is empty.
        const std::string number(colon == std::string_view::npos ? display
                                                                 : display.substr(colon + 1));
        return "x11-" + (host.empty() ? "" : sanitized(host) + "-") + sanitized(number);
    }
    return "wayland-" + sanitized(waylandDisplay);
}

SingleInstance::Claim SingleInstance::claim(const fs::path& folder, const std::string& name,
                                            Options options) {
    if (!runtime::Paths::ensurePrivateDirectory(folder))
        return Failure{"無法建立資料夾 " + folder.string() + "：" + std::strerror(errno)};
    const fs::path lockPath = folder / (name + ".lock");
    // O_NOFOLLOW refuses a symlink at the lock path; the file is only locked, never written, and
    // never removed here.
    runtime::UniqueFd lock(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid())
        return Failure{"無法開啟 " + lockPath.string() + "：" + std::strerror(errno)};

    const fs::path socketPath = folder / (name + ".socket");
    const auto deadline = std::chrono::steady_clock::now() + options.patience;
    for (;;) {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, so the loop chooses between
        // connecting and retrying.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            SingleInstance instance;
            instance.lock_ = std::move(lock);
            if (options.channel) {
                // A socket left by a crashed holder is replaced; only the lock's holder binds.
                instance.listener_ = SeqPacket::listen(socketPath, 0600);
                // A failed listen still returns the instance: it holds the lock, with the reason
                // kept in channelProblem_.
                if (instance.listener_.valid())
                    instance.socketPath_ = socketPath;
                else
                    instance.channelProblem_ = socketPath.string() + "：" + std::strerror(errno);
            }
            return instance;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Failure{"無法鎖定 " + lockPath.string() + "：" + std::strerror(errno)};
        if (!options.channel)
            return AlreadyRunning{false};
        // Connecting is the whole request; nothing is sent, and the connection closes when it
        // leaves scope.
        if (const auto connection = SeqPacket::connect(socketPath); connection.valid()) {
            // The folder is the user's own, but only a program of the same user is asked.
            const auto peer = SeqPacket::peerCredentials(connection.get());
            // A missing credential answer counts as not asked, the same as a different uid.
            return AlreadyRunning{peer && peer->uid == ::geteuid()};
        }
        // The holder has the lock but not yet its socket, or is ending: ask again shortly.
        if (std::chrono::steady_clock::now() >= deadline)
            return AlreadyRunning{false};
        // The loop then tries the lock again, so a holder that exited meanwhile lets this start
        // take over; with 2000 ms of patience that is about 40 rounds.
        std::this_thread::sleep_for(retryPause);
    }
}

SingleInstance::~SingleInstance() {
    // Removed while the lock is still held, so it cannot be a later holder's socket.
    if (listener_.valid() && !socketPath_.empty())
        ::unlink(socketPath_.c_str());
}

int SingleInstance::takeShowRequests() {
    if (!listener_.valid())
        return 0;
    int requests = 0;
    for (;;) {
        // On the non-blocking listener an empty queue ends the drain with EAGAIN; EINTR and
        // ECONNABORTED, a client that gave up, only move on to the next.
        const auto connection = SeqPacket::accept(listener_.get());
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return requests;
        }
        // Every accepted connection closes at the end of its round, whatever its uid.
        const auto peer = SeqPacket::peerCredentials(connection.get());
        if (peer && peer->uid == ::geteuid())
            ++requests;
    }
}

}  // namespace kalvora::platform
