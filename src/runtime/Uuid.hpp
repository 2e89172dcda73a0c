#pragma once

#include <string>
#include <string_view>

namespace kalvora::runtime {

// A random (version 4) UUID in canonical upper-case text, e.g. "1F0C8E5A-...".
std::string randomUuidText();
// Whether the text is a UUID in canonical 8-4-4-4-12 form (either letter case).
bool isUuidText(std::string_view text);

}  // namespace kalvora::runtime
