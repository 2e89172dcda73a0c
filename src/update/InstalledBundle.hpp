#pragma once

#include <filesystem>
#include <optional>

namespace kalvora::update::InstalledBundle {

// The folder an installation replaces as a whole: PREFIX/lib/kalvora-teacher, holding
// bin/kalvora-teacher, VERSION and share/kalvora/. Never the prefix itself.
inline constexpr const char* folderName = "kalvora-teacher";

// Present only in a folder the Debian package installed (scripts/make-deb writes it; `make
// install` and release archives never do). dpkg owns every file of such a folder: swapping it
// behind dpkg's back would leave its records wrong and the next package upgrade would undo it.
inline constexpr const char* packageManagedMarker = "share/kalvora/package-managed";
// What the console answers instead of checking for, downloading or installing an update there.
inline constexpr const char* packageManagedNotice = "此版本由套件管理員安裝，請以 apt 更新";

// Whether `folder` has the shape of an installed console folder.
bool isBundle(const std::filesystem::path& folder);
// Whether the package manager installed `folder` (it carries packageManagedMarker).
bool isPackageManaged(const std::filesystem::path& folder);
// The running program's folder, found from /proc/self/exe; nothing when the program does not
// run from an installation (a build tree).
std::optional<std::filesystem::path> running();

}  // namespace kalvora::update::InstalledBundle
