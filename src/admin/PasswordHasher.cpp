/*
 * Builds and checks administrator password hashes. makeHash draws a random salt, derives a
 * PBKDF2-HMAC-SHA256 key, and joins the scheme tag, iteration count, salt hex and key hex with
 * '$'. parseHash splits such a text back strictly. verify re-derives a key with the stored salt
 * and count and compares it in constant time. isModernHash tells this form apart from the older
 * salted SHA-256 hex, which verifyLegacySHA256 checks.
 */
#include "admin/PasswordHasher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "runtime/Hex.hpp"
#include "admin/SHA256Digest.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::admin::PasswordHasher {

using runtime::bytesFromHex;
using runtime::hexString;

using runtime::Bytes;
using runtime::ByteView;

namespace {

constexpr char separator = '$';

// Keeps empty pieces, so "a$$b" gives "a", "", "b", and a stray or trailing '$' changes the field
// count that parseHash checks; a text without '$' yields one piece.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

// Digits only: no sign, no blanks, no "0x"; anything that overflows is refused rather than wrapped.
std::optional<std::uint32_t> parseIterations(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The value is checked after every digit against maxAcceptedIterations (10,000,000), so it
        // never passes about 10^8 and the 64-bit total cannot overflow, however long the digit
        // run.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > maxAcceptedIterations)
            return std::nullopt;
    }
    // "0" or "000" pass the digit loop but are refused here, since pbkdf2 rejects a zero count.
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

namespace detail {

Bytes pbkdf2(std::string_view password, ByteView salt, std::uint32_t iterations,
             std::size_t length) {
    // OpenSSL takes these as int, so each must fit; any that does not, or a zero count or length,
    // gives an empty result instead of a truncated call.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) || length == 0 ||
        length > static_cast<std::size_t>(INT_MAX) || password.size() > INT_MAX ||
        salt.size() > INT_MAX) {
        return {};
    }
    Bytes out(length);
    // OpenSSL reads nothing through a null pointer of length 0, but it wants a non-null pointer.
    static const char emptyText[] = "";
    static const unsigned char emptySalt[1] = {0};
    const int ok = PKCS5_PBKDF2_HMAC(
        password.empty() ? emptyText : password.data(), static_cast<int>(password.size()),
        salt.empty() ? emptySalt : salt.data(), static_cast<int>(salt.size()),
        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), out.data());
    if (ok != 1)
        return {};
    return out;
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size())
        return false;
    // Two empty views are equal without reading their data.
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace detail

std::optional<std::string> makeHash(std::string_view password, std::uint32_t iterations) {
    if (iterations == 0 || iterations > maxAcceptedIterations)
        return std::nullopt;
    Bytes salt(saltLength);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        runtime::DiagLog::log("⚠️ 無法取得安全亂數，未產生管理員密碼雜湊");
        return std::nullopt;
    }
    const Bytes key = detail::pbkdf2(password, salt, iterations);
    // pbkdf2 returns empty on failure, so any length other than keyLength means the derivation
    // failed.
    if (key.size() != keyLength) {
        runtime::DiagLog::log("⚠️ PBKDF2 金鑰衍生失敗，未產生管理員密碼雜湊");
        return std::nullopt;
    }
    // With 210000 iterations the text reads "pbkdf2-sha256$210000$", then 32 hex digits of salt,
    // '$' and 64 hex digits of key.
    std::string text(schemeTag);
    text += separator;
    text += std::to_string(iterations);
    text += separator;
    text += hexString(salt);
    text += separator;
    text += hexString(key);
    return text;
}

std::optional<ParsedHash> parseHash(std::string_view storedHash) {
    const auto pieces = splitKeepingEmpty(storedHash);
    if (pieces.size() != 4 || pieces[0] != schemeTag)
        return std::nullopt;
    const auto iterations = parseIterations(pieces[1]);
    if (!iterations)
        return std::nullopt;
    // A field that bytesFromHex turns into no bytes is refused along with an empty one.
    ParsedHash parsed{*iterations, bytesFromHex(pieces[2]), bytesFromHex(pieces[3])};
    if (parsed.salt.empty() || parsed.key.empty())
        return std::nullopt;
    return parsed;
}

bool verify(std::string_view password, std::string_view storedHash) {
    const auto parsed = parseHash(storedHash);
    if (!parsed)
        return false;
    // Always a keyLength derivation: a stored key of another length simply never matches.
    const Bytes derived = detail::pbkdf2(password, parsed->salt, parsed->iterations);
    if (derived.empty())
        return false;
    return detail::constantTimeEquals(derived, parsed->key);
}

bool isModernHash(std::string_view stored) {
    // The '$' must follow the tag directly, so a value that merely starts with "pbkdf2-sha256" and
    // goes on with other text is treated as legacy.
    return stored.starts_with(schemeTag) && stored.substr(schemeTag.size()).starts_with(separator);
}

bool verifyLegacySHA256(std::string_view password, ByteView salt, std::string_view storedHex) {
    // The salt bytes come first, then the password's bytes; an empty digest counts as a failed
    // match.
    Bytes input(salt.begin(), salt.end());
    runtime::appendBytes(input, runtime::asBytes(password));
    const Bytes digest = SHA256Digest::hash(input);
    if (digest.empty())
        return false;
    return detail::constantTimeEquals(digest, bytesFromHex(storedHex));
}

}  // namespace kalvora::admin::PasswordHasher
