#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/SettingsStore.hpp"

namespace kalvora::admin::QuitGuard {

// Modern hash text, or before migration the legacy hex SHA-256 of salt and password.
inline constexpr std::string_view passwordHashKey = "quit.adminPasswordHash";
// The legacy salt as hex; removed whenever a modern hash is written.
inline constexpr std::string_view passwordSaltKey = "quit.adminPasswordSalt";

inline constexpr std::size_t minimumPasswordLength = 8;

enum class QuitError {
    weakPassword,
    oldPasswordMismatch,
    // The settings store could not write the new hash (or no hash could be made); the stored
    // password is unchanged and nothing may be pushed to students.
    storageFailed,
};

// The user-facing text for an error, in the console's language.
std::string_view description(QuitError error);

// Process-wide and one-way: once quitting is authorised (power-off, updater restart, a passed
// prompt) it stays authorised until the process ends. Safe from any thread.
bool isAuthorizedToQuit();
void authorizeQuit();

// Whether any string is stored under passwordHashKey.
bool hasPassword(runtime::SettingsStore& store);
bool hasPassword();

// Sets or changes the administrator password. With a stored password the old one must be given
// and match; with none, `oldPassword` is ignored. Nothing is changed when an error is returned.
[[nodiscard]] std::optional<QuitError> setPassword(runtime::SettingsStore& store,
                                                   std::string_view newPassword,
                                                   const std::optional<std::string>& oldPassword);
[[nodiscard]] std::optional<QuitError> setPassword(std::string_view newPassword,
                                                   const std::optional<std::string>& oldPassword);

// Checks a password against the stored one; a match of the legacy form is migrated at once to a
// modern hash.
bool verify(runtime::SettingsStore& store, std::string_view password);
bool verify(std::string_view password);

// User-perceived characters of a UTF-8 text, approximated without a Unicode database; see the
// definition for what is and is not recognised.
std::size_t perceivedCharacterCount(std::string_view utf8);

}  // namespace kalvora::admin::QuitGuard
