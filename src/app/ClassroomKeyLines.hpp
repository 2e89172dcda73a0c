#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ProcessArguments.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::app::ClassroomKeyLines {

// The headless console's "pin generate" (a new classroom key, stored in the settings and shown
// once so the teacher can give it to the students' machines) and "pin status" (whether a PIN is
// set and how long guessing it would take; never the PIN itself). Nothing for another argument.
std::optional<std::vector<std::string>> run(std::string_view argument,
                                            const runtime::Arguments& arguments,
                                            runtime::SettingsStore& settings);

// The warning shown at start while the PIN in use is weak.
std::optional<std::string> startupWarning(const runtime::Arguments& arguments,
                                          const runtime::SettingsStore& settings);

}  // namespace kalvora::app::ClassroomKeyLines
