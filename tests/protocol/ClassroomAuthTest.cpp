/*
 * Checks ClassroomAuth: where the classroom PIN and the TLS switch come from, the key and tag
 * derived from the PIN, and the verify and admit checks applied to incoming CommandMessages. Time
 * is fixed at nowUnix so every timestamp falls in a known 30-second step. The tests add reference
 * to turn message timestamps into Unix seconds. The last test runs a separate codec process to
 * show that a tagged message decodes equal only under the same PIN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <fstream>

#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Arguments;
using kalvora::runtime::DiagLog;
using kalvora::runtime::SettingsStore;
using kalvora::testing::readFile;
using kalvora::testing::TempDir;

namespace {

// Offset between Unix time and the timestamps a CommandMessage carries: a timestamp plus reference
// gives Unix seconds.
constexpr double reference = kalvora::runtime::Clocks::referenceDateUnixSeconds;
// A fixed moment in the middle of a 30-second step (Unix 1,740,000,015 = step 58,000,000 + 15 s).
constexpr double nowUnix = 1'740'000'015.0;
// The same fixed moment in the message clock, used for withPIN timestamps.
constexpr double nowSince2001 = nowUnix - reference;

// Flushes first, so lines written by the code under test are on disk before the file is read.
std::size_t countInDiagLog(const std::string& needle) {
    DiagLog::flush();
    const std::string log = readFile(DiagLog::logFile());
    std::size_t count = 0;
    // Searching again from at + 1 counts every occurrence, overlapping ones included; callers
    // compare counts before and after, because the log may already hold these lines.
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace

TEST(ClassroomAuth, PinComesFromCommandLineThenSettingsTrimmed) {
    TempDir dir;
    SettingsStore settings(dir / "settings.json");
    // A fresh settings file and no switch on the command line give no PIN at all.
    EXPECT_EQ(ClassroomAuth::classroomPIN({"app"}, settings), std::nullopt);

    // Surrounding spaces and the newline are trimmed before the PIN is stored.
    ASSERT_TRUE(ClassroomAuth::setClassroomPIN(std::string("  2468\n"), settings));
    EXPECT_EQ(settings.string(ClassroomAuth::pinSettingKey), "2468");
    EXPECT_EQ(ClassroomAuth::classroomPIN({"app"}, settings), "2468");
    // A PIN on the command line is trimmed as well and wins over the stored one.
    EXPECT_EQ(ClassroomAuth::classroomPIN({"app", "--classroom-pin", " 1357 "}, settings), "1357");
    // An empty or blank value on the command line falls back to the stored PIN; so does a
    // switch without a value.
    EXPECT_EQ(ClassroomAuth::classroomPIN({"app", "--classroom-pin", "  "}, settings), "2468");
    EXPECT_EQ(ClassroomAuth::classroomPIN({"app", "--classroom-pin"}, settings), "2468");

    // A PIN that is blank after trimming removes the key instead of storing an empty string;
    // nullopt likewise leaves no PIN.
    ASSERT_TRUE(ClassroomAuth::setClassroomPIN(std::string(" \t"), settings));
    EXPECT_FALSE(settings.contains(ClassroomAuth::pinSettingKey));
    ASSERT_TRUE(ClassroomAuth::setClassroomPIN(std::nullopt, settings));
    EXPECT_EQ(ClassroomAuth::classroomPIN({"app"}, settings), std::nullopt);
}

TEST(ClassroomAuth, TlsSwitchFollowsPinArgumentsAndSettings) {
    struct Case {
        bool pin;
        Arguments extra;
        std::optional<bool> stored;
        bool expected;
    };
    // The rows show the order that decides: without a PIN TLS is off, then --enable-tls, then
    // --disable-tls, then the stored switch, and otherwise on by default.
    const Case cases[] = {
        {false, {"--enable-tls"}, true, false},            // no PIN: never TLS
        {true, {}, std::nullopt, true},                    // default on
        {true, {}, false, false},                          // stored switch
        {true, {"--disable-tls"}, true, false},            // argument wins over settings
        {true, {"--enable-tls"}, false, true},
        {true, {"--disable-tls", "--enable-tls"}, false, true},  // enable wins over disable
    };
    for (const auto& c : cases) {
        // Each case uses a fresh directory, so settings from one case cannot carry into the next.
        TempDir dir;
        SettingsStore settings(dir / "settings.json");
        if (c.pin) {
            ASSERT_TRUE(ClassroomAuth::setClassroomPIN(std::string("9999"), settings));
        }
        if (c.stored) {
            ASSERT_TRUE(settings.setBool(ClassroomAuth::tlsSettingKey, *c.stored));
        }
        Arguments args{"app"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(ClassroomAuth::isTLSEnabled(args, settings), c.expected);
    }
}

TEST(ClassroomAuth, KeyIsSha256OfContextAndPin) {
    const auto key = ClassroomAuth::derivedKeyData("1234");
    // 32 bytes is the size of a SHA-256 digest, and changing one PIN digit changes the key.
    ASSERT_EQ(key.size(), 32U);
    EXPECT_NE(key, ClassroomAuth::derivedKeyData("1235"));
    // The fixed 21-character context ends in the separator that stands between it and the PIN in
    // the hashed text.
    EXPECT_EQ(ClassroomAuth::keyDerivationContext.size(), 21U);
    EXPECT_EQ(ClassroomAuth::keyDerivationContext.back(), '|');
}

TEST(ClassroomAuth, TagIsBase64HmacOverCanonicalTextAndCoversPayloadButNotName) {
    const std::string tag = ClassroomAuth::computeAuthTag(CommandType::lock, "T1", std::nullopt, std::int64_t{58000000}, "1234");
    // Base64 of a 32-byte HMAC takes 11 groups of three bytes, the last holding only two, which
    // gives 44 characters ending in one '=' pad.
    EXPECT_EQ(tag.size(), 44U);
    EXPECT_EQ(tag.back(), '=');
    // No payload and an empty payload are the same canonical text.
    EXPECT_EQ(tag, ClassroomAuth::computeAuthTag(CommandType::lock, "T1", std::string(), std::int64_t{58000000}, "1234"));
    // This line and the next four each change one input (payload, type, sender ID, step, PIN), and
    // every one of those changes must change the tag.
    EXPECT_NE(tag, ClassroomAuth::computeAuthTag(CommandType::lock, "T1", std::string("x"), std::int64_t{58000000}, "1234"));
    EXPECT_NE(tag, ClassroomAuth::computeAuthTag(CommandType::unlock, "T1", std::nullopt, std::int64_t{58000000}, "1234"));
    EXPECT_NE(tag, ClassroomAuth::computeAuthTag(CommandType::lock, "T2", std::nullopt, std::int64_t{58000000}, "1234"));
    EXPECT_NE(tag, ClassroomAuth::computeAuthTag(CommandType::lock, "T1", std::nullopt, std::int64_t{58000001}, "1234"));
    EXPECT_NE(tag, ClassroomAuth::computeAuthTag(CommandType::lock, "T1", std::nullopt, std::int64_t{58000000}, "4321"));

    const auto a = CommandMessage::withPIN(std::string("1234"), CommandType::lock, "T1", "Alice", std::nullopt, nowSince2001);
    const auto b = CommandMessage::withPIN(std::string("1234"), CommandType::lock, "T1", "Bob", std::nullopt, nowSince2001);
    // Senders with different names but otherwise equal fields get the same tag, so the name is not
    // part of the signed text.
    EXPECT_EQ(a.authTag, b.authTag);
}

TEST(ClassroomAuth, TagMatchesIndependentlyComputedHmac) {
    // Canonical text "lock|T1||58000000" under the key SHA-256("kalvora.classroom.v1|1234"),
    // computed with the openssl command line.
    EXPECT_EQ(ClassroomAuth::computeAuthTag(CommandType::lock, "T1", std::nullopt, std::int64_t{58000000}, "1234"),
              "CVzkWwzcKgvdzctK+n0f0XaQwBaIL+xofYcMNB9Gcrk=");
}

TEST(ClassroomAuth, VerifyAcceptsOwnAndNeighbouringStepsWithinTheWindow) {
    const std::string pin = "1234";
    struct Case {
        double messageOffset;  // seconds between the message's timestamp and now
        std::int64_t tagStepDelta;  // tag made for the message's step plus this
        bool accepted;
    };
    // The tag's step may be one off from the message's step but not two, and the message may be 75
    // s old while 90 s either way is refused. With now at step 58,000,000 + 15 s, -75 s gives Unix
    // 1,739,999,940, which is step 57,999,998.
    const Case cases[] = {
        {0, 0, true},     {-59, 0, true},  {59, 0, true},  {0, -1, true}, {0, 1, true},
        {0, 2, false},    {-90, 0, false}, {90, 0, false}, {-75, 0, true},  // -75 s is two steps back
    };
    for (const auto& c : cases) {
        const double ts = nowSince2001 + c.messageOffset;
        auto msg = CommandMessage::withPIN(pin, CommandType::lock, "", "", std::nullopt, ts);
        // timeStep takes Unix seconds, so reference is added first; it returns an optional because
        // not every time maps to a step.
        const auto step = *ClassroomAuth::timeStep(ts + reference);
        // The tag from withPIN is replaced by one made for a chosen step, so cases differ only in
        // the step offset.
        msg.authTag = ClassroomAuth::computeAuthTag(CommandType::lock, "", std::nullopt, step + c.tagStepDelta, pin);
        EXPECT_EQ(ClassroomAuth::verify(msg, pin, nowUnix), c.accepted)
            << "offset " << c.messageOffset << " delta " << c.tagStepDelta;
    }
}

TEST(ClassroomAuth, VerifyRefusesMissingEmptyForeignAndUnrepresentableTags) {
    const std::string pin = "1234";
    auto msg = CommandMessage::withPIN(pin, CommandType::lock, "", "", std::nullopt, nowSince2001);
    EXPECT_TRUE(ClassroomAuth::verify(msg, pin, nowUnix));
    EXPECT_TRUE(ClassroomAuth::verify(msg, std::nullopt, nowUnix));  // without a PIN, anything goes
    // A tag made under 1234 fails against another PIN.
    EXPECT_FALSE(ClassroomAuth::verify(msg, std::string("9999"), nowUnix));
    auto untagged = msg;
    untagged.authTag.reset();
    // With a PIN set, a missing tag and an empty tag are both refused.
    EXPECT_FALSE(ClassroomAuth::verify(untagged, pin, nowUnix));
    untagged.authTag = "";
    EXPECT_FALSE(ClassroomAuth::verify(untagged, pin, nowUnix));
    // None of these values gives a time step, so verify refuses whether the value is the message's
    // timestamp or the current time.
    for (double ts : {1e300, -1e300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        auto odd = msg;
        odd.timestamp = ts;
        EXPECT_FALSE(ClassroomAuth::verify(odd, pin, nowUnix));
        EXPECT_FALSE(ClassroomAuth::verify(msg, pin, ts));
    }
}

TEST(ClassroomAuth, AdmissionRuleRefusesWithItsDiagnosticLines) {
    const std::string pin = "1234";
    const std::string badTag = "⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Mallory";
    const std::string highRisk = "⚠️ 未設定教室 PIN，已拒絕高風險指令: deleteAllFiles from=Mallory";
    // Counts taken before the calls, since the log file may already contain these lines.
    const std::size_t badBefore = countInDiagLog(badTag), riskBefore = countInDiagLog(highRisk);

    // Every tagged message is made under PIN 1234 with sender name Mallory, the name the
    // diagnostic lines quote.
    const auto tagged = [&](CommandType t) {
        return CommandMessage::withPIN(pin, t, "", "Mallory", std::nullopt, nowSince2001);
    };
    // Without a PIN: plain commands pass whatever they carry, high-risk ones never do.
    EXPECT_TRUE(ClassroomAuth::admit(CommandMessage::withPIN(std::nullopt, CommandType::lock, "", "Mallory"), std::nullopt, nowUnix));
    EXPECT_TRUE(ClassroomAuth::admit(tagged(CommandType::lock), std::nullopt, nowUnix));
    // deleteAllFiles and setAdminPassword are refused without a PIN even though each carries a
    // valid tag.
    EXPECT_FALSE(ClassroomAuth::admit(tagged(CommandType::deleteAllFiles), std::nullopt, nowUnix));
    EXPECT_FALSE(ClassroomAuth::admit(tagged(CommandType::setAdminPassword), std::nullopt, nowUnix));
    // With a PIN: verified messages pass, high-risk included; others are refused.
    EXPECT_TRUE(ClassroomAuth::admit(tagged(CommandType::deleteAllFiles), pin, nowUnix));
    EXPECT_TRUE(ClassroomAuth::admit(tagged(CommandType::lock), pin, nowUnix));
    // A tag made under 1234 checked against 9999 is the only bad-tag refusal in this test, so that
    // line's count rises by exactly one.
    EXPECT_FALSE(ClassroomAuth::admit(tagged(CommandType::lock), std::string("9999"), nowUnix));

    // Of the two high-risk refusals only the deleteAllFiles one matches highRisk, so its count
    // also rises by exactly one.
    EXPECT_EQ(countInDiagLog(badTag), badBefore + 1);
    EXPECT_EQ(countInDiagLog(highRisk), riskBefore + 1);
}

namespace {

// Exit code and captured standard output of one run of the codec process.
struct CodecResult {
    int status;
    std::string output;
};

// Writes input to a temporary file, runs the program named by KALVORA_COMMAND_CODEC with args and
// that file as standard input, and collects its whole standard output.
CodecResult runCodecProcess(const std::string& args, const std::string& input) {
    TempDir dir;
    const auto in = dir / "in";
    { std::ofstream(in, std::ios::binary) << input; }
    // The braced block above closes the stream, so the file is flushed before the child process
    // reads it.
    const std::string command = std::string(KALVORA_COMMAND_CODEC) + " " + args + " < " + in.string();
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the child and returns its wait status, and WEXITSTATUS takes the exit code
    // from it.
    const int status = pclose(pipe);
    return {WEXITSTATUS(status), out};
}

}  // namespace

TEST(ClassroomAuth, TaggedMessageDecodesEqualInAnotherProcessWithTheSamePinOnly) {
    // The constructor below takes the PIN from the process arguments, so the arguments are set
    // just for it and reset right away so that no later code sees the PIN.
    kalvora::runtime::setProcessArguments({"test", "--classroom-pin", "4321"});
    const CommandMessage sent(CommandType::launchApp, "", "", std::string("org.example.editor"));
    kalvora::runtime::setProcessArguments({"test"});
    ASSERT_TRUE(sent.authTag.has_value());
    const auto wire = sent.encoded();
    ASSERT_TRUE(wire.has_value());
    const std::string text(kalvora::runtime::asText(*wire));

    // With the same PIN the process exits 0, and its output parses back to a message equal to the
    // one sent, tag included.
    const auto same = runCodecProcess("--classroom-pin 4321", text);
    ASSERT_EQ(same.status, 0) << same.output;
    const auto received = CommandMessage::parse(kalvora::runtime::asBytes(same.output));
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, sent);

    // With a different PIN it exits 1 and prints the single line refused.
    const auto other = runCodecProcess("--classroom-pin 9999", text);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.output, "refused\n");
}
