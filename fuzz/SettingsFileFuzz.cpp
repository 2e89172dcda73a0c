// Whatever is found in the settings file (edited by hand, cut short by a crash, written by
// another version): the store reads it or moves it aside, and a write afterwards lands.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/SettingsStore.hpp"

namespace fs = std::filesystem;

namespace {
fs::path folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("XDG_STATE_HOME", "/tmp/kalvora-fuzz-state", 1);
    folder = fs::temp_directory_path() / ("kalvora-settings-fuzz-" + std::to_string(getpid()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (folder.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    const fs::path file = folder / "settings.json";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    {
        kalvora::runtime::SettingsStore store(file);
        (void)store.string("kalvora.classroom.pin");
        (void)store.boolean("kalvora.transport.tls");
        (void)store.integer("count");
        (void)store.number("count");
        if (!store.setString("written", "yes")) __builtin_trap();
    }
    kalvora::runtime::SettingsStore reopened(file);
    if (reopened.string("written") != "yes") __builtin_trap();
    return 0;
}
