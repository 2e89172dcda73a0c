/*
 * Turns a relay telemetry snapshot into one line of JSON and reads such a line back. toJSON writes
 * the nine fields under their own names, and fromJSON reads those same keys through typed helpers.
 * Each helper fails on a missing key or a wrong JSON type. The first failure makes fromJSON return
 * nothing, so a partly filled snapshot never reaches the caller.
 */
#include "relay/TelemetrySnapshot.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/JsonLimits.hpp"

namespace kalvora::relay {

namespace {

using nlohmann::json;

// Leaves `out` untouched when the key is absent or holds a non-string; a number such as 5 is not
// turned into text.
bool readString(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool readBool(const json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

// nlohmann keeps non-negative integers it parses as unsigned and negative ones as signed. The
// second branch still accepts a non-negative signed value. -1 and any float, even 3.0, fail.
bool readU64(const json& object, const char* key, std::uint64_t& out) {
    auto it = object.find(key);
    if (it == object.end())
        return false;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(it->get<std::int64_t>());
        return true;
    }
    return false;
}

// An unsigned value above the int64 maximum, e.g. 9223372036854775808, is rejected rather than
// wrapped to a negative. Unsigned values have already returned, so the later integer test only
// admits signed ones. Floats fail.
bool readI64(const json& object, const char* key, std::int64_t& out) {
    auto it = object.find(key);
    if (it == object.end())
        return false;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer())
        return false;
    out = it->get<std::int64_t>();
    return true;
}

}  // namespace

std::string TelemetrySnapshot::toJSON() const {
    const json j = {{"relayID", relayID},
                    {"relayName", relayName},
                    {"upstreamConnected", upstreamConnected},
                    {"downstreamCount", downstreamCount},
                    {"videoFramesForwarded", videoFramesForwarded},
                    {"audioPacketsForwarded", audioPacketsForwarded},
                    {"controlMessagesForwarded", controlMessagesForwarded},
                    {"cachedIDRsServed", cachedIDRsServed},
                    {"congestedEvents", congestedEvents}};
    // Names come from the machine's settings and may hold anything: replace what is not UTF-8
    // rather than fail the whole line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<TelemetrySnapshot> TelemetrySnapshot::fromJSON(std::string_view text) {
    const json j = protocol::JsonLimits::parseBounded(text);
    // A parse failure arrives as a discarded value; an array or scalar at the top level is
    // rejected as well.
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    TelemetrySnapshot s;
    // The chain stops at the first failing read. Keys beyond these nine are ignored.
    if (!readString(j, "relayID", s.relayID) || !readString(j, "relayName", s.relayName) ||
        !readBool(j, "upstreamConnected", s.upstreamConnected) ||
        !readI64(j, "downstreamCount", s.downstreamCount) ||
        !readU64(j, "videoFramesForwarded", s.videoFramesForwarded) ||
        !readU64(j, "audioPacketsForwarded", s.audioPacketsForwarded) ||
        !readU64(j, "controlMessagesForwarded", s.controlMessagesForwarded) ||
        !readU64(j, "cachedIDRsServed", s.cachedIDRsServed) ||
        !readU64(j, "congestedEvents", s.congestedEvents))
        return std::nullopt;
    return s;
}

}  // namespace kalvora::relay
