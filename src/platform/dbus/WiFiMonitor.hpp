#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalvora::platform {

class DBusConnection;

// The name of the Wi-Fi network the teacher is on, for the main window's status line, with
// change notifications. Sources in order: NetworkManager over the system bus (the primary and
// then the other active connections' wireless devices, their active access point's SSID), then
// `iw dev IF link` for each wireless interface, then the wired interface of the default route
// ("有線網路（IF）"), then "Wi-Fi". Lookups run on the monitor's own
// thread; the caller only ever reads the cached name.
class WiFiMonitor {
  public:
    static constexpr std::string_view defaultName = "Wi-Fi";
    // What some drivers and tools report when the name is withheld; never shown.
    static constexpr std::string_view withheldName = "<redacted>";
    static constexpr std::string_view iwSSIDPrefix = "SSID: ";
    // A stuck `iw` is killed after this long.
    static constexpr double iwTimeoutSeconds = 2.0;

    struct Options {
        // Null: NetworkManager is not asked.
        std::shared_ptr<DBusConnection> systemBus;
        // Where wireless interfaces are listed (`IF/wireless` exists for each).
        std::filesystem::path sysClassNet = "/sys/class/net";
        // The `iw` program; empty: the first of /usr/sbin/iw, /sbin/iw, /usr/bin/iw that exists.
        std::filesystem::path iwProgram;
        // The IPv4 routes, for the interface of the default route when no Wi-Fi name is found.
        std::filesystem::path procNetRoute = "/proc/net/route";
    };
    // A teacher on a cable: "有線網路（enp3s0）", the default route's interface when it is not
    // wireless. Shown instead of "Wi-Fi" when no Wi-Fi name is found.
    static constexpr std::string_view wiredPrefix = "有線網路（";

    // The monitor of this machine: NetworkManager on the system bus.
    static std::shared_ptr<WiFiMonitor> createSystem(std::shared_ptr<DBusConnection> systemBus);

    // Starts the lookup thread, subscribes to NetworkManager's change signals and makes the first
    // lookup.
    explicit WiFiMonitor(Options options);
    ~WiFiMonitor();
    WiFiMonitor(const WiFiMonitor&) = delete;
    WiFiMonitor& operator=(const WiFiMonitor&) = delete;

    // Called on the monitor's thread after every lookup made for a change event or refresh(),
    // also when the name did not change; the owner posts it to its main loop. Set it before
    // relying on events; it may be replaced or cleared at any time.
    void setOnWiFiChange(std::function<void(const std::string& name)> callback);

    // The name found by the last lookup ("Wi-Fi" until one has finished). Never waits.
    std::string getCurrentSSID() const;
    // Asks for a fresh lookup; requests made while one waits are merged into it.
    void refresh();
    // Waits until the lookups asked for so far have finished (tests); false on time-out.
    bool waitIdle(double timeoutSeconds = 10.0);

    // --- the sources, exposed for tests ---------------------------------------------------------
    // The "SSID: " line of `iw dev IF link` output: lines trimmed of spaces and tabs, the first
    // line with a usable name wins.
    static std::optional<std::string> parseIwLinkOutput(std::string_view output);
    // An SSID as shown: invalid UTF-8 replaced, control characters dropped, trimmed; nothing when
    // empty or withheld.
    static std::optional<std::string> displayName(std::string_view ssidBytes);
    // Interfaces with a `wireless` entry under `sysClassNet`, sorted by name.
    static std::vector<std::string> wirelessInterfaces(const std::filesystem::path& sysClassNet);

  private:
    void run();
    std::string lookUp() const;
    std::optional<std::string> fromNetworkManager() const;
    std::optional<std::string> fromIw() const;
    void subscribe();

    Options options_;
    struct Subscriptions;
    std::unique_ptr<Subscriptions> subscriptions_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::function<void(const std::string&)> onWiFiChange_;
    std::string current_{defaultName};
    std::uint64_t requested_ = 0;
    std::uint64_t finished_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvora::platform
