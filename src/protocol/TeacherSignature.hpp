#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/CommandMessage.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::protocol::TeacherSignature {

inline constexpr std::size_t nonceBytes = 16;

// The one machine a signed copy is for: its node ID and the challenge it gave for the link the
// copy travels on (CommandMessage::linkNonce of its helloAck).
struct Recipient {
    std::string id;
    std::string linkNonce;
    // The link's two ends as the socket sees them, the teacher's first (PeerConnection's
    // linkChannel): not carried, each end knows it.
    std::string channel;
    bool operator==(const Recipient&) const = default;
};
inline constexpr std::string_view context = "kalvora.teacher-sig.v2";

// What the signature covers: the type, sender ID, sender name, payload, timestamp and nonce, the
// recipient and its link challenge, and the keys the teacher adds for one recipient (media key,
// upstream relay), each length-prefixed so no two messages share a byte string. Bound to one
// machine and one link: a copy a classmate received, replayed to another desk or to the same
// desk after its program restarted (a new challenge), verifies nowhere. With no recipient (a
// console that has not heard the link's challenge yet) the fields are empty: no machine that
// checks signatures accepts such a copy.
runtime::Bytes signedBytes(const CommandMessage& message, std::string_view nonce,
                           const Recipient& recipient);

// Adds a fresh nonce and the signature, for `recipient` (its ID goes into the signature's `to`);
// false (message unchanged) if the random source fails.
bool sign(CommandMessage& message, const TeacherIdentity& identity,
          const std::optional<Recipient>& recipient = std::nullopt);

// A fresh random link challenge, base64 (nothing if the random source fails).
std::optional<std::string> newLinkNonce();

// The console installs its identity once at start; every control message it sends is then
// signed on its way out (signedForSending). Other programs install none and send as before.
void installProcessSigner(std::shared_ptr<const TeacherIdentity> identity);
std::shared_ptr<const TeacherIdentity> processSigner();
// A signed copy when a signer is installed and the message carries no signature yet.
CommandMessage signedForSending(const CommandMessage& message,
                                const std::optional<Recipient>& recipient = std::nullopt);

// A signed copy made for some other machine: every reader drops it, including one that checks
// no signatures (the teacher sends that machine its own copy; this one came by a detour).
bool addressedElsewhere(const CommandMessage& message, std::string_view ownID);

enum class Verdict {
    accepted,
    unsigned_,
    wrongKey,
    badSignature,
    outsideWindow,
    replayed,
    otherRecipient
};
std::string_view label(Verdict verdict);

// Whom a reader obeys. No key, no trust on first use and not required: every message is
// accepted, as readers that follow the formats do. Required with no key and no trust on first
// use: nothing is accepted (a lab machine whose configuration names no teacher).
struct TeacherTrust {
    std::vector<runtime::Bytes> keys;  // any of these teachers (a lab shared by several)
    bool firstUse = false;             // with no key: keep the first validly signing teacher's
    bool required = false;

    // The options programs carry: one key, further keys, and the two switches.
    static TeacherTrust of(const std::optional<runtime::Bytes>& key,
                           const std::vector<runtime::Bytes>& moreKeys, bool firstUse,
                           bool required) {
        TeacherTrust trust;
        if (key)
            trust.keys.push_back(*key);
        trust.keys.insert(trust.keys.end(), moreKeys.begin(), moreKeys.end());
        trust.firstUse = firstUse;
        trust.required = required;
        return trust;
    }
};

// One reader's check of teacher messages: the signature under one of the trusted teachers' keys,
// a timestamp within the classroom tag's window, and a nonce not seen before inside that window.
class TeacherMessageGuard {
  public:
    // Seen nonces kept at most; only validly signed messages add one, so only the teacher fills it.
    static constexpr std::size_t maxRememberedNonces = 200000;

    explicit TeacherMessageGuard(std::optional<runtime::Bytes> teacherKey = std::nullopt,
                                 bool trustOnFirstUse = false);
    explicit TeacherMessageGuard(TeacherTrust trust);

    bool enforcing() const;
    // The first trusted key (the one trust on first use took); nothing while none is.
    std::optional<runtime::Bytes> teacherKey() const;
    std::vector<runtime::Bytes> teacherKeys() const;
    // `self` is this machine's ID and the challenge it gave for the link the message came on.
    Verdict check(const CommandMessage& message, const Recipient& self, double nowUnixSeconds);

  private:
    mutable std::mutex mutex_;
    TeacherTrust trust_;
    // Nonces seen, and the same by the Unix time after which they can no longer pass the
    // window and are forgotten.
    std::set<std::string> seen_;
    std::multimap<double, std::string> expiry_;
};

}  // namespace kalvora::protocol::TeacherSignature
