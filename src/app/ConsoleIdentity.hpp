#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kalvora::app::ConsoleIdentity {

// What the console knows of its own identity, for the settings window and the headless line.
struct Summary {
    bool available = false;
    std::string fingerprint;    // grouped hex, for reading out and comparing
    std::string publicKeyText;  // what a student machine is given with --teacher-key
    std::string problem;        // why there is none
};

// Reads or creates the console's key pair in `file` and signs every control message this
// process sends from then on. A file that cannot be used leaves the console running unsigned,
// as it always has, with the reason in the diagnostic log and in summary().
Summary start(const std::filesystem::path& file);
Summary start();  // the standard file beside the settings
Summary summary();

// The headless console's "identity" line.
std::vector<std::string> lines();

}  // namespace kalvora::app::ConsoleIdentity
