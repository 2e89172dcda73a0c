#include "admin/QuitGuard.hpp"

#include <atomic>
#include <cstdint>

#include "runtime/Hex.hpp"
#include "admin/PasswordHasher.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::admin::QuitGuard {

using runtime::bytesFromHex;

using runtime::SettingsStore;

namespace {

std::atomic<bool> quitAuthorized{false};

// --- UTF-8 and the approximation of grapheme clusters ---------------------------------------

constexpr char32_t invalidSequence = 0xFFFFFFFF;

// Decodes one code point and advances `pos`. An ill-formed sequence (overlong, surrogate, beyond
// U+10FFFF, truncated) consumes one byte and is reported as invalidSequence, which then counts
// as one character of its own.
char32_t nextCodePoint(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return invalidSequence;
    }
    if (text.size() - pos < length) {
        ++pos;
        return invalidSequence;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return invalidSequence;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return invalidSequence;
    }
    pos += length;
    return cp;
}

bool inRange(char32_t cp, char32_t first, char32_t last) {
    return cp >= first && cp <= last;
}

// Code points that never begin a character of their own: combining marks of the general
// diacritic blocks and the kana sound marks, variation selectors, emoji skin-tone modifiers and
// the tag characters of subdivision flags.
bool extendsPrevious(char32_t cp) {
    return inRange(cp, 0x0300, 0x036F) || inRange(cp, 0x1AB0, 0x1AFF) ||
           inRange(cp, 0x1DC0, 0x1DFF) || inRange(cp, 0x20D0, 0x20FF) ||
           inRange(cp, 0xFE20, 0xFE2F) || inRange(cp, 0x3099, 0x309A) ||
           inRange(cp, 0xFE00, 0xFE0F) || inRange(cp, 0xE0100, 0xE01EF) ||
           inRange(cp, 0x1F3FB, 0x1F3FF) || inRange(cp, 0xE0020, 0xE007F);
}

bool isRegionalIndicator(char32_t cp) {
    return inRange(cp, 0x1F1E6, 0x1F1FF);
}

// A rough Extended_Pictographic: the symbol and emoji ranges a zero-width joiner glues together
// ("👩‍💻"). Letters after a joiner are not glued, as in the Unicode rules.
bool isPictographic(char32_t cp) {
    return cp == 0x00A9 || cp == 0x00AE || cp == 0x203C || cp == 0x2049 || cp == 0x2122 ||
           cp == 0x2139 || inRange(cp, 0x2194, 0x21FF) || inRange(cp, 0x2300, 0x23FF) ||
           cp == 0x24C2 || inRange(cp, 0x25A0, 0x27BF) || inRange(cp, 0x2934, 0x2935) ||
           inRange(cp, 0x2B05, 0x2B55) || cp == 0x3030 || cp == 0x303D || cp == 0x3297 ||
           cp == 0x3299 || (inRange(cp, 0x1F000, 0x1FAFF) && !isRegionalIndicator(cp));
}

constexpr char32_t zeroWidthJoiner = 0x200D;

}  // namespace

// Approximates extended grapheme clusters (what a person counts as characters) without ICU:
// every code point counts, except a code point in extendsPrevious() after some character, a
// zero-width joiner after some character, a pictograph directly after such a joiner, and the
// second regional indicator of a pair (a flag). Not recognised: spacing and non-spacing marks of
// other scripts (Indic, Thai, Hebrew, Arabic vowel signs), decomposed Hangul jamo and CR LF, each
// of which counts one per code point. For the password rule this means such a password may be
// counted slightly longer than it looks; CJK, Latin with accents and emoji count as seen.
std::size_t perceivedCharacterCount(std::string_view utf8) {
    std::size_t count = 0;
    bool haveCharacter = false;
    bool afterJoiner = false;
    bool unpairedRegionalIndicator = false;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t cp = nextCodePoint(utf8, pos);
        const bool joined = afterJoiner && isPictographic(cp);
        afterJoiner = false;
        if (haveCharacter && (joined || extendsPrevious(cp))) {
            unpairedRegionalIndicator = false;
            continue;
        }
        if (haveCharacter && cp == zeroWidthJoiner) {
            afterJoiner = true;
            unpairedRegionalIndicator = false;
            continue;
        }
        if (isRegionalIndicator(cp)) {
            unpairedRegionalIndicator = !unpairedRegionalIndicator;
            if (!unpairedRegionalIndicator)
                continue;  // the second half of a flag
        } else {
            unpairedRegionalIndicator = false;
        }
        ++count;
        haveCharacter = true;
    }
    return count;
}

std::string_view description(QuitError error) {
    switch (error) {
        case QuitError::weakPassword:
            return "密碼至少需要 8 個字元";
        case QuitError::oldPasswordMismatch:
            return "舊密碼不正確";
        case QuitError::storageFailed:
            return "無法儲存管理員密碼";
    }
    return "無法儲存管理員密碼";
}

bool isAuthorizedToQuit() {
    return quitAuthorized.load(std::memory_order_acquire);
}

void authorizeQuit() {
    quitAuthorized.store(true, std::memory_order_release);
}

bool hasPassword(SettingsStore& store) {
    return store.string(passwordHashKey).has_value();
}

bool hasPassword() {
    return hasPassword(SettingsStore::standard());
}

std::optional<QuitError> setPassword(SettingsStore& store, std::string_view newPassword,
                                     const std::optional<std::string>& oldPassword) {
    if (perceivedCharacterCount(newPassword) < minimumPasswordLength) {
        return QuitError::weakPassword;
    }
    if (hasPassword(store) && (!oldPassword || !verify(store, *oldPassword))) {
        return QuitError::oldPasswordMismatch;
    }
    const auto hash = PasswordHasher::makeHash(newPassword);
    if (!hash)
        return QuitError::storageFailed;

    // Read after verify(): a legacy value may just have been migrated.
    const auto previous = store.string(passwordHashKey);
    if (!store.setString(passwordHashKey, *hash)) {
        // The store keeps a failed write in memory and saves it with its next write. Left there,
        // a password the teacher was told had not been saved (and that no student received)
        // would guard the console now and reach the disk later; restore the old value instead.
        if (previous) {
            (void)store.setString(passwordHashKey, *previous);
        } else {
            (void)store.remove(passwordHashKey);
        }
        return QuitError::storageFailed;
    }
    // The new hash is on disk and is modern, so a leftover salt is never read again; if removing
    // it fails the store saves the removal with its next write.
    if (store.contains(passwordSaltKey) && !store.remove(passwordSaltKey)) {
        runtime::DiagLog::log(
            "⚠️ 無法移除舊的管理員密碼鹽值（新密碼已儲存）");
    }
    return std::nullopt;
}

std::optional<QuitError> setPassword(std::string_view newPassword,
                                     const std::optional<std::string>& oldPassword) {
    return setPassword(SettingsStore::standard(), newPassword, oldPassword);
}

bool verify(SettingsStore& store, std::string_view password) {
    const auto stored = store.string(passwordHashKey);
    if (!stored)
        return false;
    if (PasswordHasher::isModernHash(*stored))
        return PasswordHasher::verify(password, *stored);

    const auto saltHex = store.string(passwordSaltKey);
    if (!saltHex)
        return false;
    if (!PasswordHasher::verifyLegacySHA256(password, bytesFromHex(*saltHex), *stored)) {
        return false;
    }
    // The password is right whatever happens to the migration. Without a new hash the legacy
    // value stays and the next check tries again; a write that does not reach the disk stays in
    // the store's memory, which saves it with its next write.
    const auto modern = PasswordHasher::makeHash(password);
    if (!modern) {
        runtime::DiagLog::log("⚠️ 無法將舊格式的管理員密碼更新為新格式");
        return true;
    }
    const bool written = store.setString(passwordHashKey, *modern);
    const bool saltRemoved = store.remove(passwordSaltKey);
    if (!written || !saltRemoved) {
        runtime::DiagLog::log(
            "⚠️ "
            "舊格式的管理員密碼已在記憶體中更新，但尚未寫入設定檔");
    }
    return true;
}

bool verify(std::string_view password) {
    return verify(SettingsStore::standard(), password);
}

}  // namespace kalvora::admin::QuitGuard
