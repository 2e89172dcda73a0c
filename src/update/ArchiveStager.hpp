#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/UpdateError.hpp"

namespace kalvora::update {

// Unpacks a release archive (.tar.gz holding one console folder) into the staging folder. The
// archive is listed first and refused when any entry could write outside that folder or make
// anything but plain files, folders and symbolic links inside it; tar is run without a shell.
class ArchiveStager {
  public:
    static constexpr const char* tarProgram = "/bin/tar";
    // The console program inside a console folder.
    static constexpr std::string_view executableInBundle = "bin/kalvora-teacher";

    struct Entry {
        char type =
            '-';  // tar's listing letter: '-' file, 'd' folder, 'l' symlink, 'h' hard link, ...
        std::string name;
        std::string linkTarget;  // symlinks and hard links
    };
    // The archive's single top-level folder, and the archive's own name for one of its files.
    struct Layout {
        std::string bundleName;
        std::vector<Entry> entries;
        // The raw member name of bundleName/relative, when the archive holds it as a plain file.
        std::optional<std::string> memberName(std::string_view relative) const;
    };

    // Reads `tar --quoting-style=c --numeric-owner -tv` output; nothing when a line does not
    // have that form.
    static std::optional<std::vector<Entry>> parseListing(std::string_view listing);
    // The layout, or unpackFailed naming the first unsafe entry, or noAppBundleFound when the
    // archive is not one folder.
    static Outcome<Layout> checkEntries(std::vector<Entry> entries);
    // Lists and checks an archive.
    static Outcome<Layout> inspect(const std::filesystem::path& archive,
                                   const std::atomic<bool>* cancel = nullptr);
    // One member's content, at most maxBytes.
    static std::optional<std::string> readMember(const std::filesystem::path& archive,
                                                 const std::string& member, std::size_t maxBytes);
    // Unpacks an inspected archive below workDir, checks that it holds the console program, then
    // moves the console folder to stagingDir/<bundleName>, replacing an earlier staged copy.
    // Returns the staged folder. Nothing is left in stagingDir on failure.
    static Outcome<std::filesystem::path> stage(const std::filesystem::path& archive,
                                                const Layout& layout,
                                                const std::filesystem::path& workDir,
                                                const std::filesystem::path& stagingDir,
                                                const std::atomic<bool>* cancel = nullptr);
};

}  // namespace kalvora::update
