#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kalvora::ops {

// The kernel's per-process memory counters; the second field is the resident set in pages.
inline constexpr std::string_view selfStatmPath = "/proc/self/statm";

// Resident memory in MiB from the text of a statm file, or nothing when the text does not hold
// at least two whole non-negative numbers or the page size is not positive.
std::optional<double> residentMemoryMBFromStatm(std::string_view statmText, long pageSizeBytes);

// Reads a statm file with the machine's page size; nothing when it cannot be read or parsed.
std::optional<double> readResidentMemoryMB(const std::filesystem::path& statmFile = selfStatmPath);

}  // namespace kalvora::ops
