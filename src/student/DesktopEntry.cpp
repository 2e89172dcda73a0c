/*
 * Reads freedesktop .desktop files and turns their Exec value into an argument list for starting
 * the application with no files or URLs. read() keeps only the keys of the first [Desktop Entry]
 * group and unescapes each value with unescapeValue(). That function leaves the Exec quoting
 * escapes in place for execArguments(), which splits entry.exec into tokens, honouring double
 * quotes and backslashes and expanding or dropping % field codes. Both read() and execArguments()
 * return nullopt for input they cannot use, never a partial result.
 */
#include "student/DesktopEntry.hpp"

#include <fstream>
#include <utility>

namespace kalvora::student {

namespace {

// Removes spaces and tabs at both ends and a carriage return at the end, so files with CRLF line
// endings parse like LF ones.
std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool isTrue(std::string_view value) {
    // "1" is what entries written before the boolean type was fixed still say.
    return value == "true" || value == "1";
}

// Field codes that stand for files or URLs (none when an application is just opened) and the
// deprecated ones that implementations are told to ignore.
bool isDroppedCode(char code) {
    switch (code) {
        case 'f':
        case 'F':
        case 'u':
        case 'U':
        case 'd':
        case 'D':
        case 'n':
        case 'N':
        case 'v':
        case 'm':
            return true;
        default:
            return false;
    }
}

}  // namespace

// A backslash at the very end is kept as it is. For example, Foo\sBar becomes "Foo Bar", while \"
// keeps its backslash so that execArguments can still read it as a quoted quote.
std::string unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const char next = value[i + 1];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // Not a string escape: left for the Exec quoting rules (\" \$ \`).
                out += c;
                out += next;
                break;
        }
        // Skips the character just consumed as part of the escape.
        ++i;
    }
    return out;
}

// Returns nullopt when the file cannot be opened or has no [Desktop Entry] group.
std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path& file, std::string id) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    DesktopEntry entry;
    entry.file = file;
    entry.id = std::move(id);
    bool inGroup = false;
    bool sawGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trimmedBlanks(line);
        if (text.empty() || text.front() == '#')
            continue;
        if (text.front() == '[') {
            // Keys of other groups (actions, vendor extensions) are not the entry's own.
            if (sawGroup && inGroup)
                break;
            inGroup = text == "[Desktop Entry]";
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const auto equals = text.find('=');
        // A line without '=' inside the group is ignored rather than treated as an error.
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = trimmedBlanks(text.substr(0, equals));
        const std::string value = unescapeValue(trimmedBlanks(text.substr(equals + 1)));
        // A repeated key overwrites the earlier value. Every Name[locale] value is appended in
        // file order without its locale. A boolean other than "true" or "1" reads as false.
        if (key == "Type")
            entry.type = value;
        else if (key == "Name")
            entry.name = value;
        else if (key.starts_with("Name["))
            entry.localeNames.push_back(value);
        else if (key == "Exec")
            entry.exec = value;
        else if (key == "TryExec")
            entry.tryExec = value;
        else if (key == "Path")
            entry.path = value;
        else if (key == "Icon")
            entry.icon = value;
        else if (key == "StartupWMClass")
            entry.startupWMClass = value;
        else if (key == "Hidden")
            entry.hidden = isTrue(value);
        else if (key == "NoDisplay")
            entry.noDisplay = isTrue(value);
        else if (key == "Terminal")
            entry.terminal = isTrue(value);
    }
    if (!sawGroup)
        return std::nullopt;
    return entry;
}

// Returns nullopt for a '%' at the end, an unknown field code, an unclosed quote, no arguments at
// all, or an empty program argument.
std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry) {
    std::vector<std::string> arguments;
    std::string current;
    bool inToken = false;
    bool quoted = false;
    // The token so far is exactly one field code that expands to nothing (or to its own
    // arguments): such a token is not an argument of its own.
    char loneCode = 0;
    bool tokenHasOtherText = false;

    // A token that is only a dropped code vanishes. A lone %i becomes "--icon" plus the icon name,
    // or nothing when there is no icon. Any other token is pushed, even an empty one made by "".
    const auto finishToken = [&] {
        if (!inToken)
            return;
        if (loneCode != 0 && !tokenHasOtherText) {
            if (loneCode == 'i' && !entry.icon.empty()) {
                arguments.emplace_back("--icon");
                arguments.push_back(entry.icon);
            }
        } else {
            arguments.push_back(std::move(current));
        }
        current.clear();
        inToken = false;
        loneCode = 0;
        tokenHasOtherText = false;
    };

    const std::string& exec = entry.exec;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        // Blanks outside quotes end a token; a run of blanks adds nothing, since finishToken
        // returns when no token is open.
        if (!quoted && (c == ' ' || c == '\t')) {
            finishToken();
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            inToken = true;
            // An empty pair of quotes is an empty argument, not a vanished code.
            tokenHasOtherText = true;
            continue;
        }
        if (c == '\\' && i + 1 < exec.size()) {
            const char next = exec[i + 1];
            if (!quoted || next == '"' || next == '`' || next == '$' || next == '\\') {
                current += next;
                ++i;
            } else {
                current += c;
            }
            inToken = true;
            tokenHasOtherText = true;
            continue;
        }
        if (c == '%') {
            if (i + 1 == exec.size())
                return std::nullopt;
            const char code = exec[++i];
            inToken = true;
            if (code == '%') {
                current += '%';
                tokenHasOtherText = true;
            } else if (isDroppedCode(code) || code == 'i') {
                if (loneCode != 0 || !current.empty() || quoted)
                    tokenHasOtherText = true;
                loneCode = code;
                if (code == 'i' && tokenHasOtherText)
                    current += entry.icon;
            } else if (code == 'c') {
                current += entry.name;
                tokenHasOtherText = true;
            } else if (code == 'k') {
                current += entry.file.string();
                tokenHasOtherText = true;
            } else {
                return std::nullopt;
            }
            continue;
        }
        current += c;
        inToken = true;
        tokenHasOtherText = true;
    }
    if (quoted)
        return std::nullopt;
    finishToken();
    // An Exec of just %U leaves no arguments, and "" as the first token leaves an empty program
    // name; both are refused.
    if (arguments.empty() || arguments.front().empty())
        return std::nullopt;
    return arguments;
}

}  // namespace kalvora::student
