/*
 * Converts the relay control payloads to and from JSON text. Each payload type has a toJson that
 * writes its required fields and adds optional ones only when set. It also has a fromJson
 * overload, picked by a null pointer of the payload type, that reads every field through the
 * json_fields helpers and fails as a whole when any field does. decodeJSONPayload bounds and
 * parses the text before dispatching, and is instantiated for five payload types. The register and
 * degrade decoders fall back to a bare word when the text is not such a payload.
 */
#include "protocol/RelayPayloads.hpp"

#include "protocol/JsonFields.hpp"
#include "protocol/JsonLimits.hpp"
#include "runtime/NumberText.hpp"

namespace kalvora::protocol {

using namespace json_fields;

namespace {

// A string naming one of the three roles; a non-string or an unknown name gives nothing.
std::optional<PeerNodeRole> asRole(const json& value) {
    const auto text = asString(value);
    return text ? peerNodeRoleFromRaw(*text) : std::nullopt;
}

std::optional<StreamTier> asTier(const json& value) {
    // The tier travels as the integer toJson writes; only 0 and 1 become a tier.
    const auto raw = asInteger<std::uint8_t>(value);
    return raw ? streamTierFromRaw(*raw) : std::nullopt;
}

// Lambdas give the field readers one callable shape to pass to required and optional.
constexpr auto readString = [](const json& v) { return asString(v); };
constexpr auto readBool = [](const json& v) { return asBool(v); };
constexpr auto readDouble = [](const json& v) { return asDouble(v); };
constexpr auto readU16 = [](const json& v) { return asInteger<std::uint16_t>(v); };
constexpr auto readU32 = [](const json& v) { return asInteger<std::uint32_t>(v); };
constexpr auto readInt = [](const json& v) { return asInteger<std::int64_t>(v); };
constexpr auto readU64 = [](const json& v) { return asInteger<std::uint64_t>(v); };

template <typename T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
    // An unset optional leaves the key out of the object instead of writing null.
    if (value) object[key] = *value;
}

json toJson(const RelayRegisterPayload& p) {
    // The role is written as its raw text, the form asRole reads back.
    json j = {{"role", std::string(rawValue(p.role))}, {"nodeID", p.nodeID}, {"nodeName", p.nodeName}};
    putOptional(j, "listenPort", p.listenPort);
    putOptional(j, "relaySlot", p.relaySlot);
    putOptional(j, "supportsDualDisplay", p.supportsDualDisplay);
    return j;
}

json toJson(const RelayDownstreamTarget& t) {
    json j = {{"peerID", t.peerID}, {"peerName", t.peerName}};
    putOptional(j, "host", t.host);
    putOptional(j, "port", t.port);
    return j;
}

json toJson(const RelayAssignPayload& p) {
    json targets = json::array();
    for (const auto& t : p.targets) targets.push_back(toJson(t));
    // targets is always an array, empty when there are none, because the assignment's fromJson
    // needs an array.
    return {{"relayID", p.relayID},
            {"relaySlot", p.relaySlot},
            {"targets", std::move(targets)},
            {"replaceExisting", p.replaceExisting}};
}

json toJson(const RelayTelemetryPayload& p) {
    json j = {{"relayID", p.relayID},
              {"upstreamConnected", p.upstreamConnected},
              {"downstreamCount", p.downstreamCount},
              {"forwardedVideoFrames", p.forwardedVideoFrames},
              {"forwardedAudioPackets", p.forwardedAudioPackets},
              {"controlMessagesForwarded", p.controlMessagesForwarded},
              {"droppedVideoFrames", p.droppedVideoFrames},
              {"cachedIDRsServed", p.cachedIDRsServed},
              {"congestedEvents", p.congestedEvents},
              {"timestampMs", p.timestampMs}};
    putOptional(j, "relaySlot", p.relaySlot);
    return j;
}

json toJson(const RelayDegradePayload& p) {
    // The tier goes out as the integer 0 or 1.
    json j = {{"targetTier", static_cast<int>(p.targetTier)}};
    putOptional(j, "targetPeerID", p.targetPeerID);
    putOptional(j, "reason", p.reason);
    return j;
}

json toJson(const DisplayDescriptor& d) {
    return {{"id", d.id},         {"index", d.index},   {"name", d.name},           {"width", d.width},
            {"height", d.height}, {"isPrimary", d.isPrimary}, {"scaleFactor", d.scaleFactor}};
}

std::optional<RelayRegisterPayload> fromJson(const json& j, const RelayRegisterPayload*) {
    RelayRegisterPayload p;
    // The chain stops at the first call that reports false, and that refuses the whole payload.
    if (!j.is_object() || !required(j, "role", p.role, asRole) || !required(j, "nodeID", p.nodeID, readString) ||
        !required(j, "nodeName", p.nodeName, readString) || !optional(j, "listenPort", p.listenPort, readU16) ||
        !optional(j, "relaySlot", p.relaySlot, readInt) ||
        !optional(j, "supportsDualDisplay", p.supportsDualDisplay, readBool))
        return std::nullopt;
    return p;
}

std::optional<RelayDownstreamTarget> targetFromJson(const json& j) {
    RelayDownstreamTarget t;
    if (!j.is_object() || !required(j, "peerID", t.peerID, readString) ||
        !required(j, "peerName", t.peerName, readString) || !optional(j, "host", t.host, readString) ||
        !optional(j, "port", t.port, readU16))
        return std::nullopt;
    return t;
}

std::optional<RelayAssignPayload> fromJson(const json& j, const RelayAssignPayload*) {
    RelayAssignPayload p;
    if (!j.is_object() || !required(j, "relayID", p.relayID, readString) ||
        !required(j, "relaySlot", p.relaySlot, readInt) ||
        !required(j, "replaceExisting", p.replaceExisting, readBool))
        return std::nullopt;
    const json* targets = field(j, "targets");
    // targets must be present and an array; an empty array is accepted.
    if (targets == nullptr || !targets->is_array()) return std::nullopt;
    for (const auto& entry : *targets) {
        auto t = targetFromJson(entry);
        // One malformed target refuses the whole assignment rather than dropping that entry.
        if (!t) return std::nullopt;
        p.targets.push_back(std::move(*t));
    }
    return p;
}

std::optional<RelayTelemetryPayload> fromJson(const json& j, const RelayTelemetryPayload*) {
    RelayTelemetryPayload p;
    // Every counter is required; only relaySlot may be missing.
    if (!j.is_object() || !required(j, "relayID", p.relayID, readString) ||
        !optional(j, "relaySlot", p.relaySlot, readInt) ||
        !required(j, "upstreamConnected", p.upstreamConnected, readBool) ||
        !required(j, "downstreamCount", p.downstreamCount, readInt) ||
        !required(j, "forwardedVideoFrames", p.forwardedVideoFrames, readU64) ||
        !required(j, "forwardedAudioPackets", p.forwardedAudioPackets, readU64) ||
        !required(j, "controlMessagesForwarded", p.controlMessagesForwarded, readU64) ||
        !required(j, "droppedVideoFrames", p.droppedVideoFrames, readU64) ||
        !required(j, "cachedIDRsServed", p.cachedIDRsServed, readU64) ||
        !required(j, "congestedEvents", p.congestedEvents, readU64) ||
        !required(j, "timestampMs", p.timestampMs, readU64))
        return std::nullopt;
    return p;
}

std::optional<RelayDegradePayload> fromJson(const json& j, const RelayDegradePayload*) {
    RelayDegradePayload p;
    if (!j.is_object() || !required(j, "targetTier", p.targetTier, asTier) ||
        !optional(j, "targetPeerID", p.targetPeerID, readString) || !optional(j, "reason", p.reason, readString))
        return std::nullopt;
    return p;
}

std::optional<DisplayDescriptor> fromJson(const json& j, const DisplayDescriptor*) {
    DisplayDescriptor d;
    // All seven fields are required; a descriptor missing any of them is refused.
    if (!j.is_object() || !required(j, "id", d.id, readU32) || !required(j, "index", d.index, readInt) ||
        !required(j, "name", d.name, readString) || !required(j, "width", d.width, readInt) ||
        !required(j, "height", d.height, readInt) || !required(j, "isPrimary", d.isPrimary, readBool) ||
        !required(j, "scaleFactor", d.scaleFactor, readDouble))
        return std::nullopt;
    return d;
}

}  // namespace

template <typename Payload>
std::optional<Payload> decodeJSONPayload(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Size and nesting are checked before parsing; text over the limit, too deep or not JSON comes
    // back discarded and gives nothing.
    const json j = JsonLimits::parseBounded(*text);
    if (j.is_discarded()) return std::nullopt;
    // The null pointer only selects the fromJson overload for Payload; no overload reads it.
    return fromJson(j, static_cast<const Payload*>(nullptr));
}

// The template body lives in this file, so only these five types can be decoded through it.
template std::optional<RelayRegisterPayload> decodeJSONPayload(const std::optional<std::string>&);
template std::optional<RelayAssignPayload> decodeJSONPayload(const std::optional<std::string>&);
template std::optional<RelayTelemetryPayload> decodeJSONPayload(const std::optional<std::string>&);
template std::optional<RelayDegradePayload> decodeJSONPayload(const std::optional<std::string>&);
template std::optional<DisplayDescriptor> decodeJSONPayload(const std::optional<std::string>&);

std::optional<std::string> encodeJSONPayload(const RelayRegisterPayload& p) { return dumpCompact(toJson(p)); }
std::optional<std::string> encodeJSONPayload(const RelayAssignPayload& p) { return dumpCompact(toJson(p)); }
std::optional<std::string> encodeJSONPayload(const RelayTelemetryPayload& p) { return dumpCompact(toJson(p)); }
std::optional<std::string> encodeJSONPayload(const RelayDegradePayload& p) { return dumpCompact(toJson(p)); }
std::optional<std::string> encodeJSONPayload(const DisplayDescriptor& p) { return dumpCompact(toJson(p)); }

std::optional<RelayRegisterPayload> RelayRegisterPayload::decode(const std::optional<std::string>& text,
                                                                 std::string_view fallbackSenderID,
                                                                 std::string_view fallbackSenderName) {
    if (!text) return std::nullopt;
    // Surrounding whitespace is dropped first, and blank text gives nothing.
    const std::string_view trimmedText = runtime::trimmed(*text);
    if (trimmedText.empty()) return std::nullopt;
    // A JSON object is tried first; if that fails, the text may be a bare role word.
    if (auto payload = decodeJSONPayload<RelayRegisterPayload>(std::string(trimmedText))) return payload;
    // The bare word is lower-cased, so "Relay" gives relay; the ID and name then come from the
    // fallbacks passed in.
    const auto role = peerNodeRoleFromRaw(runtime::lowercasedASCII(trimmedText));
    if (!role) return std::nullopt;
    RelayRegisterPayload payload;
    payload.role = *role;
    payload.nodeID = std::string(fallbackSenderID);
    payload.nodeName = std::string(fallbackSenderName);
    return payload;
}

std::optional<RelayDegradePayload> RelayDegradePayload::decode(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmedText = runtime::trimmed(*text);
    if (trimmedText.empty()) return std::nullopt;
    // Text "1" parses as the JSON number 1, which is not an object, so it falls through to the
    // word reading and gives secondary.
    if (auto payload = decodeJSONPayload<RelayDegradePayload>(std::string(trimmedText))) return payload;
    const auto tier = streamTierFromFlexibleString(trimmedText);
    if (!tier) return std::nullopt;
    RelayDegradePayload payload;
    // Only targetTier is set here; targetPeerID and reason keep their defaults.
    payload.targetTier = *tier;
    return payload;
}

std::string DisplayDescriptor::displayTitle() const {
    // Name, then size: a display "Left" of 1920x1080 gives "Left [1920x1080]", and the primary
    // display gets a fixed suffix.
    std::string title = name + " [" + std::to_string(width) + "x" + std::to_string(height) + "]";
    if (isPrimary) title += " (主螢幕)";
    return title;
}

}  // namespace kalvora::protocol
