#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/CommandType.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/ProcessArguments.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::protocol {

class CommandMessage;

// The classroom PIN: a secret shared by the teacher and every machine of one classroom. While a
// PIN is set every control message carries an HMAC-SHA256 tag keyed by a key derived from it,
// every received message must verify, and the same key is the pre-shared key of optional TLS.
// The PIN and the TLS switch are read afresh at every use (command line first, then settings).
namespace ClassroomAuth {

inline constexpr std::string_view pinSettingKey = "kalvora.classroom.pin";
inline constexpr std::string_view tlsSettingKey = "kalvora.transport.tls";
inline constexpr std::string_view pinArgument = "--classroom-pin";
// A file whose first line is the PIN: unlike the argument itself, not visible to every local
// user in the process list. The argument wins over the file, the file over the settings.
inline constexpr std::string_view pinFileArgument = "--classroom-pin-file";
inline constexpr std::size_t maxPinFileBytes = 4096;
inline constexpr std::string_view enableTLSArgument = "--enable-tls";
inline constexpr std::string_view disableTLSArgument = "--disable-tls";

// Precedes the PIN in the key derivation; every node of a classroom must use the same text.
inline constexpr std::string_view keyDerivationContext = "kalvora.classroom.v1|";
static_assert(keyDerivationContext.size() == 21);

// Tags are made for 30-second steps; a received message may be at most this many steps away
// from the receiver's clock.
inline constexpr std::int64_t stepSeconds = 30;
inline constexpr std::int64_t maxStepDistance = 2;

std::optional<std::string> classroomPIN();
// Why the PIN file named by the arguments cannot be used (missing, unreadable, not a plain file,
// too long, empty); nothing when none is named or it reads. Programs check this at start and
// refuse to run rather than run without the classroom's key. A file others may read is used,
// with a diagnostic line.
std::optional<std::string> pinFileProblem(const runtime::Arguments& arguments);
std::optional<std::string> classroomPIN(const runtime::Arguments& arguments, const runtime::SettingsStore& settings);

// One read of a PIN file as pinFileProblem judges it, without the cache and without the
// diagnostic line: the trimmed first line, or why there is none, and the file's status as read
// (owner and mode) for callers that hold the file to a stricter rule.
struct PinFileRead {
    std::optional<std::string> pin;
    std::optional<std::string> problem;
    struct stat status {};
};
PinFileRead readPinFileOnce(const std::string& path);

// Stores the PIN trimmed; nothing or blanks remove it. False when the settings could not be saved.
bool setClassroomPIN(const std::optional<std::string>& pin);
bool setClassroomPIN(const std::optional<std::string>& pin, runtime::SettingsStore& settings);
bool isEnabled();

bool isTLSEnabled();
bool isTLSEnabled(const runtime::Arguments& arguments, const runtime::SettingsStore& settings);
bool setTLSEnabled(bool enabled);

// SHA-256 of the context text followed by the PIN's UTF-8 bytes: 32 bytes.
runtime::Bytes derivedKeyData(std::string_view pin);

// floor(Unix seconds / 30); nothing when the time is not finite or the step does not fit 64 bits.
std::optional<std::int64_t> timeStep(double unixSeconds);

// Base64 of HMAC-SHA256 over "type|senderID|payload|step", keyed by derivedKeyData(pin).
std::string computeAuthTag(CommandType type, std::string_view senderID, const std::optional<std::string>& payload,
                           std::int64_t step, std::string_view pin);
// The same for a timestamp in seconds since 2001-01-01; empty when the timestamp has no step.
std::string computeAuthTag(CommandType type, std::string_view senderID, const std::optional<std::string>& payload,
                           double timestampSinceReferenceDate, std::string_view pin);

// Whether a received message's tag is acceptable: always true without a PIN; with one, the tag
// must have been made for the message's own step or a neighbouring one, and the message's step
// may be at most two steps from `nowUnixSeconds`. Tags are compared in constant time.
bool verify(const CommandMessage& message, const std::optional<std::string>& pin, double nowUnixSeconds);
bool verify(const CommandMessage& message);

// The admission rule applied to every received control message, with its diagnostic lines.
bool admit(const CommandMessage& message, const std::optional<std::string>& pin, double nowUnixSeconds);

}  // namespace ClassroomAuth

}  // namespace kalvora::protocol
