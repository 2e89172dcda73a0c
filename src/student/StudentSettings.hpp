#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::student {

// The student program's settings, in its own settings file
// ($XDG_CONFIG_HOME/kalvora-student/settings.json: mode 0600, replaced atomically, read afresh).
// The classroom PIN and TLS switch live under the keys every node reads them from, so the
// protocol's admission rule sees what is set here. A value of the wrong type or out of range
// reads as its default: a hand-edited file never stops the class.
//
// Thread safety: the store has its own lock; this class keeps no state of its own.
class StudentSettings {
  public:
    static constexpr std::string_view nameKey = "kalvora.student.name";
    static constexpr std::string_view roleKey = "kalvora.student.role";
    // Absolute folders separated by ":" (as in XDG_DATA_DIRS).
    static constexpr std::string_view wipeFoldersKey = "kalvora.student.wipeFolders";
    static constexpr std::string_view teacherKeyKey = "kalvora.student.teacherKey";
    static constexpr std::string_view trustOnFirstUseKey =
        "kalvora.student.teacherKeyTrustOnFirstUse";
    static constexpr std::string_view autoUnlockMinutesKey = "kalvora.student.autoUnlockMinutes";
    static constexpr std::string_view adminPasswordHashKey = "kalvora.student.adminPasswordHash";
    static constexpr std::string_view lockedKey = "kalvora.student.locked";
    static constexpr std::string_view lockEndsKey = "kalvora.student.lockEndsAt";

    // A class left locked by a teacher who went away unlocks after this long without a teacher.
    static constexpr int defaultAutoUnlockMinutes = 30;
    // A week: anything longer is a typing mistake, and "never" is 0.
    static constexpr int maxAutoUnlockMinutes = 7 * 24 * 60;

    // `home` is where the default wipe folders are looked up.
    StudentSettings(runtime::SettingsStore& store, std::filesystem::path home);

    // The name shown to the teacher: the setting, else the host name.
    std::string displayName() const;
    bool setDisplayName(const std::string& name);

    protocol::PeerNodeRole role() const;  // student or relay; never teacher
    bool setRole(protocol::PeerNodeRole role);

    std::optional<std::string> classroomPIN() const;
    bool setClassroomPIN(const std::optional<std::string>& pin);
    bool tlsEnabled() const;
    bool setTLSEnabled(bool enabled);

    // The configured folders, else the XDG Documents and Downloads folders.
    std::vector<std::filesystem::path> wipeFolders() const;
    // Why `folders` cannot be stored (empty, relative, containing ":"); nothing when it can.
    static std::optional<std::string> wipeFoldersProblem(
        const std::vector<std::filesystem::path>& folders);
    bool setWipeFolders(const std::vector<std::filesystem::path>& folders);

    // The teacher's public key once known (set by IT staff, or kept from the first signing
    // teacher when trust on first use is on). A stored text that does not parse reads as none.
    std::optional<runtime::Bytes> teacherKey() const;
    bool setTeacherKey(runtime::ByteView key);
    bool trustTeacherOnFirstUse() const;
    // Trust on first use took `key`: kept for later starts, and its fingerprint logged (with a
    // word when it could not be kept).
    void keepTrustedTeacherKey(runtime::ByteView key,
                               const std::function<void(const std::string&)>& log);
    bool setTrustTeacherOnFirstUse(bool trust);

    // Minutes without a teacher after which a lock lifts; 0 = never.
    int autoUnlockMinutes() const;
    bool setAutoUnlockMinutes(int minutes);

    // Only a PBKDF2 hash is stored ("pbkdf2-sha256$…", salt inside); never the password.
    bool adminPasswordSet() const;
    bool verifyAdminPassword(std::string_view password) const;
    // False (nothing stored) when the password is empty or hashing fails.
    bool setAdminPassword(std::string_view password);

    // Whether the teacher's lock is in force, so a restarted program comes back locked.
    bool locked() const;
    bool setLocked(bool locked);
    // When the lock in force lifts by itself (Unix seconds); nothing: when the teacher unlocks.
    std::optional<double> lockEndsAt() const;
    bool setLockEndsAt(std::optional<double> unixSeconds);

    const std::filesystem::path& home() const { return home_; }

  private:
    runtime::SettingsStore& store_;
    std::filesystem::path home_;
};

}  // namespace kalvora::student
