/*
 * Reads one small file inside a folder without following a symbolic link and without opening
 * anything but a regular file, and can say why it refused. The relative path is split and checked
 * before anything is touched. Each folder part is then opened from the one before it with openat,
 * so no part is looked up by name from the top again. The file itself is looked at, opened, and
 * looked at again before any byte is read.
 */
#include "update/BundleFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/UniqueFd.hpp"

namespace kalvora::update::BundleFile {

namespace {

// Sets *why only when the caller asked for a reason; the result is always nothing, so every
// refusal is a single return.
std::optional<std::string> refuse(std::string* why, std::string text) {
    if (why != nullptr)
        *why = std::move(text);
    return std::nullopt;
}

std::string typeText(mode_t mode) {
    if (S_ISLNK(mode))
        return "是符號連結";
    if (S_ISDIR(mode))
        return "是資料夾";
    if (S_ISFIFO(mode))
        return "是 FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "是裝置檔";
    if (S_ISSOCK(mode))
        return "是 socket";
    return "不是一般檔案";
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& folder, std::string_view relative,
                                std::size_t maxBytes, std::string* why) {
    std::vector<std::string> parts;
    // Splits on '/', so "a/b/c" gives a, b and c. "", "/a", "a/" and "a//b" each yield an empty
    // part and "a/../b" yields "..", and all of these are refused before anything is opened.
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part = relative.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return refuse(why, "路徑不正確");
        parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    runtime::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return refuse(why, "無法開啟資料夾：" + std::string(std::strerror(errno)));
    // Every part but the last is a folder to pass through. It must be a real folder when looked
    // at, and it is opened with O_NOFOLLOW, so a link swapped in after the look fails the open.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        struct stat st {};
        if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return refuse(why, parts[i] + " 不存在");
        if (!S_ISDIR(st.st_mode))
            return refuse(why, parts[i] + " " + typeText(st.st_mode));
        runtime::UniqueFd next(
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return refuse(why, parts[i] + " 無法開啟：" + std::strerror(errno));
        dir = std::move(next);
    }
    const std::string& name = parts.back();
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(why, "不存在");
    if (!S_ISREG(st.st_mode))
        return refuse(why, typeText(st.st_mode));
    // Between the look and the open the name may have been replaced: O_NOFOLLOW refuses a link,
    // O_NONBLOCK keeps a FIFO from blocking the open, and fstat decides on what was opened.
    runtime::UniqueFd fd(::openat(dir.get(), name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return refuse(
            why, errno == ELOOP ? "是符號連結" : "無法開啟：" + std::string(std::strerror(errno)));
    if (::fstat(fd.get(), &st) != 0)
        return refuse(why, "無法讀取：" + std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return refuse(why, typeText(st.st_mode));
    // The size from fstat turns a large file away before it is read. The loop counts again because
    // the file may grow while it is read. A file of exactly maxBytes passes.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        return refuse(why, "過大");
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(why, "無法讀取：" + std::string(std::strerror(errno)));
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > maxBytes)
            return refuse(why, "過大");
    }
    return content;
}

}  // namespace kalvora::update::BundleFile
