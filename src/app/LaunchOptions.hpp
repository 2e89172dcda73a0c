#pragma once

#include <string>
#include <vector>

#include "runtime/ProcessArguments.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::app {

// Flags the console reads from its command line (exact matches among the arguments).
struct LaunchOptions {
    static constexpr std::string_view autoBroadcastFlag = "--autobroadcast";
    static constexpr std::string_view autoChimeFlag = "--autochime";
    static constexpr std::string_view relayMachineFlag = "--relay-machine";
    static constexpr std::string_view screenLogFlag = "--screen-log";

    // New peers are pre-selected; on the first discovery every peer is selected and a broadcast
    // starts.
    bool autoBroadcast = false;
    // New peers are pre-selected.
    bool autoChime = false;
    // Machines (by name) that may relay the broadcast, besides those in the settings.
    std::vector<std::string> relayMachines;
    // A line for every machine's screen picture decoded (benchmarks time them).
    bool screenLog = false;

    static LaunchOptions fromArguments(const runtime::Arguments& arguments);
};

// This console's node identifier: the stored `teacher.deviceID`, or a new random UUID (canonical
// upper case) stored on first start. It never changes afterwards.
std::string teacherDeviceID(runtime::SettingsStore& settings);
std::string teacherDeviceID();

}  // namespace kalvora::app
