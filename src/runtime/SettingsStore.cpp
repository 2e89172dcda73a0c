/*
 * Caches one JSON object file. Every read takes the mutex and, unless a failed write left memory
 * ahead of the disk, calls reload, which parses again only when the file's stamp (device, inode,
 * size, modification time) differs from the last one seen. A write applies a change to a copy of
 * the current document, stores it in memory, then writes a new temporary file beside the target,
 * syncs it and renames it over the target, so a reader meets either the old or the new file whole.
 * An unreadable or unparsable file is renamed aside and the store starts as an empty object.
 */
#include "runtime/SettingsStore.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/Hex.hpp"
#include "runtime/Paths.hpp"

namespace kalvora::runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// write may store fewer bytes than asked, hence the loop; EINTR retries, while any other error or
// a zero-byte write fails.
bool writeFully(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string errnoText() { return std::strerror(errno); }

std::string randomSuffix() {
    std::array<std::uint8_t, 8> bytes{};
    // Should the generator fail, O_EXCL still refuses a planted file; the write then fails.
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    return hexString(ByteView(bytes.data(), bytes.size()));
}

}  // namespace

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)), values_(std::make_unique<json>(json::object())) {}

SettingsStore::~SettingsStore() = default;

SettingsStore& SettingsStore::standard() {
    static SettingsStore store(Paths::configDir() / "settings.json");
    return store;
}

SettingsStore::FileStamp SettingsStore::stamp() const {
    struct stat st {};
    // A missing or unreadable file gives the default stamp with exists false, so two such stamps
    // compare equal and reload keeps the empty store.
    if (::stat(file_.c_str(), &st) != 0) return {};
    return FileStamp{true, static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
                     static_cast<std::uintmax_t>(st.st_size), st.st_mtim};
}

void SettingsStore::reload() const {
    const FileStamp now = stamp();
    // An unchanged stamp keeps the cache; a file replaced by rename has a new inode, even with the
    // same size and time.
    if (loaded_ && now == loadedStamp_) return;
    loaded_ = true;
    loadedStamp_ = now;
    // A missing file is an empty store, not a problem.
    if (!now.exists) {
        *values_ = json::object();
        return;
    }
    std::ifstream in(file_, std::ios::binary);
    std::string problem;
    json parsed;
    if (!in) {
        problem = "無法讀取: " + errnoText();
    } else {
        std::stringstream buffer;
        buffer << in.rdbuf();
        // With exceptions off, bad input comes back marked as discarded instead of throwing.
        parsed = json::parse(buffer.str(), nullptr, false);
        if (parsed.is_discarded()) {
            problem = "不是有效的 JSON";
        } else if (!parsed.is_object()) {
            problem = "不是 JSON 物件";
        }
    }
    if (problem.empty()) {
        *values_ = std::move(parsed);
        return;
    }
    // Keep the damaged file for whoever wants to recover it; start from an empty store.
    fs::path aside = file_;
    // The wall-clock milliseconds tell successive damaged files apart: settings.json.corrupt-
    // followed by that number.
    aside += ".corrupt-" + std::to_string(Clocks::wallUnixMilliseconds());
    std::error_code ec;
    fs::rename(file_, aside, ec);
    DiagLog::log("⚠️ 設定檔 " + file_.string() + " " + problem + "，已移至 " +
                 (ec ? std::string("（移動失敗: ") + ec.message() + "）" : aside.string()) + "，改用空白設定");
    *values_ = json::object();
    // Stamped after the move: with the file gone the next read finds a matching missing stamp; if
    // the move failed, the stamp of the damaged file keeps it from being parsed and logged again
    // on each read.
    loadedStamp_ = stamp();
}

const json& SettingsStore::current() const {
    // While unsaved_ is set the disk is behind memory, so the file is not re-read and the cached
    // document is served until a write succeeds.
    if (!unsaved_) reload();
    return *values_;
}

bool SettingsStore::write(const std::function<void(json&)>& change) {
    std::lock_guard lock(mutex_);
    // The change is applied to a copy and copied into the cache before any disk work, so a failed
    // write still keeps the value in memory.
    json next = current();
    change(next);
    *values_ = next;

    std::error_code ec;
    // The result is ignored; a missing folder shows up as a failure to create the temporary file.
    Paths::ensurePrivateDirectory(file_.parent_path());
    // An unpredictable name, created only if nothing is there and never through a link: another
    // local user cannot plant a file or link where the classroom key is about to be written.
    fs::path temp = file_;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + randomSuffix();
    std::string failure;
    // O_EXCL and O_NOFOLLOW make the file new and not reached through a link; mode 0600 makes it
    // owner-only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        failure = "無法建立暫存檔: " + errnoText();
    } else {
        // The replace handler puts U+FFFD in place of invalid UTF-8 in strings instead of throwing
        // during dump.
        const std::string text = next.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        if (!writeFully(fd, text)) failure = "寫入失敗: " + errnoText();
        // Syncing before the rename means the new name never points at data still unwritten.
        if (failure.empty() && ::fsync(fd) != 0) failure = "同步失敗: " + errnoText();
        ::close(fd);
        if (failure.empty() && ::rename(temp.c_str(), file_.c_str()) != 0) failure = "更名失敗: " + errnoText();
        // After any failure past the open, the temporary file is removed and the target keeps its
        // old content.
        if (!failure.empty()) fs::remove(temp, ec);
    }
    if (!failure.empty()) {
        unsaved_ = true;
        DiagLog::log("⚠️ 無法儲存設定檔 " + file_.string() + "（" + failure + "），變更暫存於記憶體");
        return false;
    }
    unsaved_ = false;
    // Stamping the file just written keeps the next read from parsing this process's own write
    // again.
    loadedStamp_ = stamp();
    loaded_ = true;
    return true;
}

namespace {
const json* find(const json& doc, std::string_view key) {
    auto it = doc.find(std::string(key));
    return it == doc.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const json* v = find(current(), key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const json* v = find(current(), key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const json* v = find(current(), key);
    if (v == nullptr) return std::nullopt;
    // A floating value such as 3.0 gives nothing here; number() accepts both kinds.
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> SettingsStore::number(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const json* v = find(current(), key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

bool SettingsStore::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return find(current(), key) != nullptr;
}

bool SettingsStore::setString(std::string_view key, std::string_view value) {
    return write([&](json& doc) { doc[std::string(key)] = std::string(value); });
}
bool SettingsStore::setBool(std::string_view key, bool value) {
    return write([&](json& doc) { doc[std::string(key)] = value; });
}
bool SettingsStore::setInteger(std::string_view key, std::int64_t value) {
    return write([&](json& doc) { doc[std::string(key)] = value; });
}
bool SettingsStore::setNumber(std::string_view key, double value) {
    // Infinity and NaN are stored as JSON null, which number() reports as absent while contains()
    // reports the key present.
    return write([&](json& doc) { doc[std::string(key)] = std::isfinite(value) ? json(value) : json(); });
}
bool SettingsStore::remove(std::string_view key) {
    // Erasing an absent key still rewrites the file.
    return write([&](json& doc) { doc.erase(std::string(key)); });
}

}  // namespace kalvora::runtime
