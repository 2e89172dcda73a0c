/*
 * Turns a StudentState into the compact JSON of a studentState message and back. encoded writes
 * only the fields that differ from their defaults, so an idle machine's report is little more than
 * its lock. decode requires the lock word and lets every other field be absent. It rejects a wrong
 * type or an over-long string outright, but clamps numbers and turns an unknown enum word into the
 * first word of its list. The word tables below serve both directions.
 */
#include "protocol/StudentState.hpp"

#include <algorithm>
#include <array>

#include "protocol/JsonFields.hpp"
#include "protocol/JsonLimits.hpp"
#include "runtime/PeerText.hpp"

namespace kalvora::protocol {

using namespace json_fields;

namespace {

// Each table lists an enum's words in the order of its values: word() indexes by the value and
// fromWord casts the index back, so a value added to an enum needs its word inserted at the same
// position here.
constexpr std::array<std::string_view, 5> viaWords = {"none", "unicast", "multicast", "relay",
                                                      "fallback"};
constexpr std::array<std::string_view, 9> whyWords = {
    "none",         "noStreamStart", "nothingArriving",  "multicastSilent", "waitingKeyframe",
    "decoderError", "wrongMediaKey", "viewerNotRunning", "relayLost"};
constexpr std::array<std::string_view, 6> refusalWords = {
    "none", "untrustedTeacher", "badSignature", "missingPIN", "wrongPIN", "notAllowed"};
constexpr std::array<std::string_view, 8> screenWords = {
    "notSaid", "idle", "thumbnail", "view", "forbidden", "wayland", "noDesktop", "failed"};

// An unknown word (a newer machine's) reads as the first, "not said".
template <typename Enum, std::size_t N>
Enum fromWord(const std::array<std::string_view, N>& words, std::string_view text) {
    const auto it = std::find(words.begin(), words.end(), text);
    // Looking up "relay" in viaWords finds index 3, Via::relay; "teleport" reaches the end and
    // yields 0, Via::none.
    return static_cast<Enum>(it == words.end() ? 0 : it - words.begin());
}

// Counts and ages are shown, never computed with: out-of-range values are clamped rather
// than refusing the whole report.
constexpr std::int64_t maxCount = 1'000'000'000'000;

// Outgoing names are shortened to maxNameBytes rather than dropped, so a long console ID or relay
// name still yields a report; the reader, by contrast, refuses a name over that size.
std::string cut(const std::string& text) {
    return runtime::PeerText::truncated(text, StudentState::maxNameBytes);
}

// An absent key leaves out untouched and succeeds; a non-string, or a string longer than
// maxNameBytes, fails the whole decode.
bool readOptionalString(const json& j, const char* key, std::optional<std::string>& out) {
    const json* value = field(j, key);
    if (isAbsent(value))
        return true;
    auto text = asString(*value);
    if (!text || text->size() > StudentState::maxNameBytes)
        return false;
    out = std::move(*text);
    return true;
}

template <typename Int>
bool readCount(const json& j, const char* key, Int& out) {
    const json* value = field(j, key);
    if (isAbsent(value))
        return true;
    const auto number = asInteger<std::int64_t>(*value);
    if (!number)
        return false;
    // Reads through int64 whatever Int is, then clamps: -5 becomes 0 and 2'000'000'000'000 becomes
    // maxCount.
    out = static_cast<Int>(std::clamp<std::int64_t>(*number, 0, maxCount));
    return true;
}

template <typename Int>
bool readOptionalCount(const json& j, const char* key, std::optional<Int>& out) {
    // Checks absence itself so that an absent key leaves the optional empty instead of holding the
    // zero readCount would leave.
    if (isAbsent(field(j, key)))
        return true;
    Int value{};
    if (!readCount(j, key, value))
        return false;
    out = value;
    return true;
}

// Enum words are only length-checked here (32 bytes); whether they name a known value is settled
// later by fromWord, so a newer machine's word passes.
bool readWord(const json& j, const char* key, std::optional<std::string>& out) {
    const json* value = field(j, key);
    if (isAbsent(value))
        return true;
    auto text = asString(*value);
    if (!text || text->size() > 32)
        return false;
    out = std::move(*text);
    return true;
}

}  // namespace

std::string_view word(StudentState::Via via) {
    return viaWords[static_cast<std::size_t>(via)];
}
std::string_view word(StudentState::Why why) {
    return whyWords[static_cast<std::size_t>(why)];
}
std::string_view word(StudentState::Refusal refusal) {
    return refusalWords[static_cast<std::size_t>(refusal)];
}

std::string_view word(StudentState::Screen screen) {
    return screenWords[static_cast<std::size_t>(screen)];
}

std::optional<std::string> StudentState::encoded() const {
    // lock is always written because decode refuses a report without it; every other field is
    // written only when it differs from its default.
    json j = {{"lock", lock == Lock::locked ? "locked" : "unlocked"}};
    if (lockedBy)
        j["by"] = cut(*lockedBy);
    if (lockRestored)
        j["restored"] = true;
    // A refusal goes out only as the pair of command and reason, with its sender only alongside
    // them; decode drops a lone half the same way.
    if (refusedCommand && refusal != Refusal::none) {
        j["refused"] = std::string(rawValue(*refusedCommand));
        j["refusal"] = std::string(word(refusal));
        if (refusedFrom)
            j["refusedFrom"] = cut(*refusedFrom);
    }
    if (streaming)
        j["stream"] = true;
    if (via != Via::none)
        j["via"] = std::string(word(via));
    if (relayName)
        j["relay"] = cut(*relayName);
    if (picturesLastSecond > 0)
        j["fps"] = std::clamp(picturesLastSecond, 0, 1000);
    if (lastPictureAgeMs)
        j["ageMs"] = std::clamp<std::int64_t>(*lastPictureAgeMs, 0, maxCount);
    if (datagramsLost > 0)
        j["lost"] = std::min<std::uint64_t>(datagramsLost, maxCount);
    if (datagramsRepaired > 0)
        j["repaired"] = std::min<std::uint64_t>(datagramsRepaired, maxCount);
    if (why != Why::none)
        j["why"] = std::string(word(why));
    if (screen != Screen::notSaid)
        j["screen"] = std::string(word(screen));
    if (desks)
        j["desks"] = std::clamp<std::int64_t>(*desks, 0, maxCount);
    // dumpCompact gives nothing when the JSON cannot be serialised, and the caller then gets
    // nothing, as for an oversized report.
    auto text = dumpCompact(j);
    if (text && text->size() > maxBytes)
        return std::nullopt;  // cannot happen with the bounds above; never sent oversized
    return text;
}

std::optional<StudentState> StudentState::decode(const std::optional<std::string>& payload) {
    // Length is checked before parsing so an oversized payload is never parsed; parseBounded is
    // given the same limit.
    if (!payload || payload->size() > maxBytes)
        return std::nullopt;
    const json j = JsonLimits::parseBounded(*payload, maxBytes);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    StudentState s;
    std::optional<std::string> lockWord, refused, refusal, via, why, screen;
    std::optional<bool> restored, streaming;
    // Any field of the wrong type or length rejects the whole report, while a missing field other
    // than lock only keeps its default.
    if (!readWord(j, "lock", lockWord) || !lockWord || !readOptionalString(j, "by", s.lockedBy) ||
        !optional(j, "restored", restored, asBool) || !readWord(j, "refused", refused) ||
        !readWord(j, "refusal", refusal) || !readOptionalString(j, "refusedFrom", s.refusedFrom) ||
        !optional(j, "stream", streaming, asBool) || !readWord(j, "via", via) ||
        !readOptionalString(j, "relay", s.relayName) ||
        !readCount(j, "fps", s.picturesLastSecond) ||
        !readOptionalCount(j, "ageMs", s.lastPictureAgeMs) ||
        !readCount(j, "lost", s.datagramsLost) || !readCount(j, "repaired", s.datagramsRepaired) ||
        !readWord(j, "why", why) || !readWord(j, "screen", screen) ||
        !readOptionalCount(j, "desks", s.desks))
        return std::nullopt;
    // Any lock word other than "locked" reads as unlocked.
    s.lock = *lockWord == "locked" ? Lock::locked : Lock::unlocked;
    s.lockRestored = restored.value_or(false);
    s.streaming = streaming.value_or(false);
    // A command the reader does not know, or a reason that maps to none (an unknown word
    // included), discards the whole refusal; the sender is then dropped below, so refusedFrom
    // never stands without a command.
    if (refused && refusal) {
        s.refusedCommand = commandTypeFromRaw(*refused);
        s.refusal = fromWord<Refusal>(refusalWords, *refusal);
        if (!s.refusedCommand || s.refusal == Refusal::none) {
            s.refusedCommand.reset();
            s.refusal = Refusal::none;
        }
    }
    if (!s.refusedCommand)
        s.refusedFrom.reset();
    if (via)
        s.via = fromWord<Via>(viaWords, *via);
    if (why)
        s.why = fromWord<Why>(whyWords, *why);
    if (screen)
        s.screen = fromWord<Screen>(screenWords, *screen);
    // fps is capped at 1000 to match what encoded sends; readCount's clamp alone is far wider.
    s.picturesLastSecond = std::min(s.picturesLastSecond, 1000);
    return s;
}

}  // namespace kalvora::protocol
