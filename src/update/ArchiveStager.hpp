#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/UpdateError.hpp"

namespace kalvora::update {

// Unpacks a release archive (.tar.gz holding one console folder) into the staging folder. Only
// an archive whose signature has been verified comes here: tar never reads anything else. The
// archive is listed first and refused when any entry is not a plain file or folder inside that
// one folder, and the unpacked tree is walked again (without following anything) before it is
// staged; tar is run without a shell.
//
// Symbolic links are refused outright rather than resolved: an installed console folder has none
// (cmake --install puts the bin/ links in the prefix, outside the folder), and a link that is
// harmless where it points when it is checked is still one more path that every later reader of
// the installation (the key check, the restart script's copy, the next update) would have to
// resolve the same way, a link through another link included.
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
                                   const std::atomic<bool>* cancel = nullptr,
                                   const std::filesystem::path& tar = tarProgram);
    // One member's content, at most maxBytes.
    static std::optional<std::string> readMember(const std::filesystem::path& archive,
                                                 const std::string& member, std::size_t maxBytes,
                                                 const std::filesystem::path& tar = tarProgram);
    // Looked at the unpacked console folder before it is staged; an error keeps it out.
    using Check = std::function<std::optional<UpdateError>(const std::filesystem::path& bundle)>;
    // Unpacks an inspected archive below workDir, checks that it holds only plain files and
    // folders and the console program, runs `check`, then moves the console folder to
    // stagingDir/<bundleName>, replacing an earlier staged copy. Returns the staged folder.
    // Nothing is left in stagingDir on failure.
    static Outcome<std::filesystem::path> stage(const std::filesystem::path& archive,
                                                const Layout& layout,
                                                const std::filesystem::path& workDir,
                                                const std::filesystem::path& stagingDir,
                                                const std::atomic<bool>* cancel = nullptr,
                                                const Check& check = nullptr,
                                                const std::filesystem::path& tar = tarProgram);
};

}  // namespace kalvora::update
