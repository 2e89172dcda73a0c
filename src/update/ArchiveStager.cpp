#include "update/ArchiveStager.hpp"

#include <cerrno>
#include <set>
#include <system_error>

#include "runtime/DiagLog.hpp"
#include "update/Subprocess.hpp"

namespace kalvora::update {

namespace fs = std::filesystem;
using Kind = UpdateError::Kind;

namespace {

// Reads a C-quoted string starting at text[pos] == '"'; pos ends after the closing quote.
std::optional<std::string> readQuoted(std::string_view text, std::size_t& pos) {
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

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out;
}

UpdateError unsafe(const std::string& what, const std::string& name) {
    runtime::DiagLog::log("更新封存檔含不安全的項目（" + what + "）：" + name);
    return UpdateError::of(Kind::unpackFailed, what + "：" + name);
}

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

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
        if (pos == std::string_view::npos || pos < 11)
            return std::nullopt;
        Entry entry;
        entry.type = line[0];
        auto name = readQuoted(line, pos);
        if (!name)
            return std::nullopt;
        entry.name = std::move(*name);
        const std::string_view rest = line.substr(pos);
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
    std::set<std::string> symlinks;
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
        if (e.type != '-' && e.type != 'd' && e.type != 'l')
            return unsafe("特殊檔案", e.name);
        if (parts->empty())
            continue;  // "./"
        if (top && *top != parts->front())
            return UpdateError::of(Kind::noAppBundleFound);
        top = parts->front();
        if (parts->size() == 1) {
            if (e.type != 'd')
                return UpdateError::of(Kind::noAppBundleFound);
        }
        if (e.type == 'l') {
            if (parts->size() == 1)
                return unsafe("符號連結", e.name);
            if (e.linkTarget.empty() || e.linkTarget.starts_with('/'))
                return unsafe("符號連結指向外部", e.name);
            // Resolved from the link's folder, the target must stay inside the console folder.
            std::vector<std::string> resolved(parts->begin(), parts->end() - 1);
            const auto target = components(e.linkTarget);
            for (const auto& p : *target) {
                if (p != "..") {
                    resolved.push_back(p);
                } else if (resolved.size() <= 1) {
                    return unsafe("符號連結指向外部", e.name);
                } else {
                    resolved.pop_back();
                }
            }
            symlinks.insert(joined(*parts, parts->size()));
        }
    }
    // Nothing may be written through a symbolic link the archive itself made.
    for (const auto& e : entries) {
        const auto parts = components(e.name);
        for (std::size_t n = 1; n < parts->size(); ++n) {
            if (symlinks.count(joined(*parts, n)) != 0)
                return unsafe("經由符號連結的路徑", e.name);
        }
    }
    if (!top)
        return UpdateError::of(Kind::noAppBundleFound);
    return Layout{*top, std::move(entries)};
}

Outcome<ArchiveStager::Layout> ArchiveStager::inspect(const fs::path& archive,
                                                      const std::atomic<bool>* cancel) {
    Subprocess::Options options;
    options.cancel = cancel;
    const auto listed = Subprocess::run({tarProgram, "--quoting-style=c", "--numeric-owner", "-t",
                                         "-v", "-z", "-f", archive.string()},
                                        options);
    if (listed.cancelled)
        return UpdateError::of(Kind::cancelled);
    if (!listed.succeeded()) {
        runtime::DiagLog::log("無法列出更新封存檔內容：" + listed.failureText());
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
                                                     std::size_t maxBytes) {
    Subprocess::Options options;
    options.maxOutput = maxBytes;
    const auto read = Subprocess::run(
        {tarProgram, "-x", "-z", "-O", "--no-wildcards", "-f", archive.string(), "--", member},
        options);
    if (!read.succeeded())
        return std::nullopt;
    return read.output;
}

Outcome<fs::path> ArchiveStager::stage(const fs::path& archive, const Layout& layout,
                                       const fs::path& workDir, const fs::path& stagingDir,
                                       const std::atomic<bool>* cancel) {
    std::error_code ec;
    const fs::path unpacked = workDir / "unpacked";
    fs::create_directories(unpacked, ec);
    if (ec)
        return UpdateError::of(Kind::fileError, "無法建立更新工作資料夾：" + ec.message());

    Subprocess::Options options;
    options.cancel = cancel;
    const auto extracted =
        Subprocess::run({tarProgram, "-x", "-z", "-f", archive.string(), "-C", unpacked.string(),
                         "--no-same-owner", "--no-overwrite-dir"},
                        options);
    if (extracted.cancelled)
        return UpdateError::of(Kind::cancelled);
    if (!extracted.succeeded()) {
        runtime::DiagLog::log("無法解開更新封存檔：" + extracted.failureText());
        return UpdateError::of(Kind::unpackFailed, lastLine(extracted.errors));
    }

    const fs::path bundle = unpacked / layout.bundleName;
    const fs::path program = bundle / executableInBundle;
    const auto programStatus = fs::status(program, ec);
    if (fs::symlink_status(bundle, ec).type() != fs::file_type::directory ||
        !fs::is_regular_file(programStatus) ||
        (programStatus.permissions() & fs::perms::owner_exec) == fs::perms::none) {
        return UpdateError::of(Kind::noAppBundleFound);
    }

    fs::create_directories(stagingDir, ec);
    if (ec)
        return UpdateError::of(Kind::fileError, "無法建立更新暫存資料夾：" + ec.message());
    const fs::path staged = stagingDir / layout.bundleName;
    fs::remove_all(staged, ec);
    if (ec)
        return UpdateError::of(Kind::fileError, "無法移除先前暫存的更新：" + ec.message());
    fs::rename(bundle, staged, ec);
    if (ec.value() == EXDEV) {
        // The temporary folder is on another file system: copy beside the final place first, so
        // the staged name only ever points at a complete copy.
        const fs::path partial = stagingDir / ("." + layout.bundleName + ".partial");
        fs::remove_all(partial, ec);
        ec.clear();
        fs::copy(bundle, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
        if (!ec)
            fs::rename(partial, staged, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove_all(partial, ignored);
        }
    }
    if (ec) {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        return UpdateError::of(Kind::fileError, "無法暫存更新：" + ec.message());
    }
    return staged;
}

}  // namespace kalvora::update
