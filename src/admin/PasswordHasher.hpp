#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::admin::PasswordHasher {

inline constexpr std::uint32_t defaultIterations = 210000;
inline constexpr std::size_t saltLength = 16;
inline constexpr std::size_t keyLength = 32;

// The stored text is read from a settings file anyone with the user's rights can edit. A count far
// beyond anything this system writes would hold the main thread in PBKDF2 for hours (4294967295
// rounds), so such a text is refused like any other corrupt value. Ten million leaves room for
// future raises of the default (about 50 times today's) while a check still ends in seconds.
inline constexpr std::uint32_t maxAcceptedIterations = 10'000'000;

inline constexpr std::string_view schemeTag = "pbkdf2-sha256";

// The fields of a modern hash text, "pbkdf2-sha256$<count>$<salt hex>$<key hex>".
struct ParsedHash {
    std::uint32_t iterations = 0;
    runtime::Bytes salt;
    runtime::Bytes key;
};

// Modern hash text with a fresh random salt. Nothing when the secure random source or the key
// derivation fails (a hash with a guessable salt is never produced), or when `iterations` is 0 or
// above maxAcceptedIterations (a text that verify would refuse would lock the user out).
std::optional<std::string> makeHash(std::string_view password,
                                    std::uint32_t iterations = defaultIterations);

// Whether `password` matches a modern hash text. Any malformed text fails.
bool verify(std::string_view password, std::string_view storedHash);

// Prefix test only: "pbkdf2-sha256$".
bool isModernHash(std::string_view stored);

// The older form: hex SHA-256 of the salt bytes followed by the password's UTF-8 bytes.
bool verifyLegacySHA256(std::string_view password, runtime::ByteView salt,
                        std::string_view storedHex);

// Splits a modern hash text strictly: exactly four "$" fields, the scheme tag, a decimal count
// (digits only, no sign, 1 ... maxAcceptedIterations), and two non-empty valid hex fields.
std::optional<ParsedHash> parseHash(std::string_view storedHash);

namespace detail {

// PBKDF2 (RFC 8018) with HMAC-SHA256 over the password's bytes as given (no normalisation).
// Empty on failure. `length` other than keyLength exists for the published test vectors.
runtime::Bytes pbkdf2(std::string_view password, runtime::ByteView salt, std::uint32_t iterations,
                      std::size_t length = keyLength);

// False on different lengths; otherwise compares every byte without an early exit.
bool constantTimeEquals(runtime::ByteView a, runtime::ByteView b);

}  // namespace detail

}  // namespace kalvora::admin::PasswordHasher
