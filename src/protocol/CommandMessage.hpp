#pragma once

#include <optional>
#include <string>

#include "protocol/CommandType.hpp"
#include "protocol/NetworkCards.hpp"
#include "protocol/NodeRoles.hpp"
#include "protocol/RelayPayloads.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// One control message: a compact JSON object carried as one binary message of a peer link.
// Creating a message applies the tag rule: an explicit tag is kept; otherwise the message is
// tagged while a classroom PIN is configured, and untagged when none is.
class CommandMessage {
  public:
    // The teacher's fixed name in the sender field of its handshake and relay messages.
    static constexpr std::string_view teacherSenderName = "TeacherApp";
    static constexpr std::string_view loopRejectedPayload = "loop-rejected";

    CommandType type = CommandType::ping;
    std::string senderID;
    std::string senderName;
    std::optional<std::string> payload;
    double timestamp = 0;  // seconds since 2001-01-01T00:00:00Z
    std::optional<std::string> authTag;

    // The teacher's signature, in a key of its own that readers following the formats ignore:
    // the tag (over type, sender ID, payload and step) and every other key stay as they were.
    struct TeacherSig {
        std::string key;    // base64 of the teacher's raw Ed25519 public key
        std::string nonce;  // base64 of 16 fresh random bytes
        std::string sig;    // base64 of the signature over TeacherSignature::signedBytes
        // The one machine this copy is for (its node ID). The signature also covers the link
        // nonce that machine gave in its helloAck, which is not carried: it knows its own.
        std::optional<std::string> to;
        bool operator==(const TeacherSig&) const = default;
    };
    std::optional<TeacherSig> teacherSig;
    static constexpr const char* teacherSigKey = "teacherSig";

    // Who is logged in at a lab machine's desk, in its helloAck and pongs (a key readers that
    // follow the formats ignore): the account name, or empty at the login screen. Only the
    // student service sends it; a console shows it, and nothing acts on it.
    std::optional<std::string> deskUser;
    static constexpr const char* deskUserKey = "deskUser";
    static constexpr std::size_t maxDeskUserBytes = 256;
    // A student machine's network cards, in its helloAck: what the console needs to wake it. A
    // card of the wrong shape is left out; more than maxNetworkCards read as not said.
    std::optional<std::vector<NetworkCard>> networkCards;
    static constexpr const char* networkCardsKey = "networkCards";

    // A machine's challenge for the link (base64 of 16 random bytes), in its helloAck: the
    // teacher's signatures on this link cover it, so nothing signed for another link or an
    // earlier run of the machine is accepted here.
    std::optional<std::string> linkNonce;
    static constexpr const char* linkNonceKey = "linkNonce";
    // The broadcast's media key (base64 of 32 random bytes), in a signed streamStart: the
    // receiver takes only frames and datagrams that carry its tag.
    std::optional<std::string> mediaKey;
    static constexpr const char* mediaKeyKey = "mediaKey";
    // The relay whose link carries this student's picture (its node ID), in a signed
    // streamStart; absent: the teacher's own link (or multicast) does.
    std::optional<std::string> upstreamRelay;
    static constexpr const char* upstreamRelayKey = "upstreamRelay";
    // Each of the three is at most this long; longer reads as not said.
    static constexpr std::size_t maxExtensionBytes = 256;

    // `timestamp` defaults to now.
    explicit CommandMessage(CommandType type, std::string senderID = {},
                            std::string senderName = {},
                            std::optional<std::string> payload = std::nullopt,
                            std::optional<double> timestamp = std::nullopt,
                            std::optional<std::string> authTag = std::nullopt);
    // The same, tagging with the given PIN (or leaving untagged without one) instead of the
    // configured PIN: for nodes that hold several identities and for tests.
    static CommandMessage withPIN(const std::optional<std::string>& pin, CommandType type,
                                  std::string senderID = {}, std::string senderName = {},
                                  std::optional<std::string> payload = std::nullopt,
                                  std::optional<double> timestamp = std::nullopt);

    bool operator==(const CommandMessage&) const = default;

    // The JSON form as UTF-8 bytes; nothing when a text field is not valid UTF-8.
    std::optional<runtime::Bytes> encoded() const;

    // Reads the JSON form strictly and applies the admission rule with the configured PIN and
    // the wall clock. Nothing when the bytes are unreadable or the message is refused.
    static std::optional<CommandMessage> decode(runtime::ByteView data);
    static std::optional<CommandMessage> decode(runtime::ByteView data,
                                                const std::optional<std::string>& pin,
                                                double nowUnixSeconds);
    // The JSON form alone, without admission.
    static std::optional<CommandMessage> parse(runtime::ByteView data);

    // The role a hello or helloAck announces: a role word (trimmed, any case) or a register
    // payload.
    std::optional<PeerNodeRole> declaredRole() const;
    bool isLoopRejected() const;

    static CommandMessage hello(PeerNodeRole role, std::string senderID = {},
                                std::string senderName = {});
    static CommandMessage helloAck(std::optional<PeerNodeRole> role, std::string senderID = {},
                                   std::string senderName = {});
    static CommandMessage loopRejectedAck(std::string senderID = {}, std::string senderName = {});
    static CommandMessage relayRegister(const RelayRegisterPayload& payload,
                                        std::string senderID = {}, std::string senderName = {});
    static CommandMessage relayAssign(const RelayAssignPayload& payload, std::string senderID = {},
                                      std::string senderName = {});
    static CommandMessage relayTelemetry(const RelayTelemetryPayload& payload,
                                         std::string senderID = {}, std::string senderName = {});
    static CommandMessage relayDegrade(const RelayDegradePayload& payload,
                                       std::string senderID = {}, std::string senderName = {});

  private:
    struct Verbatim {};
    CommandMessage(Verbatim, CommandType type, std::string senderID, std::string senderName,
                   std::optional<std::string> payload, double timestamp,
                   std::optional<std::string> authTag);
};

}  // namespace kalvora::protocol
