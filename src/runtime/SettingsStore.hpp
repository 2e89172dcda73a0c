#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <ctime>
#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace kalvora::runtime {

// The per-user settings store: one JSON object in a file of mode 0600, replaced atomically on
// every write. Reads notice changes made by another process (the file is re-read when its
// identity or time stamp changed), so a PIN changed elsewhere reaches the next message.
//
// A file that cannot be read or parsed is moved aside (a diagnostic line says where) and the
// store starts empty. A write that cannot reach the disk returns false, is logged, and the value
// stays in memory so the next successful write carries it: no write is lost silently.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // $XDG_CONFIG_HOME/kalvora/settings.json, created on first use.
    static SettingsStore& standard();

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    bool contains(std::string_view key) const;

    bool setString(std::string_view key, std::string_view value);
    bool setBool(std::string_view key, bool value);
    bool setInteger(std::string_view key, std::int64_t value);
    bool setNumber(std::string_view key, double value);
    bool remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

private:
    struct FileStamp {
        bool exists = false;
        std::uintmax_t device = 0, inode = 0, size = 0;
        std::timespec modified{};
        bool operator==(const FileStamp& o) const {
            return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
                   modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
        }
    };

    // Both require mutex_.
    const nlohmann::json& current() const;
    bool write(const std::function<void(nlohmann::json&)>& change);
    void reload() const;
    FileStamp stamp() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;  // guards the cached document, its stamp and `unsaved_`
    mutable std::unique_ptr<nlohmann::json> values_;
    mutable FileStamp loadedStamp_;
    mutable bool loaded_ = false;
    // A write failed: memory is ahead of the disk and must not be replaced by a re-read.
    bool unsaved_ = false;
};

}  // namespace kalvora::runtime
