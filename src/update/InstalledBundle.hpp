#pragma once

#include <filesystem>
#include <optional>

namespace kalvora::update::InstalledBundle {

// The folder an installation replaces as a whole: PREFIX/lib/kalvora-teacher, holding
// bin/kalvora-teacher, VERSION and share/kalvora/. Never the prefix itself.
inline constexpr const char* folderName = "kalvora-teacher";

// Whether `folder` has the shape of an installed console folder.
bool isBundle(const std::filesystem::path& folder);
// The running program's folder, found from /proc/self/exe; nothing when the program does not
// run from an installation (a build tree).
std::optional<std::filesystem::path> running();

}  // namespace kalvora::update::InstalledBundle
