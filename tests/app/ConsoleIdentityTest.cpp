// The console's identity: created once, shown by the headless "identity" line, and signing what
// the console sends.
#include <memory>

#include "ControllerFixture.hpp"
#include "app/ConsoleIdentity.hpp"
#include "app/HeadlessConsole.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Clocks.hpp"
#include "support/TempDir.hpp"

using namespace kalvora;
using kalvora::testing::ControllerTest;

// Fixture that runs a single console line at a time and removes the process signer after each
// test, so a signer installed during one test does not sign in the next.
class ConsoleIdentityLines : public ControllerTest {
  protected:
    void TearDown() override { protocol::TeacherSignature::installProcessSigner(nullptr); }

    // Builds a new console on each call and drops its start-up lines, so only the lines answering
    // `line` are returned.
    std::vector<std::string> run(const std::string& line) {
        std::vector<std::string> output;
        app::HeadlessConsole console(
            controller, settings, [&](const std::string& text) { output.push_back(text); }, [] {});
        output.clear();  // what the console says at start
        console.execute(line);
        return output;
    }

    kalvora::testing::TempDir dir;
};

TEST_F(ConsoleIdentityLines, IdentityLineShowsTheFingerprintAndAKeyStudentsAccept) {
    const auto file = dir / "kalvora/teacher-identity.pem";
    const auto first = app::ConsoleIdentity::start(file);
    ASSERT_TRUE(first.available) << first.problem;
    // Expects two lines: the fingerprint, then the public key after a fixed prefix.
    const auto output = run("identity");
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0], "教師身分指紋: " + first.fingerprint);
    const std::string keyPrefix = "教師公鑰（--teacher-key）: ";
    ASSERT_EQ(output[1].rfind(keyPrefix, 0), 0u) << output[1];
    // Parsing the printed key and fingerprinting it must give the identity's fingerprint, which
    // shows that the printed key belongs to this identity.
    const auto key = protocol::TeacherKey::parse(output[1].substr(keyPrefix.size()));
    ASSERT_TRUE(key);
    EXPECT_EQ(protocol::TeacherKey::fingerprint(*key), first.fingerprint);

    // The next start reads the same identity, and what the console sends is signed with it.
    const auto second = app::ConsoleIdentity::start(file);
    // A second start on the same file gives the same fingerprint as the first.
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    // An arbitrary desk id, challenge and link description for the signature to be bound to.
    const protocol::TeacherSignature::Recipient desk{
        "desk-1", "c2FtZSBsaW5rIG5vbmNlIQ==", "10.254.0.1 41822 > 10.254.0.7 4477"};
    // Signed with the identity now in use, it is accepted by a guard holding the printed key.
    const auto sent = protocol::TeacherSignature::signedForSending(
        protocol::CommandMessage(protocol::CommandType::lock), desk);
    protocol::TeacherSignature::TeacherMessageGuard guard(*key);
    EXPECT_EQ(guard.check(sent, desk, runtime::Clocks::wallUnixSeconds()),
              protocol::TeacherSignature::Verdict::accepted);
    // A trailing word is refused with a single error line.
    EXPECT_EQ(run("identity extra").size(), 1u) << "one error line";
}

TEST_F(ConsoleIdentityLines, UnusableKeyFileLeavesTheConsoleRunningUnsignedAndSaysWhy) {
    const auto file = dir / "teacher-identity.pem";
    // An unreadable key file leaves `available` false and installs no signer.
    kalvora::testing::writeFile(file, "garbage");
    const auto summary = app::ConsoleIdentity::start(file);
    EXPECT_FALSE(summary.available);
    EXPECT_FALSE(protocol::TeacherSignature::processSigner());
    const auto output = run("identity");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].rfind("教師身分: 無（", 0), 0u) << output[0];
    // The single identity line names the failing file's path.
    EXPECT_NE(output[0].find(file.string()), std::string::npos);
}
