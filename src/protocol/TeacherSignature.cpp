/*
 * Signs teacher commands with the console's identity and checks them on the student side.
 * signedBytes lays out every signed field as length-prefixed bytes, and both sign and
 * TeacherMessageGuard::check build it the same way. Each signature is thereby bound to one
 * recipient, its link nonce and channel, and a fresh random nonce. A process-wide signer, set with
 * installProcessSigner, lets signedForSending sign outgoing copies without the identity being
 * passed around. The guard works under its mutex, checking in turn the recipient, key trust,
 * signature, time window and replay, and with trust on first use it adopts the first key it
 * accepts.
 */
#include "protocol/TeacherSignature.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "protocol/ClassroomAuth.hpp"
#include "runtime/Clocks.hpp"

namespace kalvora::protocol::TeacherSignature {

namespace {

// Writes the length as 8 big-endian bytes before the text so field boundaries cannot shift: "abc"
// becomes 00 00 00 00 00 00 00 03 61 62 63, and ("ab","c") no longer matches ("a","bc").
void appendField(runtime::Bytes& out, std::string_view text) {
    const auto size = static_cast<std::uint64_t>(text.size());
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(size >> shift));
    runtime::appendBytes(out, runtime::asBytes(text));
}

// Shared by all threads and touched only under signerMutex; it is handed out as a shared_ptr, so
// installing a replacement does not free an identity another thread is still using.
std::mutex signerMutex;
std::shared_ptr<const TeacherIdentity> signer;

// The tag's rule, in seconds: a message at most maxStepDistance steps from the reader's clock,
// and a step's width of slack for where in the step each clock is.
constexpr double windowSeconds =
    static_cast<double>((ClassroomAuth::maxStepDistance + 1) * ClassroomAuth::stepSeconds);

}  // namespace

runtime::Bytes signedBytes(const CommandMessage& message, std::string_view nonce,
                           const Recipient& recipient) {
    runtime::Bytes out;
    // The field order here is the signature format: signer and checker must produce identical
    // bytes, so any reordering or added field changes every signature.
    appendField(out, context);
    appendField(out, rawValue(message.type));
    appendField(out, message.senderID);
    appendField(out, message.senderName);
    // An absent payload differs from an empty one.
    out.push_back(message.payload ? 1 : 0);
    appendField(out, message.payload ? std::string_view(*message.payload) : std::string_view());
    // The timestamp's exact bits: JSON carries doubles with enough digits to round-trip them.
    const auto bits = std::bit_cast<std::uint64_t>(message.timestamp);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
    appendField(out, nonce);
    // The recipient's link nonce and channel are signed but not carried in the message (only to
    // is). The checker supplies its own values, so a copy replayed to another desk or link fails
    // verification.
    appendField(out, recipient.id);
    appendField(out, recipient.linkNonce);
    appendField(out, recipient.channel);
    const auto appendOptional = [&out](const std::optional<std::string>& text) {
        out.push_back(text ? 1 : 0);
        appendField(out, text ? std::string_view(*text) : std::string_view());
    };
    appendOptional(message.mediaKey);
    appendOptional(message.upstreamRelay);
    return out;
}

// nonceBytes random bytes as base64; nothing if the random source fails, which makes sign fail.
std::optional<std::string> newLinkNonce() {
    std::uint8_t nonce[nonceBytes];
    if (RAND_bytes(nonce, static_cast<int>(nonceBytes)) != 1)
        return std::nullopt;
    return TeacherKey::base64(runtime::ByteView(nonce, nonceBytes));
}

bool sign(CommandMessage& message, const TeacherIdentity& identity,
          const std::optional<Recipient>& recipient) {
    auto nonce = newLinkNonce();
    if (!nonce)
        return false;
    CommandMessage::TeacherSig sig;
    sig.key = identity.publicKeyText();
    sig.nonce = std::move(*nonce);
    // Without a recipient, to stays absent and an empty Recipient is signed; check refuses such
    // messages as otherRecipient.
    if (recipient)
        sig.to = recipient->id;
    const auto signature =
        identity.sign(signedBytes(message, sig.nonce, recipient.value_or(Recipient{})));
    // teacherSig is set only once a signature exists, so a failed signing leaves the message
    // unsigned rather than partly signed.
    if (signature.empty())
        return false;
    sig.sig = TeacherKey::base64(signature);
    message.teacherSig = std::move(sig);
    return true;
}

// Only a message explicitly addressed to another ID counts; unsigned or unaddressed messages are
// left to check.
bool addressedElsewhere(const CommandMessage& message, std::string_view ownID) {
    return message.teacherSig && message.teacherSig->to && *message.teacherSig->to != ownID;
}

void installProcessSigner(std::shared_ptr<const TeacherIdentity> identity) {
    std::lock_guard lock(signerMutex);
    signer = std::move(identity);
}

std::shared_ptr<const TeacherIdentity> processSigner() {
    std::lock_guard lock(signerMutex);
    return signer;
}

// Works on a copy so the caller's message can be signed again for other recipients. An
// already-signed message goes out unchanged, and with no installed signer, or a failed signing,
// the copy goes out unsigned.
CommandMessage signedForSending(const CommandMessage& message,
                                const std::optional<Recipient>& recipient) {
    CommandMessage copy = message;
    if (copy.teacherSig)
        return copy;
    if (auto identity = processSigner())
        sign(copy, *identity, recipient);
    return copy;
}

std::string_view label(Verdict verdict) {
    switch (verdict) {
        case Verdict::accepted:
            return "accepted";
        case Verdict::unsigned_:
            return "unsigned";
        case Verdict::wrongKey:
            return "wrong-key";
        case Verdict::badSignature:
            return "bad-signature";
        case Verdict::outsideWindow:
            return "outside-window";
        case Verdict::replayed:
            return "replayed";
        case Verdict::otherRecipient:
            return "other-recipient";
    }
    return "unknown";
}

// A given key is trusted from the start; trustOnFirstUse matters only while no key is known.
TeacherMessageGuard::TeacherMessageGuard(std::optional<runtime::Bytes> teacherKey,
                                         bool trustOnFirstUse) {
    if (teacherKey)
        trust_.keys.push_back(std::move(*teacherKey));
    trust_.firstUse = trustOnFirstUse;
}

TeacherMessageGuard::TeacherMessageGuard(TeacherTrust trust) : trust_(std::move(trust)) {}

bool TeacherMessageGuard::enforcing() const {
    std::lock_guard lock(mutex_);
    // When this is false, check accepts every message, signed or not.
    return !trust_.keys.empty() || trust_.firstUse || trust_.required;
}

std::optional<runtime::Bytes> TeacherMessageGuard::teacherKey() const {
    std::lock_guard lock(mutex_);
    if (trust_.keys.empty())
        return std::nullopt;
    return trust_.keys.front();
}

std::vector<runtime::Bytes> TeacherMessageGuard::teacherKeys() const {
    std::lock_guard lock(mutex_);
    return trust_.keys;
}

Verdict TeacherMessageGuard::check(const CommandMessage& message, const Recipient& self,
                                   double nowUnixSeconds) {
    std::lock_guard lock(mutex_);
    if (trust_.keys.empty() && !trust_.firstUse && !trust_.required)
        return Verdict::accepted;
    if (!message.teacherSig)
        return Verdict::unsigned_;
    const auto& sig = *message.teacherSig;
    // Copies for nobody in particular (a console that has not heard this link's challenge) or for
    // someone else: each desk obeys only what was signed for it, on this link.
    if (!sig.to || *sig.to != self.id || self.linkNonce.empty())
        return Verdict::otherRecipient;
    // With no trusted keys yet and first use allowed, any well-formed key passes here; it is
    // adopted only at the end, after the signature, window and replay checks succeed.
    const auto carriedKey = TeacherKey::parse(sig.key);
    const bool trusted = carriedKey && (std::find(trust_.keys.begin(), trust_.keys.end(),
                                                  *carriedKey) != trust_.keys.end() ||
                                        (trust_.keys.empty() && trust_.firstUse));
    if (!trusted)
        return Verdict::wrongKey;
    const auto nonce = TeacherKey::fromBase64(sig.nonce);
    const auto signature = TeacherKey::fromBase64(sig.sig);
    if (!nonce || nonce->size() != nonceBytes || !signature ||
        !TeacherKey::verify(*carriedKey, signedBytes(message, sig.nonce, self), *signature))
        return Verdict::badSignature;
    // message.timestamp counts from the clocks' reference date, and adding
    // referenceDateUnixSeconds puts it in Unix seconds. A time that is not finite, or lies more
    // than windowSeconds from now in either direction, is refused.
    const double sentUnix = message.timestamp + runtime::Clocks::referenceDateUnixSeconds;
    if (!std::isfinite(sentUnix) || std::fabs(sentUnix - nowUnixSeconds) > windowSeconds)
        return Verdict::outsideWindow;
    // Forgets nonces whose expiry has passed, taking the earliest from the front each time. A
    // forgotten nonce cannot replay, because its message would by then fail the window check
    // above.
    while (!expiry_.empty() && expiry_.begin()->first < nowUnixSeconds) {
        seen_.erase(expiry_.begin()->second);
        expiry_.erase(expiry_.begin());
    }
    if (seen_.contains(sig.nonce))
        return Verdict::replayed;
    // Full of nonces still inside the window: refusing is safe, forgetting one would let it replay.
    if (seen_.size() >= maxRememberedNonces)
        return Verdict::replayed;
    seen_.insert(sig.nonce);
    expiry_.emplace(sentUnix + windowSeconds, sig.nonce);
    // Trust on first use: the first key to pass every check becomes the only trusted key, so later
    // messages signed with any other key get wrongKey.
    if (trust_.keys.empty())
        trust_.keys.push_back(*carriedKey);
    return Verdict::accepted;
}

}  // namespace kalvora::protocol::TeacherSignature
