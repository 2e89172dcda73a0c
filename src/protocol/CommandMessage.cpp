/*
 * Builds, encodes and reads the control messages that nodes exchange. The public constructor tags
 * a message with the current classroom PIN through withPIN unless a tag is given. The Verbatim
 * constructor stores fields exactly as given, which is how parse keeps a received tag for
 * verification. encoded writes the fixed fields and each extension that is set; parse reads them
 * back, strict on the fixed fields and reading a malformed extension as absent. decode is parse
 * followed by ClassroomAuth::admit, so only admitted messages leave it.
 */
#include "protocol/CommandMessage.hpp"

#include "protocol/ClassroomAuth.hpp"
#include "protocol/JsonFields.hpp"
#include "protocol/JsonLimits.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/NumberText.hpp"

namespace kalvora::protocol {

using namespace json_fields;

namespace {

// A text key of an extension: a string up to `limit` bytes, else not said.
std::optional<std::string> shortText(const json* value, std::size_t limit) {
    // An over-long string is treated as missing rather than cut short, so a truncated value is
    // never taken for a real one.
    if (!value || !value->is_string() || value->get_ref<const std::string&>().size() > limit)
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::vector<NetworkCard>> readNetworkCards(const json* value) {
    // An array longer than maxNetworkCards drops the whole list. A bad entry inside an accepted
    // list is skipped on its own.
    if (!value || !value->is_array() || value->size() > maxNetworkCards)
        return std::nullopt;
    std::vector<NetworkCard> cards;
    for (const json& c : *value) {
        if (!c.is_object())
            continue;
        // 17 bytes hold six two-digit hex pairs with five separators. The address is then
        // rewritten through hardwareAddressText, so every card carries one spelling of its MAC
        // whatever the sender wrote.
        const auto mac = shortText(field(c, "mac"), 17);
        const auto address = mac ? parseHardwareAddress(*mac) : std::nullopt;
        if (!address)
            continue;
        NetworkCard card{hardwareAddressText(*address), false, std::nullopt};
        if (const json* wireless = field(c, "wireless"); wireless && wireless->is_boolean())
            card.wireless = wireless->get<bool>();
        // 15 bytes is the length of the longest dotted IPv4 address. The text is passed through
        // ipv4Text before it is stored.
        if (const auto broadcast = shortText(field(c, "broadcast"), 15))
            card.broadcast = ipv4Text(*broadcast);
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace

CommandMessage::CommandMessage(Verbatim, CommandType t, std::string id, std::string name,
                               std::optional<std::string> body, double time,
                               std::optional<std::string> tag)
    : type(t),
      senderID(std::move(id)),
      senderName(std::move(name)),
      payload(std::move(body)),
      timestamp(time),
      authTag(std::move(tag)) {}

CommandMessage CommandMessage::withPIN(const std::optional<std::string>& pin, CommandType t,
                                       std::string id, std::string name,
                                       std::optional<std::string> body,
                                       std::optional<double> time) {
    // The same `when` is both tagged and stored, so a receiver recomputes the tag over the very
    // timestamp it reads. It counts seconds since 2001-01-01, the form taken by computeAuthTag's
    // timestamp overload.
    const double when = time.value_or(runtime::Clocks::wallSecondsSinceReferenceDate());
    std::optional<std::string> tag;
    // Without a PIN the message carries no tag, which a receiver without a PIN accepts.
    if (pin)
        tag = ClassroomAuth::computeAuthTag(t, id, body, when, *pin);
    return CommandMessage(Verbatim{}, t, std::move(id), std::move(name), std::move(body), when,
                          std::move(tag));
}

// A given tag is kept untouched, with the time defaulting to now. Otherwise the PIN is read afresh
// from the command line and settings for this one message. Only one branch of the conditional
// runs, so id, name and body are each moved once.
CommandMessage::CommandMessage(CommandType t, std::string id, std::string name,
                               std::optional<std::string> body, std::optional<double> time,
                               std::optional<std::string> tag)
    : CommandMessage(
          tag ? CommandMessage(Verbatim{}, t, std::move(id), std::move(name), std::move(body),
                               time.value_or(runtime::Clocks::wallSecondsSinceReferenceDate()),
                               std::move(tag))
              : withPIN(ClassroomAuth::classroomPIN(), t, std::move(id), std::move(name),
                        std::move(body), time)) {}

std::optional<runtime::Bytes> CommandMessage::encoded() const {
    json j = {{"type", std::string(rawValue(type))},
              {"senderID", senderID},
              {"senderName", senderName},
              {"timestamp", timestamp}};
    // The optional fields and extensions are written only when set, so a message without any of
    // them has just the four fixed keys.
    if (payload)
        j["payload"] = *payload;
    if (authTag)
        j["authTag"] = *authTag;
    if (teacherSig) {
        j[teacherSigKey] = {
            {"key", teacherSig->key}, {"nonce", teacherSig->nonce}, {"sig", teacherSig->sig}};
        if (teacherSig->to)
            j[teacherSigKey]["to"] = *teacherSig->to;
    }
    if (deskUser)
        j[deskUserKey] = *deskUser;
    if (networkCards) {
        json cards = json::array();
        for (const auto& card : *networkCards) {
            json c = {{"mac", card.mac}, {"wireless", card.wireless}};
            if (card.broadcast)
                c["broadcast"] = *card.broadcast;
            cards.push_back(std::move(c));
        }
        j[networkCardsKey] = std::move(cards);
    }
    if (linkNonce)
        j[linkNonceKey] = *linkNonce;
    if (mediaKey)
        j[mediaKeyKey] = *mediaKey;
    if (upstreamRelay)
        j[upstreamRelayKey] = *upstreamRelay;
    // A timestamp that is not finite has no JSON form.
    if (!std::isfinite(timestamp))
        return std::nullopt;
    // When dumpCompact gives nothing, encoded also gives nothing, and the caller gets no bytes to
    // send.
    const auto text = dumpCompact(j);
    if (!text)
        return std::nullopt;
    return runtime::toBytes(*text);
}

std::optional<CommandMessage> CommandMessage::parse(runtime::ByteView data) {
    // Bounded before parsing: the tag can be checked only once the whole document is built, so
    // an oversized or deeply nested message from anyone on the network is refused unread.
    const json j = JsonLimits::parseBounded(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    // If any of the reads below fails, the whole message is refused, so these zero defaults are
    // never returned.
    CommandType type{};
    std::string senderID, senderName;
    double timestamp = 0;
    std::optional<std::string> payload, authTag;
    const auto readType = [](const json& v) {
        const auto text = asString(v);
        return text ? commandTypeFromRaw(*text) : std::nullopt;
    };
    const auto readString = [](const json& v) { return asString(v); };
    if (!required(j, "type", type, readType) || !required(j, "senderID", senderID, readString) ||
        !required(j, "senderName", senderName, readString) ||
        !required(j, "timestamp", timestamp, [](const json& v) { return asDouble(v); }) ||
        !optional(j, "payload", payload, readString) ||
        !optional(j, "authTag", authTag, readString))
        return std::nullopt;
    // Verbatim keeps the received authTag and timestamp exactly as sent, so admit checks the tag
    // against what the sender tagged.
    CommandMessage message(Verbatim{}, type, std::move(senderID), std::move(senderName),
                           std::move(payload), timestamp, std::move(authTag));
    // A signature of the wrong shape reads as none: a reader holding the teacher's key then
    // refuses the message as unsigned, and one without a key acts as the formats say.
    if (const json* sig = field(j, teacherSigKey); sig && sig->is_object()) {
        const auto key = field(*sig, "key"), nonce = field(*sig, "nonce"),
                   signature = field(*sig, "sig");
        // A signature is recorded only when key, nonce and sig are all strings.
        if (key && nonce && signature && key->is_string() && nonce->is_string() &&
            signature->is_string())
            message.teacherSig = TeacherSig{key->get<std::string>(), nonce->get<std::string>(),
                                            signature->get<std::string>(), std::nullopt};
        if (message.teacherSig) {
            message.teacherSig->to = shortText(field(*sig, "to"), maxExtensionBytes);
            // A recipient of the wrong shape is not "none": the copy is for nobody.
            if (const json* to = field(*sig, "to"); to && !message.teacherSig->to)
                message.teacherSig.reset();
        }
    }
    // Extensions of the wrong type or longer than maxExtensionBytes read as absent and do not
    // refuse the message. Only the fixed fields above can refuse it.
    message.linkNonce = shortText(field(j, linkNonceKey), maxExtensionBytes);
    message.mediaKey = shortText(field(j, mediaKeyKey), maxExtensionBytes);
    message.upstreamRelay = shortText(field(j, upstreamRelayKey), maxExtensionBytes);
    // A name no account has (too long) reads as not said.
    message.deskUser = shortText(field(j, deskUserKey), maxDeskUserBytes);
    message.networkCards = readNetworkCards(field(j, networkCardsKey));
    return message;
}

std::optional<CommandMessage> CommandMessage::decode(runtime::ByteView data,
                                                     const std::optional<std::string>& pin,
                                                     double nowUnixSeconds) {
    auto message = parse(data);
    // The PIN and the current time come from the caller here, whereas the overload below reads
    // them itself on each call.
    if (!message || !ClassroomAuth::admit(*message, pin, nowUnixSeconds))
        return std::nullopt;
    return message;
}

std::optional<CommandMessage> CommandMessage::decode(runtime::ByteView data) {
    auto message = parse(data);
    // The PIN is read afresh on each call. The clock passed to admit is Unix seconds, unlike the
    // reference-date timestamps that messages carry.
    if (!message || !ClassroomAuth::admit(*message, ClassroomAuth::classroomPIN(),
                                          runtime::Clocks::wallUnixSeconds()))
        return std::nullopt;
    return message;
}

std::optional<PeerNodeRole> CommandMessage::declaredRole() const {
    if (!payload)
        return std::nullopt;
    // A plain role name is tried first, in any case and with surrounding blanks removed. Failing
    // that, the payload is read as a relay registration, checked against this message's sender ID
    // and name.
    const std::string_view text = runtime::trimmed(*payload);
    if (text.empty())
        return std::nullopt;
    if (auto role = peerNodeRoleFromRaw(runtime::lowercasedASCII(text)))
        return role;
    if (auto reg = RelayRegisterPayload::decode(std::string(text), senderID, senderName))
        return reg->role;
    return std::nullopt;
}

bool CommandMessage::isLoopRejected() const {
    // The payload must equal loopRejectedPayload exactly, with no trimming or change of case.
    return type == CommandType::helloAck && payload && *payload == loopRejectedPayload;
}

CommandMessage CommandMessage::hello(PeerNodeRole role, std::string id, std::string name) {
    return CommandMessage(CommandType::hello, std::move(id), std::move(name),
                          std::string(rawValue(role)));
}

CommandMessage CommandMessage::helloAck(std::optional<PeerNodeRole> role, std::string id,
                                        std::string name) {
    // Without a role the acknowledgement carries no payload, and declaredRole then gives nothing
    // for it.
    std::optional<std::string> body;
    if (role)
        body = std::string(rawValue(*role));
    return CommandMessage(CommandType::helloAck, std::move(id), std::move(name), std::move(body));
}

CommandMessage CommandMessage::loopRejectedAck(std::string id, std::string name) {
    return CommandMessage(CommandType::helloAck, std::move(id), std::move(name),
                          std::string(loopRejectedPayload));
}

CommandMessage CommandMessage::relayRegister(const RelayRegisterPayload& p, std::string id,
                                             std::string name) {
    // If the registration cannot be encoded, the payload falls back to the bare role name, which
    // declaredRole still reads as the role.
    auto body = encodeJSONPayload(p);
    if (!body)
        body = std::string(rawValue(p.role));
    return CommandMessage(CommandType::relayRegister, std::move(id), std::move(name),
                          std::move(body));
}

CommandMessage CommandMessage::relayAssign(const RelayAssignPayload& p, std::string id,
                                           std::string name) {
    // There is no fallback here: a payload that fails to encode leaves the message without one.
    return CommandMessage(CommandType::relayAssign, std::move(id), std::move(name),
                          encodeJSONPayload(p));
}

CommandMessage CommandMessage::relayTelemetry(const RelayTelemetryPayload& p, std::string id,
                                              std::string name) {
    return CommandMessage(CommandType::relayTelemetry, std::move(id), std::move(name),
                          encodeJSONPayload(p));
}

CommandMessage CommandMessage::relayDegrade(const RelayDegradePayload& p, std::string id,
                                            std::string name) {
    auto body = encodeJSONPayload(p);
    // If encoding fails, the payload falls back to the label of the target tier alone.
    if (!body)
        body = std::string(label(p.targetTier));
    return CommandMessage(CommandType::relayDegrade, std::move(id), std::move(name),
                          std::move(body));
}

}  // namespace kalvora::protocol
