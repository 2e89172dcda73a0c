#include <gtest/gtest.h>

#include <string>

#include "runtime/Hex.hpp"
#include "admin/PasswordHasher.hpp"
#include "admin/QuitGuard.hpp"
#include "admin/SHA256Digest.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"

namespace PasswordHasher = kalvora::admin::PasswordHasher;
namespace QuitGuard = kalvora::admin::QuitGuard;
using kalvora::runtime::hexString;
using kalvora::admin::QuitGuard::QuitError;
using kalvora::runtime::appendBytes;
using kalvora::runtime::asBytes;
using kalvora::runtime::Bytes;
using kalvora::runtime::SettingsStore;
using kalvora::testing::TempDir;
using kalvora::testing::writeFile;

namespace {

// A store as an older version left it: hex SHA-256 of salt and password, plus the salt.
void storeLegacy(SettingsStore& store, const std::string& password) {
    const Bytes salt{0x5a, 0x17, 0x00, 0xc3, 0x9e, 0x42, 0x01, 0xff};
    Bytes input = salt;
    appendBytes(input, asBytes(password));
    ASSERT_TRUE(store.setString(QuitGuard::passwordHashKey,
                                hexString(kalvora::admin::SHA256Digest::hash(input))));
    ASSERT_TRUE(store.setString(QuitGuard::passwordSaltKey, hexString(salt)));
}

}  // namespace

TEST(QuitGuard, LegacyPasswordVerifiesOnceAndIsReplacedByAModernHash) {
    TempDir dir;
    SettingsStore store(dir / "settings.json");
    storeLegacy(store, "old-lesson-pw");
    const auto legacyHash = store.string(QuitGuard::passwordHashKey);

    // A wrong password changes nothing.
    EXPECT_FALSE(QuitGuard::verify(store, "old-lesson-px"));
    EXPECT_EQ(store.string(QuitGuard::passwordHashKey), legacyHash);
    EXPECT_TRUE(store.contains(QuitGuard::passwordSaltKey));

    EXPECT_TRUE(QuitGuard::verify(store, "old-lesson-pw"));
    // Migrated on disk, salt gone, default count.
    SettingsStore reopened(store.file());
    const auto migrated = reopened.string(QuitGuard::passwordHashKey);
    ASSERT_TRUE(migrated);
    EXPECT_TRUE(migrated->starts_with("pbkdf2-sha256$210000$"));
    EXPECT_FALSE(reopened.contains(QuitGuard::passwordSaltKey));

    EXPECT_TRUE(QuitGuard::verify(reopened, "old-lesson-pw"));
    EXPECT_FALSE(QuitGuard::verify(reopened, "old-lesson-px"));
    // The second check used the modern hash and left it as it was.
    EXPECT_EQ(reopened.string(QuitGuard::passwordHashKey), migrated);
}

TEST(QuitGuard, NothingVerifiesWithoutACompleteStoredPassword) {
    TempDir dir;
    SettingsStore store(dir / "settings.json");
    EXPECT_FALSE(QuitGuard::hasPassword(store));
    EXPECT_FALSE(QuitGuard::verify(store, ""));
    EXPECT_FALSE(QuitGuard::verify(store, "anything-at-all"));

    // A legacy digest whose salt key is missing.
    storeLegacy(store, "old-lesson-pw");
    ASSERT_TRUE(store.remove(QuitGuard::passwordSaltKey));
    EXPECT_TRUE(QuitGuard::hasPassword(store));
    EXPECT_FALSE(QuitGuard::verify(store, "old-lesson-pw"));

    // A corrupt modern value.
    ASSERT_TRUE(store.setString(QuitGuard::passwordHashKey, "pbkdf2-sha256$0$00$00"));
    EXPECT_FALSE(QuitGuard::verify(store, "old-lesson-pw"));
}

TEST(QuitGuard, FirstPasswordIgnoresWhateverIsTypedAsTheOldOne) {
    TempDir dir;
    SettingsStore store(dir / "settings.json");
    EXPECT_EQ(QuitGuard::setPassword(store, "first-pass", std::string("nonsense")), std::nullopt);
    EXPECT_TRUE(QuitGuard::hasPassword(store));
    SettingsStore reopened(store.file());
    const auto stored = reopened.string(QuitGuard::passwordHashKey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("pbkdf2-sha256$210000$"));
    EXPECT_TRUE(QuitGuard::verify(reopened, "first-pass"));
}

TEST(QuitGuard, ChangingThePasswordNeedsTheCurrentOne) {
    TempDir dir;
    SettingsStore store(dir / "settings.json");
    // A small count keeps the mismatches quick; the change itself writes the default count.
    ASSERT_TRUE(
        store.setString(QuitGuard::passwordHashKey, *PasswordHasher::makeHash("first-pass", 1000)));
    const auto before = store.string(QuitGuard::passwordHashKey);

    for (const std::optional<std::string>& old :
         {std::optional<std::string>{}, std::optional<std::string>{"wrong-pass"},
          std::optional<std::string>{""}}) {
        const auto error = QuitGuard::setPassword(store, "second-pass", old);
        ASSERT_EQ(error, QuitError::oldPasswordMismatch);
        EXPECT_EQ(QuitGuard::description(*error), "舊密碼不正確");
    }
    EXPECT_EQ(store.string(QuitGuard::passwordHashKey), before);

    EXPECT_EQ(QuitGuard::setPassword(store, "second-pass", std::string("first-pass")),
              std::nullopt);
    EXPECT_FALSE(QuitGuard::verify(store, "first-pass"));
    SettingsStore reopened(store.file());
    EXPECT_TRUE(QuitGuard::verify(reopened, "second-pass"));
}

TEST(QuitGuard, ChangingALegacyPasswordLeavesOnlyTheModernHash) {
    TempDir dir;
    SettingsStore store(dir / "settings.json");
    storeLegacy(store, "old-lesson-pw");
    EXPECT_EQ(QuitGuard::setPassword(store, "new-lesson-pw", std::string("old-lesson-pw")),
              std::nullopt);
    EXPECT_FALSE(store.contains(QuitGuard::passwordSaltKey));
    EXPECT_TRUE(QuitGuard::verify(store, "new-lesson-pw"));
    EXPECT_FALSE(QuitGuard::verify(store, "old-lesson-pw"));
}

TEST(QuitGuard, ShortPasswordsAreWeakCountingCharactersNotBytes) {
    TempDir dir;
    SettingsStore store(dir / "settings.json");
    const auto weak = QuitGuard::setPassword(store, "1234567", std::nullopt);
    ASSERT_EQ(weak, QuitError::weakPassword);
    EXPECT_EQ(QuitGuard::description(*weak), "密碼至少需要 8 個字元");
    // 7 Chinese characters are 21 bytes but still 7 characters.
    EXPECT_EQ(QuitGuard::setPassword(store, "管理員密碼設定", std::nullopt),
              QuitError::weakPassword);
    // An accent typed as a combining mark does not add a character.
    EXPECT_EQ(QuitGuard::setPassword(store, "cafe\u0301123", std::nullopt),
              QuitError::weakPassword);
    EXPECT_FALSE(QuitGuard::hasPassword(store));
    // Eight of them are enough.
    ASSERT_EQ(QuitGuard::setPassword(store, "教師端管理員密碼", std::nullopt), std::nullopt);
    // A short new password is refused even with the right old one, and the stored one stays.
    const auto stored = store.string(QuitGuard::passwordHashKey);
    EXPECT_EQ(QuitGuard::setPassword(store, "short", std::string("教師端管理員密碼")),
              QuitError::weakPassword);
    EXPECT_EQ(store.string(QuitGuard::passwordHashKey), stored);
}

TEST(QuitGuard, PerceivedCharacterCount) {
    const struct {
        const char* text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"password", 8},
        {"教師端管理員密碼", 8},
        {"e\u0301", 1},                                     // e + combining acute
        {"\u0301", 1},                                      // a lone mark is a character
        {"\u2764\uFE0F", 1},                                // heart + variation selector
        {"\U0001F44D\U0001F3FD", 1},                        // thumbs up + skin tone
        {"\U0001F469\u200D\U0001F4BB", 1},                  // woman + ZWJ + laptop
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // family
        {"a\u200Db", 2},                                    // a joiner does not glue letters
        {"\U0001F1F9\U0001F1FC", 1},                        // one flag
        {"\U0001F1F9\U0001F1FC\U0001F1EF\U0001F1F5", 2},    // two flags
        {"\U0001F1F9\U0001F1FC\U0001F1EF", 2},              // a flag and half of one
        {"1\uFE0F\u20E3", 1},                               // keycap
        {"\xff\xfe", 2},                                    // ill-formed bytes count one each
        {"\xe6\x95", 2},                                    // a truncated sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuitGuard::perceivedCharacterCount(c.text), c.count) << c.text;
    }
}

TEST(QuitGuard, FailedWriteIsReportedAndLeavesNoPasswordBehind) {
    TempDir dir;
    // A plain file where the settings folder should be makes every write fail, also for root.
    writeFile(dir / "cfg", "in the way");
    SettingsStore store(dir / "cfg" / "settings.json");
    const auto error = QuitGuard::setPassword(store, "lesson-password", std::nullopt);
    ASSERT_EQ(error, QuitError::storageFailed);
    EXPECT_EQ(QuitGuard::description(*error), "無法儲存管理員密碼");
    // The unsaved value must not stay in the store to guard the console or reach the disk later.
    EXPECT_FALSE(QuitGuard::hasPassword(store));
    std::filesystem::remove(dir / "cfg");
    ASSERT_TRUE(store.setString("kalvora.classroom.pin", "1234"));
    SettingsStore reopened(store.file());
    EXPECT_FALSE(QuitGuard::hasPassword(reopened));
}

TEST(QuitGuard, QuitAuthorisationIsOneWay) {
    // Process-wide state: this is the only test that touches it.
    EXPECT_FALSE(QuitGuard::isAuthorizedToQuit());
    QuitGuard::authorizeQuit();
    EXPECT_TRUE(QuitGuard::isAuthorizedToQuit());
    QuitGuard::authorizeQuit();
    EXPECT_TRUE(QuitGuard::isAuthorizedToQuit());
}
