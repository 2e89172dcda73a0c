#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

// One running program per name (the console: per user and display). The first start holds an
// exclusive flock on NAME.lock in a private folder for as long as it lives; the kernel drops the
// lock when the process ends however it ends, so a crashed program never blocks the next start.
// Beside the lock it listens on NAME.socket; a later start that finds the lock taken connects
// there, and each connection from the same user is a request to show the window. Nothing is read
// from a connection: there is no message to get wrong, and no race between connecting and
// sending.
class SingleInstance {
  public:
    struct AlreadyRunning {
        // Whether the running program was reached with the request (a program still starting up
        // or started without its socket is not).
        bool asked = false;
    };
    struct Failure {
        // Names the path concerned and why.
        std::string description;
    };
    struct Options {
        // Listen for (and, when another holds the lock, send) show requests. A program without a
        // window has nothing to show.
        bool channel = true;
        // How long a later start keeps trying to reach a running program whose socket is not
        // there yet (it has just taken the lock), or to take over a lock being released.
        std::chrono::milliseconds patience{2000};
    };
    using Claim = std::variant<SingleInstance, AlreadyRunning, Failure>;

    // `folder` is made (owner-only) when missing. `name` must be a plain file name.
    static Claim claim(const std::filesystem::path& folder, const std::string& name,
                       Options options);
    static Claim claim(const std::filesystem::path& folder, const std::string& name) {
        return claim(folder, name, Options{});
    }

    // A file-name-safe key of the display a window would open: "x11-N" for $DISPLAY ":N" (the
    // screen number dropped, the host kept), else "wayland-NAME" for $WAYLAND_DISPLAY.
    static std::string displayKey(std::string_view x11Display, std::string_view waylandDisplay);

    SingleInstance(SingleInstance&&) noexcept = default;
    SingleInstance& operator=(SingleInstance&&) noexcept = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // The listening socket (readable when a request waits), -1 without one.
    int listener() const { return listener_.get(); }
    // Why there is no listening socket although one was asked for; the program still runs alone.
    const std::optional<std::string>& channelProblem() const { return channelProblem_; }
    // Accepts every waiting connection; returns how many came from this user (the others are
    // closed unanswered).
    int takeShowRequests();

  private:
    SingleInstance() = default;

    runtime::UniqueFd lock_;
    runtime::UniqueFd listener_;
    std::filesystem::path socketPath_;
    std::optional<std::string> channelProblem_;
};

}  // namespace kalvora::platform
