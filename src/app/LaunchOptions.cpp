/*
 * Turns the console's command line into LaunchOptions and supplies this console's node identifier,
 * which is read from the settings store or, on first start, made and stored there.
 */
#include "app/LaunchOptions.hpp"

#include "app/SettingsKeys.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/Uuid.hpp"

namespace kalvora::app {

LaunchOptions LaunchOptions::fromArguments(const runtime::Arguments& arguments) {
    LaunchOptions options;
    options.autoBroadcast = runtime::hasFlag(arguments, autoBroadcastFlag);
    options.autoChime = runtime::hasFlag(arguments, autoChimeFlag);
    options.screenLog = runtime::hasFlag(arguments, screenLogFlag);
    // Starts at 1 to skip the program name, and stops one short of the end so that a trailing
    // --relay-machine with no name is ignored. The ++i consumes the name so it is not checked
    // again as a flag, and a repeated flag adds several machines.
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == relayMachineFlag)
            options.relayMachines.push_back(arguments[++i]);
    return options;
}

std::string teacherDeviceID(runtime::SettingsStore& settings) {
    if (auto stored = settings.string(SettingsKeys::teacherDeviceID); stored && !stored->empty())
        return *stored;
    // An empty stored value is treated like none and replaced.
    std::string id = runtime::randomUuidText();
    // A failed write is logged by the store; the identifier still holds for this run.
    settings.setString(SettingsKeys::teacherDeviceID, id);
    return id;
}

std::string teacherDeviceID() {
    return teacherDeviceID(runtime::SettingsStore::standard());
}

}  // namespace kalvora::app
