#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvora::protocol::ClassroomKey {

// The tag key and the TLS pre-shared key are one SHA-256 of a fixed text and the PIN, which every
// student machine must compute the same way. So anyone who records one tagged message or one
// TLS handshake can test guesses offline as fast as SHA-256 runs: the strength must come from
// the PIN itself. A generated classroom key has 80 random bits, written so a teacher can read it
// aloud or print it: four groups of four symbols of an alphabet without I, L, O and U
// ("K7QM-3XRD-9PWA-TT4E"), five bits per symbol.
inline constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr int groups = 4;
inline constexpr int symbolsPerGroup = 4;
inline constexpr int generatedKeyBits = groups * symbolsPerGroup * 5;
static_assert(generatedKeyBits >= 80);

// The guessing rate the costs are stated at: one machine hashing SHA-256, about 10^9 a second.
inline constexpr double guessesPerSecond = 1e9;
// Below this a PIN is called weak and the console says so.
inline constexpr double weakBelowYears = 1000;

// A new key from the system's secure random source; empty if that source fails.
std::string generateClassroomKey();
// Whether the text has the form generateClassroomKey() writes.
bool isGeneratedForm(std::string_view pin);

// The bits an attacker must search for this PIN: 80 for a generated key; otherwise its length
// times the bits of the smallest alphabet its characters come from (digits, letters, ASCII).
double estimatedBits(std::string_view pin);
// Years to try every PIN of that size at guessesPerSecond.
double pinGuessCostYears(std::string_view pin);
// The time to try them all, as the console shows it: "約 1 毫秒", "約 3.8 千萬年".
std::string guessCostText(std::string_view pin);
// The warning the console shows for a PIN weaker than weakBelowYears; nothing for a strong one.
std::optional<std::string> weakPinWarning(std::string_view pin);

}  // namespace kalvora::protocol::ClassroomKey
