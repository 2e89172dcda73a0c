/*
 * Checks and unpacks a gzipped tar update with an external tar program. inspect lists the archive
 * verbosely with C-quoted names. parseListing turns each line into a type, a name and a link
 * target, and checkEntries refuses absolute, upward, linked and special entries and requires a
 * single top-level directory, returning its name with the entries as a Layout. stage then extracts
 * into workDir, checks again what landed on disk, requires the executable in the bundle, runs the
 * optional check and moves the bundle into stagingDir. readMember pipes one member's contents out
 * with a size cap, and memberName maps a bundle-relative path to its listed name.
 */
#include "update/ArchiveStager.hpp"

#include <cerrno>
#include <system_error>

#include "runtime/DiagLog.hpp"
#include "update/Subprocess.hpp"

namespace kalvora::update {

namespace fs = std::filesystem;
using Kind = UpdateError::Kind;

namespace {

// Reads a C-quoted string starting at text[pos] == '"'; pos ends after the closing quote.
std::optional<std::string> readQuoted(std::string_view text, std::size_t& pos) {
    // An unterminated string or a trailing backslash yields nothing, which parseListing treats as
    // an unreadable listing.
    if (pos >= text.size() || text[pos] != '"')
        return std::nullopt;
    std::string out;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++pos >= text.size())
            return std::nullopt;
        const char e = text[pos];
        // Octal escapes take one to three digits: 101 gives 1*64 + 0*8 + 1 = 65, the byte 'A'. pos
        // is then stepped back one, so the loop's ++pos lands on the first unread character.
        if (e >= '0' && e <= '7') {
            int value = 0;
            std::size_t digits = 0;
            while (digits < 3 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7') {
                value = value * 8 + (text[pos] - '0');
                ++pos, ++digits;
            }
            --pos;
            out.push_back(static_cast<char>(value));
            continue;
        }
        switch (e) {
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'v':
                out.push_back('\v');
                break;
            default:
                out.push_back(e);
                break;  // \\ \" \? and anything tar adds later
        }
    }
    return std::nullopt;
}

// The path's components without "." and empty ones; nothing when it is absolute.
std::optional<std::vector<std::string>> components(std::string_view path) {
    // Only a leading slash marks a path as absolute. "a//./b" gives {a, b}, "." or "./" gives an
    // empty list, and ".." is kept for the callers to refuse.
    if (path.starts_with('/'))
        return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return out;
}

UpdateError unsafe(const std::string& what, const std::string& name) {
    runtime::DiagLog::log("更新封存檔含不安全的項目（" + what + "）：" + name);
    return UpdateError::of(Kind::unpackFailed, what + "：" + name);
}

// After trailing newlines are stripped, only tar's final line is kept as the error detail:
// "a\nb\n" gives "b".
std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

// Only a regular file whose path is the bundle directory followed by exactly the wanted components
// matches. With bundleName "App", "bin/run" matches "./App/bin/run" but not "App/run" or
// "Other/bin/run". The name comes back exactly as listed, so it can be handed to tar as is.
std::optional<std::string> ArchiveStager::Layout::memberName(std::string_view relative) const {
    const auto wanted = components(relative);
    if (!wanted)
        return std::nullopt;
    for (const auto& e : entries) {
        const auto parts = components(e.name);
        if (e.type != '-' || !parts || parts->size() != wanted->size() + 1 ||
            parts->front() != bundleName)
            continue;
        if (std::equal(wanted->begin(), wanted->end(), parts->begin() + 1))
            return e.name;
    }
    return std::nullopt;
}

std::optional<std::vector<ArchiveStager::Entry>> ArchiveStager::parseListing(
    std::string_view listing) {
    std::vector<Entry> entries;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        const std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        // Mode, owner, size and time never contain a quote: the first one opens the name.
        std::size_t pos = line.find('"');
        // The ten-character mode string and a space come before any name, so a quote earlier than
        // column 11 means the line is not a listing line. The mode's first character is kept as
        // the entry type.
        if (pos == std::string_view::npos || pos < 11)
            return std::nullopt;
        Entry entry;
        entry.type = line[0];
        auto name = readQuoted(line, pos);
        if (!name)
            return std::nullopt;
        entry.name = std::move(*name);
        const std::string_view rest = line.substr(pos);
        // Any text after the name must be a symlink (" -> ") or hard-link (" link to ") target
        // that ends the line; other trailing text rejects the whole listing.
        if (!rest.empty()) {
            std::size_t targetPos = 0;
            if (rest.starts_with(" -> ")) {
                targetPos = 4;
            } else if (rest.starts_with(" link to ")) {
                targetPos = 9;
            } else {
                return std::nullopt;
            }
            auto target = readQuoted(rest, targetPos);
            if (!target || targetPos != rest.size())
                return std::nullopt;
            entry.linkTarget = std::move(*target);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Outcome<ArchiveStager::Layout> ArchiveStager::checkEntries(std::vector<Entry> entries) {
    std::optional<std::string> top;
    for (const auto& e : entries) {
        const auto parts = components(e.name);
        if (!parts)
            return unsafe("絕對路徑", e.name);
        for (const auto& p : *parts) {
            if (p == "..")
                return unsafe("上層路徑", e.name);
        }
        if (e.type == 'h')
            return unsafe("硬連結", e.name);
        if (e.type == 'l') {
            // Every link is refused (see the class comment); one that points out even by its
            // text says so.
            const auto target = components(e.linkTarget);
            // depth counts the directories the link sits in. For "App/lib/x" linking to
            // "../../etc", depth starts at 2, the first ".." leaves 1, and the second finds 1 and
            // marks the link outward. An absolute or empty target is outward at once.
            std::size_t depth = parts->empty() ? 0 : parts->size() - 1;
            bool outward = !target || e.linkTarget.empty();
            for (std::size_t i = 0; !outward && i < target->size(); ++i) {
                if ((*target)[i] != "..")
                    ++depth;
                else if (depth-- <= 1)
                    outward = true;
            }
            return unsafe(outward ? "符號連結指向外部" : "符號連結", e.name);
        }
        if (e.type != '-' && e.type != 'd')
            return unsafe("特殊檔案", e.name);
        if (parts->empty())
            continue;  // "./"
        // All entries other than "./" must share one first component; a second top-level name
        // means there is no single bundle.
        if (top && *top != parts->front())
            return UpdateError::of(Kind::noAppBundleFound);
        top = parts->front();
        // The top-level name itself must be a directory, so an archive holding only a file of that
        // name fails.
        if (parts->size() == 1) {
            if (e.type != 'd')
                return UpdateError::of(Kind::noAppBundleFound);
        }
    }
    // An archive holding nothing, or only "./", has no top-level name.
    if (!top)
        return UpdateError::of(Kind::noAppBundleFound);
    return Layout{*top, std::move(entries)};
}

Outcome<ArchiveStager::Layout> ArchiveStager::inspect(const fs::path& archive,
                                                      const std::atomic<bool>* cancel,
                                                      const fs::path& tar) {
    Subprocess::Options options;
    options.cancel = cancel;
    // C quoting lets readQuoted recover names whatever bytes they contain.
    const auto listed = Subprocess::run({tar.string(), "--quoting-style=c", "--numeric-owner", "-t",
                                         "-v", "-z", "-f", archive.string()},
                                        options);
    if (listed.cancelled)
        return UpdateError::of(Kind::cancelled);
    if (!listed.succeeded()) {
        runtime::DiagLog::log("無法列出更新封存檔內容：" + listed.failureText());
        // The last line of tar's error output becomes the error's detail.
        return UpdateError::of(Kind::unpackFailed, lastLine(listed.errors));
    }
    auto entries = parseListing(listed.output);
    if (!entries) {
        runtime::DiagLog::log("無法讀取更新封存檔的內容清單");
        return UpdateError::of(Kind::unpackFailed);
    }
    return checkEntries(std::move(*entries));
}

std::optional<std::string> ArchiveStager::readMember(const fs::path& archive,
                                                     const std::string& member,
                                                     std::size_t maxBytes, const fs::path& tar) {
    Subprocess::Options options;
    // maxBytes is passed to Subprocess as the output limit; any run that does not succeed yields
    // nothing.
    options.maxOutput = maxBytes;
    const auto read = Subprocess::run(
        {tar.string(), "-x", "-z", "-O", "--no-wildcards", "-f", archive.string(), "--", member},
        options);
    if (!read.succeeded())
        return std::nullopt;
    return read.output;
}

Outcome<fs::path> ArchiveStager::stage(const fs::path& archive, const Layout& layout,
                                       const fs::path& workDir, const fs::path& stagingDir,
                                       const std::atomic<bool>* cancel, const Check& check,
                                       const fs::path& tar) {
    std::error_code ec;
    const fs::path unpacked = workDir / "unpacked";
    fs::create_directories(unpacked, ec);
    if (ec)
        return UpdateError::of(Kind::fileError, "無法建立更新工作資料夾：" + ec.message());

    Subprocess::Options options;
    options.cancel = cancel;
    const auto extracted =
        Subprocess::run({tar.string(), "-x", "-z", "-f", archive.string(), "-C", unpacked.string(),
                         "--no-same-owner", "--no-overwrite-dir"},
                        options);
    if (extracted.cancelled)
        return UpdateError::of(Kind::cancelled);
    if (!extracted.succeeded()) {
        runtime::DiagLog::log("無法解開更新封存檔：" + extracted.failureText());
        return UpdateError::of(Kind::unpackFailed, lastLine(extracted.errors));
    }

    // What tar made is what gets staged: look at it again, following nothing, whatever the
    // listing said.
    for (auto it = fs::recursive_directory_iterator(unpacked, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec)
            break;
        const std::string name = it->path().lexically_relative(unpacked).string();
        // symlink_status looks at the entry itself, so a link is refused rather than followed.
        if (type == fs::file_type::symlink)
            return unsafe("符號連結", name);
        if (type != fs::file_type::regular && type != fs::file_type::directory)
            return unsafe("特殊檔案", name);
    }
    if (ec)
        return UpdateError::of(Kind::fileError, "無法檢查解開的更新：" + ec.message());

    const fs::path bundle = unpacked / layout.bundleName;
    const fs::path program = bundle / executableInBundle;
    // Both statuses come from symlink_status, so a bundle or program that is a link fails the type
    // test; the program must be a regular file the owner can execute.
    const auto programStatus = fs::symlink_status(program, ec);
    if (fs::symlink_status(bundle, ec).type() != fs::file_type::directory ||
        !fs::is_regular_file(programStatus) ||
        (programStatus.permissions() & fs::perms::owner_exec) == fs::perms::none) {
        return UpdateError::of(Kind::noAppBundleFound);
    }
    // A non-empty result from check refuses the bundle and becomes the outcome; with no check set,
    // this step is skipped.
    if (check) {
        if (auto refused = check(bundle))
            return *refused;
    }

    fs::create_directories(stagingDir, ec);
    if (ec)
        return UpdateError::of(Kind::fileError, "無法建立更新暫存資料夾：" + ec.message());
    const fs::path staged = stagingDir / layout.bundleName;
    // Any earlier staged bundle of the same name is removed so rename has a free target; a missing
    // one is not an error.
    fs::remove_all(staged, ec);
    if (ec)
        return UpdateError::of(Kind::fileError, "無法移除先前暫存的更新：" + ec.message());
    // Within one file system the rename moves the whole directory in a single step, so staged is
    // either absent or complete.
    fs::rename(bundle, staged, ec);
    if (ec.value() == EXDEV) {
        // The temporary folder is on another file system: copy beside the final place first, so
        // the staged name only ever points at a complete copy.
        const fs::path partial = stagingDir / ("." + layout.bundleName + ".partial");
        fs::remove_all(partial, ec);
        // Failing to remove an old partial copy is not fatal here; ec is cleared so the copy's own
        // result decides.
        ec.clear();
        // The earlier scan already refused every link, so copy_symlinks meets none.
        fs::copy(bundle, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
        if (!ec)
            fs::rename(partial, staged, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove_all(partial, ignored);
        }
    }
    // On any remaining error, whatever sits at staged is removed, so no incomplete bundle stays
    // under the final name.
    if (ec) {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        return UpdateError::of(Kind::fileError, "無法暫存更新：" + ec.message());
    }
    return staged;
}

}  // namespace kalvora::update
