/*
 * Recognises an installed console folder by its program and VERSION file, tells whether the
 * package manager owns it, and finds the running program's own folder through /proc/self/exe.
 */
#include "update/InstalledBundle.hpp"

#include <system_error>

#include "update/ArchiveStager.hpp"

namespace kalvora::update::InstalledBundle {

namespace fs = std::filesystem;

bool isBundle(const fs::path& folder) {
    std::error_code ec;
    // A relative path or the root is never a console folder, whatever files it holds.
    if (!folder.is_absolute() || folder == folder.root_path())
        return false;
    return fs::is_regular_file(folder / ArchiveStager::executableInBundle, ec) &&
           fs::is_regular_file(folder / "VERSION", ec);
}

bool isPackageManaged(const fs::path& folder) {
    std::error_code ec;
    // Its content does not matter, nor its type: an emptied or replaced marker still counts.
    return fs::exists(fs::symlink_status(folder / packageManagedMarker, ec));
}

std::optional<fs::path> running() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // "/opt/x/kalvora-teacher/bin/kalvora-teacher" gives "/opt/x/kalvora-teacher". A program not
    // in a bin folder, as in a build tree, gives nothing.
    if (ec || exe.parent_path().filename() != "bin")
        return std::nullopt;
    const fs::path folder = exe.parent_path().parent_path();
    if (folder / ArchiveStager::executableInBundle != exe || !isBundle(folder))
        return std::nullopt;
    return folder;
}

}  // namespace kalvora::update::InstalledBundle
