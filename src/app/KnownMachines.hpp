#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/NetworkCards.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::app {

// Every student machine this console has met, kept in the console's state folder so that a
// machine that is switched off stays in the class (greyed, "離線") and can be woken: its name,
// the network cards it told us of and the address it last spoke from. A file that cannot be
// read starts the list empty (the store moves it aside); a write that fails is reported.
//
// Thread-safe: one mutex.
class KnownMachines {
  public:
    struct Machine {
        std::string name;
        std::vector<protocol::NetworkCard> cards;
        std::optional<std::string> lastAddress;  // dotted IPv4
        double lastSeen = 0;                     // Unix seconds
        bool operator==(const Machine&) const = default;
    };
    // More than a lab holds; the oldest are forgotten first.
    static constexpr std::size_t capacity = 250;

    // $XDG_STATE_HOME/kalvora/machines.json.
    static std::filesystem::path standardFile();

    explicit KnownMachines(std::filesystem::path file);
    ~KnownMachines();

    std::vector<Machine> machines() const;
    std::optional<Machine> machine(const std::string& name) const;
    // Adds the machine or refreshes the one of the same name; cards it did not tell this time
    // are kept (a machine on Wi-Fi today still has its wired card). False when the file could not
    // be written (the list stays in memory).
    bool remember(Machine machine);

  private:
    void load();
    bool save();

    mutable std::mutex mutex_;
    std::unique_ptr<runtime::SettingsStore> store_;
    std::vector<Machine> machines_;
};

}  // namespace kalvora::app
