/*
 * Reads and writes the student program's settings through a shared SettingsStore. Missing,
 * malformed or out-of-range values become defaults on read, and bad values are refused on write.
 * Each getter reads the store afresh and each setter returns the store's own success flag, so the
 * class holds only the store reference and the home folder. PIN and TLS reads also pass the
 * process arguments to ClassroomAuth. Wipe folders fall back to FolderWiper's defaults under home,
 * the admin password goes through PasswordHasher, and the teacher key goes through TeacherKey.
 */
#include "student/StudentSettings.hpp"

#include <unistd.h>

#include <cmath>

#include "admin/PasswordHasher.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "runtime/SettingsStore.hpp"
#include "student/FolderWiper.hpp"

namespace kalvora::student {

namespace {

// Splits the stored wipe-folder list; setWipeFolders refuses any path containing it, so every
// stored entry splits back into exactly the path that was written.
constexpr char folderSeparator = ':';

std::string hostName() {
    // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
    // byte stays a terminator even when a long name is truncated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "student";
    return host;
}

}  // namespace

StudentSettings::StudentSettings(runtime::SettingsStore& store, std::filesystem::path home)
    : store_(store), home_(std::move(home)) {}

std::string StudentSettings::displayName() const {
    const auto name = store_.string(nameKey);
    // An empty stored name counts as unset, the same as after setDisplayName("") removes the key.
    return name && !name->empty() ? *name : hostName();
}

bool StudentSettings::setDisplayName(const std::string& name) {
    return name.empty() ? store_.remove(nameKey) : store_.setString(nameKey, name);
}

protocol::PeerNodeRole StudentSettings::role() const {
    const auto text = store_.string(roleKey);
    const auto role = text ? protocol::peerNodeRoleFromRaw(*text) : std::nullopt;
    // Anything but a parsed relay reads as student: a missing key, text that does not parse, or a
    // stored teacher role.
    return role == protocol::PeerNodeRole::relay ? protocol::PeerNodeRole::relay
                                                 : protocol::PeerNodeRole::student;
}

bool StudentSettings::setRole(protocol::PeerNodeRole role) {
    // Teacher is refused and nothing is written, so the store only ever receives student or relay
    // from here.
    if (role == protocol::PeerNodeRole::teacher)
        return false;
    return store_.setString(roleKey, protocol::rawValue(role));
}

std::optional<std::string> StudentSettings::classroomPIN() const {
    // The process arguments go along with the store, so ClassroomAuth can let a command-line value
    // take part in the answer.
    return protocol::ClassroomAuth::classroomPIN(runtime::processArguments(), store_);
}

bool StudentSettings::setClassroomPIN(const std::optional<std::string>& pin) {
    return protocol::ClassroomAuth::setClassroomPIN(pin, store_);
}

bool StudentSettings::tlsEnabled() const {
    return protocol::ClassroomAuth::isTLSEnabled(runtime::processArguments(), store_);
}

bool StudentSettings::setTLSEnabled(bool enabled) {
    // Written under ClassroomAuth's own key, the one isTLSEnabled reads back.
    return store_.setBool(protocol::ClassroomAuth::tlsSettingKey, enabled);
}

std::vector<std::filesystem::path> StudentSettings::wipeFolders() const {
    std::vector<std::filesystem::path> folders;
    if (const auto text = store_.string(wipeFoldersKey)) {
        std::size_t start = 0;
        // `<=` lets the piece after the last separator be read. E.g. "/a::/b" yields "/a", "" and
        // "/b"; the empty piece is dropped as not absolute, leaving two folders. An empty stored
        // text yields one empty piece and so the defaults.
        while (start <= text->size()) {
            // find gives npos when no separator is left; min turns that into the end of the text.
            const auto end = std::min(text->find(folderSeparator, start), text->size());
            std::filesystem::path folder(text->substr(start, end - start));
            // A relative entry would depend on wherever the program was started: never wiped.
            if (folder.is_absolute())
                folders.push_back(folder.lexically_normal());
            start = end + 1;
        }
    }
    // A stored list where no entry survived reads as the defaults, the same as when nothing is
    // stored.
    return folders.empty() ? FolderWiper::defaultFolders(home_) : folders;
}

std::optional<std::string> StudentSettings::wipeFoldersProblem(
    const std::vector<std::filesystem::path>& folders) {
    if (folders.empty())
        return "no folder given";
    for (const auto& folder : folders) {
        if (!folder.is_absolute())
            return "not an absolute path: " + folder.string();
        if (folder.string().find(folderSeparator) != std::string::npos)
            return "a folder name with \":\" cannot be stored: " + folder.string();
    }
    return std::nullopt;
}

bool StudentSettings::setWipeFolders(const std::vector<std::filesystem::path>& folders) {
    // The same checks callers can run beforehand to show the reason; with any problem nothing is
    // written.
    if (wipeFoldersProblem(folders))
        return false;
    std::string text;
    for (const auto& folder : folders) {
        if (!text.empty())
            text += folderSeparator;
        // Written as given, not normalized; wipeFolders normalizes each entry when reading.
        text += folder.string();
    }
    return store_.setString(wipeFoldersKey, text);
}

std::optional<runtime::Bytes> StudentSettings::teacherKey() const {
    const auto text = store_.string(teacherKeyKey);
    return text ? protocol::TeacherKey::parse(*text) : std::nullopt;
}

bool StudentSettings::setTeacherKey(runtime::ByteView key) {
    return store_.setString(teacherKeyKey, protocol::TeacherKey::base64(key));
}

bool StudentSettings::trustTeacherOnFirstUse() const {
    return store_.boolean(trustOnFirstUseKey).value_or(false);
}

bool StudentSettings::setTrustTeacherOnFirstUse(bool trust) {
    return store_.setBool(trustOnFirstUseKey, trust);
}

int StudentSettings::autoUnlockMinutes() const {
    const auto minutes = store_.integer(autoUnlockMinutesKey);
    // 0 is in range and kept as "never". E.g. -5, or 20000 (above 10080), reads as 30.
    if (!minutes || *minutes < 0 || *minutes > maxAutoUnlockMinutes)
        return defaultAutoUnlockMinutes;
    return static_cast<int>(*minutes);
}

bool StudentSettings::setAutoUnlockMinutes(int minutes) {
    if (minutes < 0 || minutes > maxAutoUnlockMinutes)
        return false;
    return store_.setInteger(autoUnlockMinutesKey, minutes);
}

bool StudentSettings::adminPasswordSet() const {
    const auto hash = store_.string(adminPasswordHashKey);
    // A stored text that does not parse as a hash counts as no password set.
    return hash && admin::PasswordHasher::parseHash(*hash).has_value();
}

bool StudentSettings::verifyAdminPassword(std::string_view password) const {
    const auto hash = store_.string(adminPasswordHashKey);
    // With no stored hash every password fails.
    return hash && admin::PasswordHasher::verify(password, *hash);
}

bool StudentSettings::setAdminPassword(std::string_view password) {
    if (password.empty())
        return false;
    const auto hash = admin::PasswordHasher::makeHash(password);
    // A hashing failure and a failed write both give false; after a hashing failure nothing is
    // written.
    return hash && store_.setString(adminPasswordHashKey, *hash);
}

bool StudentSettings::locked() const {
    return store_.boolean(lockedKey).value_or(false);
}

bool StudentSettings::setLocked(bool locked) {
    return store_.setBool(lockedKey, locked);
}

std::optional<double> StudentSettings::lockEndsAt() const {
    const auto at = store_.number(lockEndsKey);
    // Non-finite, zero or negative times read as none, which is how setLockEndsAt(nullopt) is
    // stored (as 0).
    if (!at || !std::isfinite(*at) || *at <= 0)
        return std::nullopt;
    return at;
}

bool StudentSettings::setLockEndsAt(std::optional<double> unixSeconds) {
    return store_.setNumber(lockEndsKey, unixSeconds.value_or(0));
}

void StudentSettings::keepTrustedTeacherKey(runtime::ByteView key,
                                            const std::function<void(const std::string&)>& log) {
    // The key is logged as trusted whether or not saving worked; when it failed, the message
    // carries a note saying so.
    const bool kept = setTeacherKey(key);
    log("trusting the teacher key first seen, fingerprint " +
        protocol::TeacherKey::fingerprint(key) +
        (kept ? "" : " (could not be saved: trusted only until restart)"));
}

}  // namespace kalvora::student
