#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalvora::student {

// Empties folders permanently for the teacher's wipe command: everything inside goes, the
// folders themselves stay. The descent works on open folder descriptors and never follows a
// symbolic link (a link is removed as a link), nor crosses into another mounted file system, so
// a link or mount swapped in while the wipe runs cannot lead it outside the folders. A folder
// that is "/", the home folder or one of its parents, or not a folder at all is refused as a
// whole; an entry that cannot be read or removed is skipped and reported and the rest goes on.
//
// Stateless apart from its folder list: wipe() may run on any thread (it blocks on the file
// system, so keep it off a main loop).
class FolderWiper {
  public:
    // Deeper trees are left in place and reported rather than holding a descriptor per level.
    static constexpr int maxDepth = 128;

    struct Skipped {
        std::filesystem::path path;
        std::string reason;
    };
    struct Report {
        std::vector<std::filesystem::path> emptied;  // folders wiped (possibly with skips)
        std::vector<Skipped> refused;                // configured folders not touched at all
        std::vector<Skipped> skipped;                // entries inside that stay
        std::uint64_t filesRemoved = 0;              // files, links and other non-folders
        std::uint64_t foldersRemoved = 0;            // subfolders
        std::uint64_t bytesFreed = 0;                // sum of the removed files' sizes
        // The wipeResult text for the teacher, e.g.
        // "已清空 2 個資料夾：刪除 14 個檔案、3 個子資料夾（3.2 MB）".
        std::string summary() const;
    };

    // `home` is the folder that must never be wiped (and whose parents must not either).
    FolderWiper(std::vector<std::filesystem::path> folders, std::filesystem::path home);

    // The XDG Documents and Downloads folders, as xdg-user-dir reads them from
    // $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config); ~/Documents and ~/Downloads when the
    // file does not name them.
    static std::vector<std::filesystem::path> defaultFolders(const std::filesystem::path& home);
    // One XDG_<name>_DIR of a user-dirs.dirs file: "$HOME/…" or an absolute path; nothing when
    // the file or the line is missing or malformed.
    static std::optional<std::filesystem::path> userDir(const std::filesystem::path& userDirsFile,
                                                        const std::string& name,
                                                        const std::filesystem::path& home);

    Report wipe() const;

    const std::vector<std::filesystem::path>& folders() const { return folders_; }

  private:
    std::vector<std::filesystem::path> folders_;
    std::filesystem::path home_;
};

// "3.2 MB" (decimal units, one decimal from kB up).
std::string byteCountText(std::uint64_t bytes);

}  // namespace kalvora::student
