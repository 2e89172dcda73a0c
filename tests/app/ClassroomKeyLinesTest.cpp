// The headless console's classroom-key lines.
#include <memory>

#include "ControllerFixture.hpp"
#include "app/HeadlessConsole.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/ClassroomKey.hpp"
#include "runtime/ProcessArguments.hpp"

using namespace kalvora;
using kalvora::testing::ControllerTest;
namespace ClassroomAuth = protocol::ClassroomAuth;
namespace ClassroomKey = protocol::ClassroomKey;

// Fixture that builds a HeadlessConsole over the shared controller and settings, appending each
// line it prints to `output` so tests can compare exact text.
class ClassroomKeyLines : public ControllerTest {
  protected:
    // Restores plain process arguments after each test, so a `--classroom-pin` set by one test
    // does not reach the next.
    void TearDown() override { runtime::setProcessArguments({"kalvora-teacher"}); }

    void startConsole(runtime::Arguments arguments = {"kalvora-teacher"}) {
        // The arguments are set before the console is built, so the lines it prints at start
        // already reflect them.
        runtime::setProcessArguments(arguments);
        console = std::make_unique<app::HeadlessConsole>(
            controller, settings, [this](const std::string& line) { output.push_back(line); },
            [] {});
    }
    // True if any captured line begins with `prefix`: `rfind(prefix, 0)` can only match at
    // position 0.
    bool printedStarting(const std::string& prefix) const {
        return std::any_of(output.begin(), output.end(),
                           [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }

    std::vector<std::string> output;
    std::unique_ptr<app::HeadlessConsole> console;
};

TEST_F(ClassroomKeyLines, AWeakPinIsWarnedAboutAndAGeneratedKeyReplacesIt) {
    ASSERT_TRUE(ClassroomAuth::setClassroomPIN("123456", settings));
    startConsole();
    // "123456" is stored before start, so the weak-PIN warning appears among the start-up lines.
    EXPECT_TRUE(printedStarting("⚠️ 教室 PIN 強度不足")) << "at start";

    output.clear();
    console->execute("pin status");
    // Status gives two lines, and only the first is checked. The expected 1.0 ms agrees with 10^6
    // six-digit values tried at 10^9 guesses a second.
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0], "教室 PIN：已設定，以每秒 10 億次離線猜測，試遍需約 1.0 毫秒");
    EXPECT_EQ(output[0].find("123456"), std::string::npos) << "the PIN itself is never shown";

    output.clear();
    console->execute("pin generate");
    // `pin generate` writes the new key into settings under `pinSettingKey`, so the printed key
    // can be compared with what was stored.
    const auto stored = settings.string(ClassroomAuth::pinSettingKey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(ClassroomKey::isGeneratedForm(*stored)) << *stored;
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output[0],
              "已產生新的教室金鑰：" + *stored + "（以每秒 10 億次離線猜測，試遍需約 3831 萬年）");

    output.clear();
    console->execute("pin status");
    // After a strong key is generated, status is a single line with no warning.
    EXPECT_EQ(output, std::vector<std::string>{
                          "教室 PIN：已設定，以每秒 10 億次離線猜測，試遍需約 3831 萬年"});
    console->execute("pin");
    console->execute("pin show");
    // Output holds one status line, and the bare `pin` and `pin show` each add one error line,
    // giving three.
    EXPECT_EQ(output.size(), 3u) << "one error line each";
}

TEST_F(ClassroomKeyLines, AKeyOnTheCommandLineStillWinsAndTheTeacherIsToldSo) {
    startConsole({"kalvora-teacher", "--classroom-pin", "K7QM-3XRD-9PWA-TT4E"});
    // A well-formed key given with `--classroom-pin` raises no weak-PIN warning at start.
    EXPECT_FALSE(printedStarting("⚠️ 教室 PIN 強度不足"));
    console->execute("pin generate");
    // Generating while the command-line key is in force prints the warning that the command-line
    // PIN overrides the settings.
    EXPECT_TRUE(printedStarting("⚠️ 命令列指定的教室 PIN 優先於設定"));
    output.clear();
    // With the arguments cleared, status still reports a PIN set, now taken from settings.
    runtime::setProcessArguments({"kalvora-teacher"});
    console->execute("pin status");
    EXPECT_TRUE(printedStarting("教室 PIN：已設定"));
}
