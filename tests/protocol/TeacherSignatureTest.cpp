/*
 * Checks teacher identities and signed commands end to end. TeacherIdentity creates or loads a key
 * file and exposes a public key and a fingerprint. sign adds a teacherSig to a PIN-tagged
 * CommandMessage for one Recipient, named by desk ID, link nonce and channel, and messages are
 * encoded and parsed as on the wire. TeacherMessageGuard::check then returns a Verdict for the
 * desk at a fixed Unix time. The tests cover file permissions, key parsing, what the signature
 * binds, replay and window refusals, trust on first use, several trusted keys and the process-wide
 * signer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Clocks.hpp"
#include "support/TempDir.hpp"

using namespace kalvora::protocol;
using namespace kalvora::protocol::TeacherSignature;
using kalvora::testing::TempDir;
using kalvora::testing::writeFile;

namespace {

// Message timestamps count seconds from this reference, so lockCommand subtracts it from Unix
// time.
constexpr double reference = kalvora::runtime::Clocks::referenceDateUnixSeconds;
// The fixed time every check is given, so window and replay results never depend on the real
// clock.
constexpr double nowUnix = 1'740'000'015.0;
const std::string pin = "K7QM-3XRD-9PWA-TT4E";
// The desk the copies are for, and the challenge it gave for the link they come on.
const Recipient desk{"desk-1", "c2FtZSBsaW5rIG5vbmNlIQ==", "10.254.0.1 41822 > 10.254.0.7 4477"};

// Defaults to a message sent at nowUnix; passing an earlier time makes a command that is validly
// signed but stale.
CommandMessage lockCommand(double sentUnix = nowUnix) {
    return CommandMessage::withPIN(pin, CommandType::lock, "teacher-1", "TeacherApp",
                                   std::string("鎖定"), sentUnix - reference);
}

TeacherIdentity freshIdentity() {
    auto identity = TeacherIdentity::generate();
    EXPECT_TRUE(identity);
    return std::move(*identity);
}

// What crosses the wire and comes out at the reader.
CommandMessage roundTrip(const CommandMessage& message) {
    // Both steps must succeed, and the parsed message is what the guard judges, as a receiver
    // would see it.
    auto bytes = message.encoded();
    EXPECT_TRUE(bytes);
    auto parsed = CommandMessage::parse(*bytes);
    EXPECT_TRUE(parsed);
    return *parsed;
}

}  // namespace

TEST(TeacherIdentityTest, CreatedOnceOwnerOnlyAndReadBackAsTheSameKey) {
    TempDir dir;
    // The parent directory does not exist yet, so loadOrCreate must create it. The key file ends
    // up readable and writable by the owner only, and the directory is owner-only.
    const auto file = dir / "kalvora/teacher-identity.pem";
    auto first = TeacherIdentity::loadOrCreate(file);
    ASSERT_TRUE(first.identity) << first.problem;
    EXPECT_TRUE(first.created);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second load reads the same key back and reports created as false.
    auto second = TeacherIdentity::loadOrCreate(file);
    ASSERT_TRUE(second.identity) << second.problem;
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.identity->publicKey(), first.identity->publicKey());
    EXPECT_EQ(second.identity->fingerprint(), first.identity->fingerprint());
    // 32 bytes of SHA-256 in 16 groups of four hex digits.
    EXPECT_EQ(first.identity->fingerprint().size(), 16u * 4 + 15);
    // publicKeyText is the form that TeacherKey::parse accepts.
    EXPECT_EQ(TeacherKey::parse(first.identity->publicKeyText()), first.identity->publicKey());
}

TEST(TeacherIdentityTest, UnreadableOrForeignFileIsReportedAndKept) {
    TempDir dir;
    const auto file = dir / "teacher-identity.pem";
    // A file that is not a key is reported through problem and left as it was, not replaced by a
    // new key.
    writeFile(file, "not a key\n");
    auto loaded = TeacherIdentity::loadOrCreate(file);
    EXPECT_FALSE(loaded.identity);
    EXPECT_FALSE(loaded.problem.empty());
    EXPECT_EQ(kalvora::testing::readFile(file), "not a key\n");

    // A symlink that points at a missing target: loading through it fails, and no file is created
    // where it points.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.pem");
    EXPECT_FALSE(TeacherIdentity::loadOrCreate(dir / "linked.pem").identity);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(TeacherKeyTest, ParsesOnlyThirtyTwoByteBase64Keys) {
    const auto identity = freshIdentity();
    // Surrounding spaces and a newline are tolerated, but base64 of 31 or 33 bytes is refused, as
    // are empty and non-base64 text.
    EXPECT_TRUE(TeacherKey::parse("  " + identity.publicKeyText() + "\n"));
    const kalvora::runtime::Bytes shortKey(31, 1), longKey(33, 1);
    const std::vector<std::string> bad = {"", "abc", "!!!!", TeacherKey::base64(shortKey),
                                          TeacherKey::base64(longKey)};
    for (const auto& text : bad)
        EXPECT_FALSE(TeacherKey::parse(text)) << text;
}

TEST(TeacherSignatureTest, SignatureKeepsEveryExistingKeyAndTheClassroomTag) {
    const auto identity = freshIdentity();
    const CommandMessage plain = lockCommand();
    CommandMessage signedMessage = plain;
    ASSERT_TRUE(sign(signedMessage, identity, desk));

    const auto plainJSON = nlohmann::json::parse(kalvora::runtime::asText(*plain.encoded()));
    auto signedJSON = nlohmann::json::parse(kalvora::runtime::asText(*signedMessage.encoded()));
    ASSERT_TRUE(signedJSON.contains("teacherSig"));
    // Dropping teacherSig must leave JSON equal to the unsigned message, so signing adds that one
    // key and changes no other.
    signedJSON.erase("teacherSig");
    EXPECT_EQ(signedJSON, plainJSON);

    // A reader that checks only the classroom tag, as the formats say, still takes it.
    const auto bytes = *signedMessage.encoded();
    // decode with the PIN at nowUnix accepts the signed bytes and keeps both the payload and the
    // signature.
    const auto decoded = CommandMessage::decode(bytes, pin, nowUnix);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->payload, plain.payload);
    EXPECT_EQ(decoded->teacherSig, signedMessage.teacherSig);
}

TEST(TeacherSignatureTest, SignedCommandIsAcceptedOnceAndItsReplayRefused) {
    const auto identity = freshIdentity();
    TeacherMessageGuard guard(identity.publicKey());
    CommandMessage message = lockCommand();
    ASSERT_TRUE(sign(message, identity, desk));
    const auto received = roundTrip(message);
    EXPECT_EQ(guard.check(received, desk, nowUnix), Verdict::accepted);
    // The same signed message one second later carries a nonce already seen, so it is a replay.
    EXPECT_EQ(guard.check(received, desk, nowUnix + 1), Verdict::replayed);
    // Once the message is outside the window it cannot pass anyway, and the nonce is forgotten.
    EXPECT_EQ(guard.check(received, desk, nowUnix + 600), Verdict::outsideWindow);

    CommandMessage again = lockCommand();
    ASSERT_TRUE(sign(again, identity, desk));
    // Each signing draws a fresh nonce, so a new lock command is accepted even though the first
    // was already seen.
    EXPECT_NE(again.teacherSig->nonce, message.teacherSig->nonce);
    EXPECT_EQ(guard.check(roundTrip(again), desk, nowUnix), Verdict::accepted);
}

TEST(TeacherSignatureTest, ReaderWithTheKeyRefusesWhatAReaderWithoutTakes) {
    const auto teacher = freshIdentity();
    const auto student = freshIdentity();
    struct Case {
        const char* name;
        std::function<CommandMessage()> make;
        Verdict withKey;
    };
    // Each case is signed and then altered or misdirected. The signature binds the payload, sender
    // name, timestamp, nonce, recipient ID, link nonce, channel, media key and upstream relay, so
    // changing any of them after signing gives badSignature.
    const std::vector<Case> cases = {
        {"unsigned", [] { return lockCommand(); }, Verdict::unsigned_},
        {"signed by a student's own key",
         [&] {
             auto m = lockCommand();
             sign(m, student, desk);
             return m;
         },
         Verdict::wrongKey},
        {"student key swapped for the teacher's",
         [&] {
             auto m = lockCommand();
             sign(m, student, desk);
             // The key text names the teacher but the signature is the student's, so the key
             // matches and the verification fails.
             m.teacherSig->key = teacher.publicKeyText();
             return m;
         },
         Verdict::badSignature},
        {"payload changed after signing",
         [&] {
             auto m = lockCommand();
             sign(m, teacher, desk);
             m.payload = "解除";
             return m;
         },
         Verdict::badSignature},
        {"sender name changed after signing",
         [&] {
             auto m = lockCommand();
             sign(m, teacher, desk);
             m.senderName = "Mallory";
             return m;
         },
         Verdict::badSignature},
        {"timestamp moved after signing",
         [&] {
             auto m = lockCommand();
             sign(m, teacher, desk);
             m.timestamp += 1;
             return m;
         },
         Verdict::badSignature},
        {"nonce changed after signing",
         [&] {
             auto m = lockCommand();
             sign(m, teacher, desk);
             m.teacherSig->nonce = TeacherKey::base64(kalvora::runtime::Bytes(16, 7));
             return m;
         },
         Verdict::badSignature},
        {"signed for nobody in particular",
         [&] {
             auto m = lockCommand();
             sign(m, teacher);
             return m;
         },
         Verdict::otherRecipient},
        {"signed for a classmate and replayed here",
         [&] {
             auto m = lockCommand();
             sign(m, teacher, Recipient{"desk-2", desk.linkNonce, desk.channel});
             return m;
         },
         Verdict::otherRecipient},
        {"classmate's copy readdressed to this desk",
         [&] {
             auto m = lockCommand();
             sign(m, teacher, Recipient{"desk-2", desk.linkNonce, desk.channel});
             // Rewriting the recipient to this desk passes the recipient check but breaks the
             // signature; the unchanged classmate copy above is refused as otherRecipient instead.
             m.teacherSig->to = desk.id;
             return m;
         },
         Verdict::badSignature},
        {"signed for this desk's earlier link (before a restart)",
         [&] {
             auto m = lockCommand();
             // Same desk ID and channel but a different link nonce, as after a restart: the ID
             // matches, so the mismatch shows up as badSignature.
             sign(m, teacher, Recipient{desk.id, "b2xkZXIgbGluayBub25jZQ==", desk.channel});
             return m;
         },
         Verdict::badSignature},
        {"this desk's challenge, passed on by a classmate, signed for the classmate's link",
         [&] {
             auto m = lockCommand();
             // This desk's ID and link nonce but another channel endpoint; the channel is bound
             // into the signature too.
             sign(m, teacher,
                  Recipient{desk.id, desk.linkNonce, "10.254.0.1 41822 > 10.254.0.9 4477"});
             return m;
         },
         Verdict::badSignature},
        {"media key changed after signing",
         [&] {
             // A stream start with a media key set before signing; swapping the key afterwards
             // must fail.
             auto m = CommandMessage::withPIN(pin, CommandType::streamStart, "", "",
                                              std::string("unicast"), nowUnix - reference);
             m.mediaKey = "a2V5LW9uZQ==";
             sign(m, teacher, desk);
             m.mediaKey = "a2V5LXR3bw==";
             return m;
         },
         Verdict::badSignature},
        {"upstream relay added after signing",
         [&] {
             auto m = lockCommand();
             sign(m, teacher, desk);
             m.upstreamRelay = "relay-of-mallory";
             return m;
         },
         Verdict::badSignature},
        {"old but validly signed",
         [&] {
             // Three hundred seconds old: the signature is valid, but the time lies outside the
             // guard's window.
             auto m = lockCommand(nowUnix - 300);
             sign(m, teacher, desk);
             return m;
         },
         Verdict::outsideWindow},
    };
    for (const auto& c : cases) {
        const auto received = roundTrip(c.make());
        // Each case gets fresh guards, so a nonce seen in one case is never counted as a replay in
        // another. A guard with no key accepts every case, the stale one included.
        TeacherMessageGuard withKey(teacher.publicKey());
        TeacherMessageGuard withoutKey;
        EXPECT_EQ(withKey.check(received, desk, nowUnix), c.withKey) << c.name;
        EXPECT_EQ(withoutKey.check(received, desk, nowUnix), Verdict::accepted) << c.name;
    }
}

TEST(TeacherSignatureTest, TrustOnFirstUseKeepsTheFirstTeacherKey) {
    const auto teacher = freshIdentity();
    const auto other = freshIdentity();
    // With no key and the second argument true the guard is enforcing. Unsigned commands are
    // refused, the first valid signer's key is adopted, and any other key is then wrongKey.
    TeacherMessageGuard guard(std::nullopt, true);
    EXPECT_TRUE(guard.enforcing());
    EXPECT_EQ(guard.check(lockCommand(), desk, nowUnix), Verdict::unsigned_);
    auto first = lockCommand();
    sign(first, teacher, desk);
    EXPECT_EQ(guard.check(roundTrip(first), desk, nowUnix), Verdict::accepted);
    EXPECT_EQ(guard.teacherKey(), teacher.publicKey());
    auto later = lockCommand();
    sign(later, other, desk);
    EXPECT_EQ(guard.check(roundTrip(later), desk, nowUnix), Verdict::wrongKey);
}

TEST(TeacherSignatureTest, ProcessSignerSignsOutgoingMessagesOnlyWhenInstalled) {
    const CommandMessage message = lockCommand();
    // The signer is process-wide state; it is cleared before the assertions, so a failing check
    // leaves no signer installed for later tests.
    installProcessSigner(nullptr);
    EXPECT_FALSE(signedForSending(message, desk).teacherSig);
    auto identity = std::make_shared<TeacherIdentity>(freshIdentity());
    installProcessSigner(identity);
    const auto out = signedForSending(message, desk);
    installProcessSigner(nullptr);
    ASSERT_TRUE(out.teacherSig);
    TeacherMessageGuard guard(identity->publicKey());
    EXPECT_EQ(guard.check(roundTrip(out), desk, nowUnix), Verdict::accepted);
    // An already signed message (a relay passing the teacher's on) keeps its signature.
    EXPECT_EQ(signedForSending(out).teacherSig, out.teacherSig);
}

TEST(TeacherSignatureTest, MalformedSignatureFieldReadsAsUnsigned) {
    const auto teacher = freshIdentity();
    auto json = nlohmann::json::parse(kalvora::runtime::asText(*lockCommand().encoded()));
    for (const auto& bad :
         {nlohmann::json("x"), nlohmann::json::array({1}), nlohmann::json({{"key", 1}})}) {
        json["teacherSig"] = bad;
        const auto parsed = CommandMessage::parse(kalvora::runtime::asBytes(json.dump()));
        ASSERT_TRUE(parsed) << bad.dump();
        EXPECT_FALSE(parsed->teacherSig);
        TeacherMessageGuard guard(teacher.publicKey());
        EXPECT_EQ(guard.check(*parsed, desk, nowUnix), Verdict::unsigned_);
    }
}

// A lab shared by several teachers obeys each of them and nobody else; a lab machine whose
// configuration names no teacher obeys nobody, signed or not.
TEST(TeacherSignatureTest, SeveralTeachersAreObeyedAndARequiredTrustWithNoKeyObeysNobody) {
    const auto first = freshIdentity();
    const auto second = freshIdentity();
    const auto stranger = freshIdentity();
    const auto signedBy = [](const TeacherIdentity& teacher) {
        auto message = lockCommand();
        sign(message, teacher, desk);
        return roundTrip(message);
    };

    // The first key and the listed extra key are both obeyed; a stranger's valid signature is
    // wrongKey, and an unsigned command is refused.
    TeacherMessageGuard lab(TeacherTrust::of(first.publicKey(), {second.publicKey()}, false, true));
    EXPECT_EQ(lab.check(signedBy(first), desk, nowUnix), Verdict::accepted);
    EXPECT_EQ(lab.check(signedBy(second), desk, nowUnix), Verdict::accepted);
    EXPECT_EQ(lab.check(signedBy(stranger), desk, nowUnix), Verdict::wrongKey);
    EXPECT_EQ(lab.check(lockCommand(), desk, nowUnix), Verdict::unsigned_);

    // Trust with no keys at all is still enforcing, yet every signed command is wrongKey and there
    // is no teacher key to report.
    TeacherMessageGuard nobody(TeacherTrust::of(std::nullopt, {}, false, true));
    EXPECT_TRUE(nobody.enforcing());
    EXPECT_EQ(nobody.check(signedBy(first), desk, nowUnix), Verdict::wrongKey);
    EXPECT_EQ(nobody.check(lockCommand(), desk, nowUnix), Verdict::unsigned_);
    EXPECT_FALSE(nobody.teacherKey());
}
