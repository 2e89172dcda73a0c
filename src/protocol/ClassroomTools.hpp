#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/CommandType.hpp"

namespace kalvora::protocol {

// The payloads of the classroom tools beyond the formats: a lock that lifts by itself, a message
// to the class and a web page to open. Both sides check them: the console before it sends, the
// machine before it shows or opens anything, because the machine cannot know that the sender
// checked.

// --- a lock for a while ---
// The `lock` payload {"seconds":N}: the machine unlocks itself N seconds after it locked. A lock
// without a payload, or with one this reader does not know, holds until the teacher unlocks: an
// unreadable duration never makes a lock shorter.
inline constexpr int maxTimedLockMinutes = 180;
std::string timedLockPayload(int seconds);
// The seconds of a timed lock; nothing: until unlocked.
std::optional<int> timedLockSeconds(const std::optional<std::string>& payload);

// --- a message to the class ---
// The `showMessage` payload {"from":NAME,"text":TEXT}. The text is shown as plain text.
struct ClassMessage {
    std::string from;  // the teacher's name, as the console shows it
    std::string text;
    bool operator==(const ClassMessage&) const = default;

    static constexpr std::size_t maxCharacters = 500;
    static constexpr std::size_t maxFromBytes = 128;

    std::string encoded() const;
    // Nothing unless both fields are there and pass `messageProblem` / their bound.
    static std::optional<ClassMessage> decode(std::string_view payload);
};
// Why a text cannot be sent to the class (a line for the teacher), or nothing: it is empty or
// blank, longer than maxCharacters characters, not UTF-8, or holds control characters other than
// a line break or a tab.
std::optional<std::string> messageProblem(std::string_view text);

// --- a web page ---
// The `openUrl` payload is the address itself.
inline constexpr std::size_t maxWebAddressBytes = 2048;
// Why an address is not opened (a line for the teacher), or nothing: only http and https, with a
// host, no user name or password before it (https://school.example@elsewhere), at most
// maxWebAddressBytes of the characters an address may hold (no blanks, no control characters,
// nothing outside ASCII: the console encodes what the teacher types first).
std::optional<std::string> webAddressProblem(std::string_view address);

// --- a machine's outcome ---
// The `commandResult` payload {"command":TYPE,"ok":BOOL,"text":TEXT}: one machine carried out
// (or failed) one of the teacher's commands. The text is the machine's own short line.
struct CommandResult {
    CommandType command = CommandType::ping;
    bool ok = false;
    std::string text;
    bool operator==(const CommandResult&) const = default;

    static constexpr std::size_t maxTextBytes = 512;
    std::string encoded() const;
    // Nothing for anything else, a text over its bound included.
    static std::optional<CommandResult> decode(std::string_view payload);
};

}  // namespace kalvora::protocol
