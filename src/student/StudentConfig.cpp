/*
 * Turns the lab's key = value text into a StudentConfig, collecting a located problem for every
 * line it cannot use while keeping the defaults for that setting. LineFeed hands the text to inih
 * one line at a time, recording each value with its line number and indentation and reporting
 * lines inih cannot read. Interpreter then folds indented continuation entries into the assignment
 * above and sends each first, top-level, known key to its handler. LineFeed::run must finish
 * before Interpreter::run, which reads its entries and refused lines. readClassroomKeyFile returns
 * the classroom key even when its owner or mode exposes it, adding a problem that says so.
 */
#include "student/StudentConfig.hpp"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "protocol/ClassroomAuth.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::student {

namespace fs = std::filesystem;

namespace {

// Shared by the settings table and the missing-teachers check after interpretation, so the two
// always name the same key.
constexpr std::string_view teachersKey = "teachers";

// Values are quoted back cut short, and problems are kept to one printable line, so that a stray
// byte in the file cannot break the journal line that reports it.
std::string shown(std::string_view value) {
    return "\"" + runtime::PeerText::printable(value, 64) + "\"";
}

void addProblem(std::vector<ConfigProblem>& problems, const fs::path& file, int line,
                std::string_view text) {
    problems.push_back(
        {file, line, runtime::PeerText::printable(text, runtime::PeerText::maxLineBytes)});
}

std::string hostName() {
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays '\0' even if a long name is cut without a terminator; failure or an empty name gives
    // "student".
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "student";
    return host;
}

StudentConfig defaults() {
    StudentConfig config;
    config.name = hostName();
    return config;
}

// Matching is case-insensitive through lowercasedASCII, so "Yes" and "ON" give true; any other
// word gives nothing and the caller keeps its default.
std::optional<bool> parseSwitch(std::string_view text) {
    const std::string word = runtime::lowercasedASCII(text);
    if (word == "yes" || word == "true" || word == "on" || word == "1")
        return true;
    if (word == "no" || word == "false" || word == "off" || word == "0")
        return false;
    return std::nullopt;
}

// The words of `text` between any of `separators`, empty ones left out.
std::vector<std::string_view> words(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> found;
    std::size_t start = 0;
    // Example, words("a,,b", ","): end 1 gives "a"; start 2 finds end 2 and adds nothing; start 3
    // finds npos, clamped to 4, giving "b"; start 5 ends the loop.
    while (start < text.size()) {
        const auto end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start)
            found.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// One value as inih handed it over, with whether its line was indented: an indented line after a
// key goes on with that key's value (inih follows Python's configparser here).
struct Entry {
    int line = 0;
    std::string section;
    std::string name;
    std::string value;
    bool indented = false;
};

// Gives inih the text one line at a time. This build of inih does not tell the handler the line
// number, and reports only the first line it cannot parse; feeding the lines ourselves tells
// both for every line, and keeps an over-long line from being cut into pieces that inih would
// read as further lines.
class LineFeed {
  public:
    // Only references and a view are kept, so the text, the path and the problem list must outlive
    // the feed.
    LineFeed(std::string_view text, const fs::path& file, std::vector<ConfigProblem>& problems)
        : text_(text), file_(file), problems_(problems) {}

    // The final settle covers the last line fed if inih never asks for another; settle does
    // nothing twice because it clears fed_.
    void run() {
        ::ini_parse_stream(&LineFeed::read, this, &LineFeed::handle, this);
        settle();
    }

    const std::vector<Entry>& entries() const { return entries_; }
    // Lines that were not read, each already reported.
    bool refusedBetween(int after, int before) const {
        return std::any_of(refused_.begin(), refused_.end(),
                           [&](int line) { return line > after && line < before; });
    }

  private:
    static char* read(char* buffer, int size, void* self) {
        return static_cast<LineFeed*>(self)->next(buffer, size);
    }

    static int handle(void* self, const char* section, const char* name, const char* value) {
        auto& feed = *static_cast<LineFeed*>(self);
        // Indentation is read from current_, the raw text of the last line fed, which is the line
        // inih is reporting because it handles a line before reading the next.
        const bool indented = !feed.current_.empty() &&
                              std::isspace(static_cast<unsigned char>(feed.current_.front()));
        // A null value becomes an empty string, so later code never sees null.
        feed.entries_.push_back({feed.lineNumber_, section, name, value ? value : "", indented});
        feed.handled_ = true;
        return 1;
    }

    char* next(char* buffer, int size) {
        settle();
        // Fewer than 3 bytes leaves no room for one character, '\n' and '\0', and would make the
        // size - 2 below wrap; returning null ends inih's stream.
        if (position_ >= text_.size() || size < 3)
            return nullptr;
        // A last line without '\n' is clamped to the text's end, and position_ then passes size()
        // so the next call stops.
        const auto end = std::min(text_.find('\n', position_), text_.size());
        std::string_view line = text_.substr(position_, end - position_);
        position_ = end + 1;
        ++lineNumber_;
        // Files saved with CRLF endings would otherwise hand inih a trailing '\r'.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        current_ = line;
        handled_ = false;
        fed_ = true;
        // Room for the line, its '\n' and the terminating zero.
        const auto longest = static_cast<std::size_t>(size) - 2;
        // An embedded NUL would end the C string inih reads and silently cut the line short.
        if (line.find('\0') != std::string_view::npos) {
            refuse("contains a NUL byte; ignored");
            // A refused line is still fed as an empty line so inih keeps counting lines, and
            // refuse has cleared fed_ so settle will not report it again.
            line = {};
        } else if (line.size() > longest) {
            refuse("is longer than " + std::to_string(longest) +
                   " characters; ignored (a long teachers list can go on over indented lines)");
            line = {};
        }
        std::copy(line.begin(), line.end(), buffer);
        buffer[line.size()] = '\n';
        buffer[line.size() + 1] = '\0';
        return buffer;
    }

    // A line that gave no value is a blank line, a comment, a section header or a line inih
    // cannot parse; inih itself tells which by reading that line on its own.
    void settle() {
        // Only a line that was fed and produced no entry needs checking.
        if (!fed_ || handled_)
            return;
        fed_ = false;
        const auto ignore = [](void*, const char*, const char*, const char*) { return 1; };
        // The line is copied into a std::string because current_ is not NUL-terminated; inih
        // returns nonzero when a line fails to parse, while blank, comment and [section] lines
        // return zero.
        if (::ini_parse_string(std::string(current_).c_str(), ignore, nullptr) != 0)
            refuse("is not a line of the form key = value; ignored");
    }

    void refuse(const std::string& why) {
        // Clearing fed_ stops the next settle from reporting the same line a second time.
        fed_ = false;
        refused_.push_back(lineNumber_);
        addProblem(problems_, file_, lineNumber_, "line " + why);
    }

    std::string_view text_;
    const fs::path& file_;
    std::vector<ConfigProblem>& problems_;
    std::size_t position_ = 0;
    int lineNumber_ = 0;
    std::string_view current_;
    bool fed_ = false;
    bool handled_ = false;
    std::vector<Entry> entries_;
    std::vector<int> refused_;
};

// A value's text and the line it stands on: a list's value may go on over indented lines.
struct Piece {
    int line = 0;
    std::string_view text;
};

class Interpreter {
  public:
    Interpreter(StudentConfig& config, const fs::path& file) : config_(config), file_(file) {}

    void run(const LineFeed& feed) {
        struct Assignment {
            // Points into feed.entries(), so the feed must not change while assignments is in use.
            const Entry* key;
            std::vector<Piece> pieces;
        };
        std::vector<Assignment> assignments;
        for (const auto& entry : feed.entries()) {
            const Entry* owner = assignments.empty() ? nullptr : assignments.back().key;
            if (!entry.indented || !owner || owner->section != entry.section ||
                owner->name != entry.name) {
                assignments.push_back({&entry, {{entry.line, entry.value}}});
            } else if (feed.refusedBetween(owner->line, entry.line)) {
                problem(entry.line,
                        "line is indented, so it goes on with the line above, which could not be "
                        "read; ignored");
            } else {
                assignments.back().pieces.push_back({entry.line, entry.value});
            }
        }
        // Key name to the line of its first accepted assignment; unknown keys and sectioned keys
        // never enter it.
        std::map<std::string, int> seen;
        for (const auto& [key, pieces] : assignments) {
            if (!key->section.empty()) {
                problem(key->line, shown(key->name) + " is in section [" +
                                       runtime::PeerText::printable(key->section, 64) +
                                       "]; settings belong before any [section] line, so it is "
                                       "ignored");
                continue;
            }
            const Setting* setting = find(key->name);
            if (!setting) {
                problem(key->line, "unknown key " + shown(key->name) + "; ignored");
            } else if (const auto first = seen.find(key->name); first != seen.end()) {
                // The first wins, as in sshd_config: a line appended later cannot quietly undo
                // what the file says first.
                problem(key->line, key->name + " is already set on line " +
                                       std::to_string(first->second) + "; this line is ignored");
            } else {
                seen.emplace(key->name, key->line);
                (this->*setting->apply)(onlyFirstUnlessList(*setting, pieces));
            }
        }
        if (!seen.contains(std::string(teachersKey)))
            problem(0,
                    "no teachers line, so no teacher is obeyed; give the teachers' public keys, "
                    "or teachers = tofu to trust the first teacher who signs");
    }

  private:
    struct Setting {
        std::string_view name;
        bool list;  // whether indented lines may go on with its value
        void (Interpreter::*apply)(const std::vector<Piece>& pieces);
    };

    // Linear search of a static table of eight settings; an unknown name gives null.
    static const Setting* find(std::string_view name) {
        static const Setting settings[] = {
            {"name", false, &Interpreter::name},
            {"role", false, &Interpreter::role},
            {"port", false, &Interpreter::port},
            {"tls", false, &Interpreter::tls},
            {teachersKey, true, &Interpreter::teachers},
            {"wipe_folders", true, &Interpreter::wipeFolders},
            {"auto_unlock_minutes", false, &Interpreter::autoUnlockMinutes},
            {"monitoring", false, &Interpreter::monitoring},
        };
        const auto* it = std::find_if(std::begin(settings), std::end(settings),
                                      [&](const Setting& s) { return s.name == name; });
        return it == std::end(settings) ? nullptr : it;
    }

    // Every assignment starts with one piece, so front() is always there; non-list settings keep
    // that piece and report each further one.
    std::vector<Piece> onlyFirstUnlessList(const Setting& setting,
                                           const std::vector<Piece>& pieces) {
        if (setting.list)
            return pieces;
        for (std::size_t i = 1; i < pieces.size(); ++i)
            problem(pieces[i].line, "line is indented, so it goes on with " +
                                        std::string(setting.name) +
                                        ", which takes one value; ignored (start every key at "
                                        "the beginning of its line)");
        return {pieces.front()};
    }

    void problem(int line, std::string_view text) {
        addProblem(config_.problems, file_, line, text);
    }

    void name(const std::vector<Piece>& pieces) {
        const auto& [line, text] = pieces.front();
        // An empty name or one that printable() would alter, by being too long or holding
        // unprintable bytes, leaves the host name from defaults().
        if (text.empty())
            problem(line, "name is empty; the host name is shown");
        else if (runtime::PeerText::printable(text, runtime::PeerText::maxNameBytes) != text)
            problem(line, "name must be printable text of at most " +
                              std::to_string(runtime::PeerText::maxNameBytes) +
                              " bytes; the host name is shown");
        else
            config_.name = text;
    }

    void role(const std::vector<Piece>& pieces) {
        const auto& [line, text] = pieces.front();
        // Unknown words and "teacher" both fall through to the problem, keeping the student
        // default.
        const auto role = protocol::peerNodeRoleFromRaw(runtime::lowercasedASCII(text));
        if (role && role != protocol::PeerNodeRole::teacher)
            config_.role = *role;
        else
            problem(line,
                    "role must be student or relay, not " + shown(text) + "; student is used");
    }

    void port(const std::vector<Piece>& pieces) {
        const auto& [line, text] = pieces.front();
        // parseInteger bounds the value to 0..65535, so the cast cannot truncate; the message
        // shows the port still in use.
        if (const auto port = runtime::parseInteger(text, 0, 65535))
            config_.port = static_cast<std::uint16_t>(*port);
        else
            problem(line, "port must be a number from 0 to 65535, not " + shown(text) + "; " +
                              std::to_string(config_.port) + " is used");
    }

    // A value that cannot be read leaves TLS on: a typo must not strip the encryption.
    void tls(const std::vector<Piece>& pieces) {
        const auto& [line, text] = pieces.front();
        if (const auto on = parseSwitch(text))
            config_.tls = *on;
        else
            problem(line, "tls must be yes or no (or true/false, on/off, 1/0), not " + shown(text) +
                              "; TLS stays on");
    }

    // An unreadable value leaves monitoring at its default, on.
    void monitoring(const std::vector<Piece>& pieces) {
        const auto& [line, text] = pieces.front();
        if (const auto on = parseSwitch(text))
            config_.monitoring = *on;
        else
            problem(line, "monitoring must be on or off (or yes/no, true/false, 1/0), not " +
                              shown(text) + "; the teacher may watch this screen");
    }

    // Only keys that parse are trusted, and a line without one leaves trust unset (no teacher
    // obeyed): a mistyped key must neither let anyone in nor turn into trust on first use.
    void teachers(const std::vector<Piece>& pieces) {
        std::vector<runtime::Bytes> keys;
        std::size_t given = 0;
        bool firstUse = false;
        for (const auto& [line, text] : pieces) {
            // Words split on spaces, tabs and commas across every piece; given counts each word,
            // including bad keys and repeats, while a key already in keys is kept once.
            for (const auto word : words(text, " \t,")) {
                ++given;
                if (runtime::lowercasedASCII(word) == "tofu") {
                    firstUse = true;
                } else if (auto key = protocol::TeacherKey::parse(word)) {
                    if (std::find(keys.begin(), keys.end(), *key) == keys.end())
                        keys.push_back(std::move(*key));
                } else {
                    problem(line, "teachers: " + shown(word) +
                                      " is not a teacher's public key (base64 of 32 bytes, as "
                                      "the console shows it); it is not trusted");
                }
            }
        }
        const int line = pieces.front().line;
        // "tofu" counts only when it is the sole word. Example: "tofu AAA" gives given = 2, so
        // trust on first use is refused and only AAA is considered; "tofu tofu" also gives 2 and,
        // with no key, leaves trust unset.
        if (firstUse && given == 1) {
            config_.teacherTrust = TeacherTrust::firstUse;
            return;
        }
        if (firstUse)
            problem(line, "teachers: tofu must stand alone; trust on first use is off");
        if (keys.empty()) {
            // Returning here leaves teacherTrust at unset and teacherKeys empty.
            problem(line, "teachers names no valid key, so no teacher is obeyed");
            return;
        }
        config_.teacherTrust = TeacherTrust::keys;
        config_.teacherKeys = std::move(keys);
    }

    // Only the folders named are wiped, even when every one of them is refused: wiping the
    // students' Documents and Downloads in their place would destroy files the lab never meant
    // to clear.
    void wipeFolders(const std::vector<Piece>& pieces) {
        std::vector<fs::path> folders;
        bool given = false;
        for (const auto& [line, text] : pieces) {
            // Folders are separated by ':' and trimmed; empty ones are skipped without a problem,
            // and each is checked alone before its normalized form is kept.
            for (const auto word : words(text, ":")) {
                const fs::path folder(runtime::trimmed(word));
                if (folder.empty())
                    continue;
                given = true;
                if (const auto why = StudentSettings::wipeFoldersProblem({folder}))
                    problem(line, "wipe_folders: " + *why + "; this folder is not wiped");
                else
                    folders.push_back(folder.lexically_normal());
            }
        }
        if (!given)
            problem(pieces.front().line,
                    "wipe_folders names no folder, so none is wiped; remove the line to wipe "
                    "each user's Documents and Downloads");
        // Always set, even to an empty list, so a line whose folders were all refused wipes
        // nothing instead of falling back to Documents and Downloads.
        config_.wipeFolders = std::move(folders);
    }

    void autoUnlockMinutes(const std::vector<Piece>& pieces) {
        const auto& [line, text] = pieces.front();
        // The upper bound is StudentSettings::maxAutoUnlockMinutes; a bad value keeps the current
        // setting, shown in the message.
        if (const auto minutes =
                runtime::parseInteger(text, 0, StudentSettings::maxAutoUnlockMinutes))
            config_.autoUnlockMinutes = static_cast<int>(*minutes);
        else
            problem(line, "auto_unlock_minutes must be 0 (never) to " +
                              std::to_string(StudentSettings::maxAutoUnlockMinutes) +
                              " (a week), not " + shown(text) + "; " +
                              std::to_string(config_.autoUnlockMinutes) + " is used");
    }

    StudentConfig& config_;
    const fs::path& file_;
};

// The whole file, or why it cannot be had.
std::optional<std::string> readSmallFile(const fs::path& file, std::string& problem) {
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; fstat below then refuses
    // anything that is not a regular file.
    runtime::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid()) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "is not a regular file";
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A read cut short by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = std::string("cannot be read: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
        // Checked after each 4096-byte chunk, so an oversized file is abandoned soon after passing
        // the limit instead of being read whole.
        if (text.size() > maxConfigFileBytes) {
            problem = "is larger than " + std::to_string(maxConfigFileBytes) +
                      " bytes, too large for this file";
            return std::nullopt;
        }
    }
}

}  // namespace

std::string ConfigProblem::describe() const {
    // A line of 0 omits the number, giving "file: text"; otherwise "file:7: text".
    return file.string() + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + text;
}

StudentConfig parseStudentConfig(std::string_view text, const fs::path& file) {
    StudentConfig config = defaults();
    LineFeed feed(text, file, config.problems);
    feed.run();
    // The feed must have run first and outlive this call, since the Interpreter holds pointers
    // into its entries.
    Interpreter(config, file).run(feed);
    // Reported in the order of the file, whichever pass found them.
    std::stable_sort(
        config.problems.begin(), config.problems.end(),
        [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
    return config;
}

StudentConfig readStudentConfig(const fs::path& file) {
    std::string problem;
    if (const auto text = readSmallFile(file, problem))
        return parseStudentConfig(*text, file);
    // Without readable text every setting keeps its default, including unset teacher trust.
    StudentConfig config = defaults();
    addProblem(config.problems, file, 0,
               problem + "; every setting has its default and no teacher is obeyed");
    return config;
}

ClassroomKeyFile readClassroomKeyFile(const fs::path& file, uid_t expectedOwner) {
    ClassroomKeyFile result;
    const auto read = protocol::ClassroomAuth::readPinFileOnce(file.string());
    // Without a key nothing more is checked, and the problem comes from the reader or a generic
    // wording.
    if (!read.pin) {
        addProblem(result.problems, file, 0, read.problem.value_or("cannot be read"));
        return result;
    }
    result.key = read.pin;
    const struct stat& st = read.status;
    std::string exposed;
    // Any group or other permission bit counts; example: mode 0644 is reported as "0644".
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        exposed =
            "users other than its owner may read or change it (mode " + std::string(mode) + ")";
    }
    // Ownership is checked separately, so both faults can appear joined by ", and ".
    if (st.st_uid != expectedOwner) {
        exposed += exposed.empty() ? "" : ", and ";
        exposed +=
            "it is owned by uid " + std::to_string(st.st_uid) + ", not " +
            (expectedOwner == 0 ? std::string("root") : "uid " + std::to_string(expectedOwner));
    }
    // The key was already stored in result, so an exposed file still yields its key along with the
    // problem.
    if (!exposed.empty())
        addProblem(result.problems, file, 0,
                   "the classroom key is used, but " + exposed +
                       "; whoever can read it can send this class messages its machines accept. "
                       "Run: chown root:root " +
                       file.string() + "; chmod 600 " + file.string());
    return result;
}

}  // namespace kalvora::student
