#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvora::runtime::PeerText {

// Bounds for text that other machines choose (names, wipe reports, probe reports) before it is
// kept, shown or logged. A machine name is a few dozen characters; a report a few lines.
inline constexpr std::size_t maxNameBytes = 256;
inline constexpr std::size_t maxReportBytes = 4096;
// One line of the activity log or the diagnostic log: several peer fields and our own words.
inline constexpr std::size_t maxLineBytes = 8192;

// Text safe to show on one line: invalid UTF-8 and every control character (C0, DEL, C1, the
// Unicode line and paragraph separators) become U+FFFD, so a name cannot forge a log line or
// move the cursor of a terminal; then cut at a character boundary to at most `maxBytes` bytes,
// ending in "…" when something was cut.
std::string printable(std::string_view text, std::size_t maxBytes);

// The same cut without the replacement, for text that must stay as sent (JSON reports).
std::string truncated(std::string_view text, std::size_t maxBytes);

}  // namespace kalvora::runtime::PeerText
