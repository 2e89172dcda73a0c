#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace kalvora::platform {

class DBusConnection;

// What keeps the display and the machine awake while a hold exists. begin() and end() alternate
// (begin first) and must return at once: the work they start runs elsewhere.
class KeepAliveBackend {
  public:
    virtual ~KeepAliveBackend() = default;
    virtual void begin() = 0;
    virtual void end() = 0;
    // Waits until the work begun so far has finished (tests, orderly exit).
    virtual void settle() {}
};

// A reference-counted hold that keeps the display and the machine awake while a broadcast or a
// stress test runs. Each caller keeps its own flag so that it holds at most one reference.
// Callable from any thread, never waits for the desktop's services.
class DisplayKeepAlive {
  public:
    static constexpr std::string_view applicationName = "Kalvora";
    static constexpr std::string_view reason = "Kalvora 正在接收教師屏幕廣播";

    // The process-wide hold, over logind on the system bus and the screen saver on the session
    // bus (connected in the background on first use).
    static std::shared_ptr<DisplayKeepAlive> shared();

    explicit DisplayKeepAlive(std::shared_ptr<KeepAliveBackend> backend);
    // Gives back a hold still taken.
    ~DisplayKeepAlive();
    DisplayKeepAlive(const DisplayKeepAlive&) = delete;
    DisplayKeepAlive& operator=(const DisplayKeepAlive&) = delete;

    void engage();
    // Extra releases are harmless: the count never goes below 0.
    void release();

    int refCount() const;
    bool isHeld() const;
    KeepAliveBackend& backend() { return *backend_; }

  private:
    std::shared_ptr<KeepAliveBackend> backend_;
    mutable std::mutex mutex_;  // guards refCount_, held_ and the order of begin/end calls
    int refCount_ = 0;
    bool held_ = false;
};

// The Linux hold: logind's "idle:sleep" block inhibitor (its file descriptor kept open while
// held) and org.freedesktop.ScreenSaver's Inhibit cookie. Either service may be missing; when
// both are, one line goes to the diagnostic log and the count still works.
class DBusKeepAliveBackend final : public KeepAliveBackend {
  public:
    static constexpr std::string_view unavailableLog =
        "⚠️ 無法阻止螢幕休眠：找不到 logind 與螢幕保護程式的 D-Bus 服務";

    // Either bus may be null (not available).
    DBusKeepAliveBackend(std::shared_ptr<DBusConnection> systemBus,
                         std::shared_ptr<DBusConnection> sessionBus);
    ~DBusKeepAliveBackend() override;

    void begin() override;
    void end() override;
    void settle() override;

    // What the last begin() obtained (after settle()).
    bool holdsLogindInhibitor() const;
    bool holdsScreenSaverCookie() const;

  private:
    struct State;
    std::shared_ptr<DBusConnection> systemBus_;
    std::shared_ptr<DBusConnection> sessionBus_;
    std::shared_ptr<State> state_;
};

}  // namespace kalvora::platform
