#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvora::student {

// The keys of a desktop entry's [Desktop Entry] group that launching needs. Values are kept as
// the file writes them except for the string escapes (\s \n \t \r \\), which are undone.
struct DesktopEntry {
    std::filesystem::path file;
    std::string id;  // desktop-file ID with ".desktop", e.g. "org.gnome.Terminal.desktop"
    std::string type;
    std::string name;                      // Name= without a locale
    std::vector<std::string> localeNames;  // every Name[xx]=
    std::string exec;
    std::string tryExec;
    std::string path;  // working folder
    std::string icon;
    std::string startupWMClass;
    bool hidden = false;
    bool noDisplay = false;
    bool terminal = false;

    // Reads `file`; nothing when it cannot be read or has no [Desktop Entry] group.
    static std::optional<DesktopEntry> read(const std::filesystem::path& file, std::string id);
};

// Splits an Exec value into the program and its arguments by the desktop-entry quoting rules
// and expands the field codes for a start without files: %f %F %u %U and the deprecated codes
// vanish (an argument that was only such a code is dropped), %i becomes "--icon" and the icon
// when the entry has one, %c the name, %k the entry's file, %% a single %. Nothing when the
// value is empty, a quote is left open or a field code is unknown (the entry is then broken,
// and guessing at what it meant could run something else).
std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry);

// Undoes the escapes of a desktop-entry string value.
std::string unescapeValue(std::string_view value);

}  // namespace kalvora::student
