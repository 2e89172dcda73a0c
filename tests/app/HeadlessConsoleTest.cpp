/*
 * Drives a HeadlessConsole by feeding it text lines and checks that each line reaches the matching
 * controller operation. Every line the console prints is collected through the output callback,
 * and the quit callback only sets a flag. The tests cover selecting machines by name, commands
 * sent to the selected links, malformed lines, and the broadcast, quality, transport, parity and
 * stress settings. They also cover stress report export and the admin password being stored and
 * pushed.
 */
#include "ControllerFixture.hpp"
#include "app/HeadlessConsole.hpp"
#include "ops/StressTestManager.hpp"
#include "admin/QuitGuard.hpp"

#include <filesystem>

using namespace kalvora;
using kalvora::testing::ControllerTest;
using protocol::CommandType;

// The console is declared after the vector and flag its callbacks write to, so it is destroyed
// first and its callbacks never run against destroyed members.
class HeadlessConsoleTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // Built only after the base SetUp, because the console takes the controller and settings
        // that the base creates.
        console = std::make_unique<app::HeadlessConsole>(
            controller, settings, [this](const std::string& line) { output.push_back(line); }, [this] { quitRequested = true; });
    }
    // Looks through every captured line, not just the last, because one command can print several
    // lines, such as its own reply and activity-log entries.
    bool printed(const std::string& line) const { return std::find(output.begin(), output.end(), line) != output.end(); }

    std::vector<std::string> output;
    bool quitRequested = false;
    std::unique_ptr<app::HeadlessConsole> console;
};

TEST_F(HeadlessConsoleTest, LinesCallTheControllerOperations) {
    auto a = online("PC-A");
    // The fixture's online() returns the fake link; the tests below read what the controller sent
    // through it.
    auto b = online("PC B");  // names may hold blanks
    // Everything after the keyword is taken as the name, so the blank inside "PC B" is kept.
    console->execute("select PC B");
    EXPECT_TRUE(controller->peerNamed("PC B")->isSelected);
    EXPECT_FALSE(controller->peerNamed("PC-A")->isSelected);
    console->execute("select all");
    // After "select all", deselecting PC-A leaves only PC B selected, which the status line below
    // reports as selected=1.
    console->execute("deselect PC-A");
    EXPECT_FALSE(controller->peerNamed("PC-A")->isSelected);
    console->execute("lock");
    console->execute("brightness 0.75");
    console->execute("launch org.example.editor");
    // Surrounding blanks are trimmed before the keyword is matched; "wipe" ends up as a
    // deleteAllFiles command.
    console->execute("  wipe  ");
    EXPECT_EQ(b->count(CommandType::lock), 1U);
    // The brightness payload is the text as typed, while the log line below shows it as a
    // percentage: 0.75 × 100 = 75%.
    EXPECT_EQ(b->last(CommandType::setBrightness)->payload, "0.75");
    EXPECT_EQ(b->last(CommandType::launchApp)->payload, "org.example.editor");
    EXPECT_EQ(b->count(CommandType::deleteAllFiles), 1U);
    // Only selected machines receive commands, so PC-A got no lock.
    EXPECT_EQ(a->count(CommandType::lock), 0U);
    EXPECT_TRUE(printed("已下發亮度指令：75%"));  // the activity log reaches the output
    console->execute("status");
    // rfind(prefix, 0) == 0 is a prefix test. Both machines are online, one is selected, and no
    // relays are elected.
    EXPECT_EQ(output.back().rfind("status online=2 peers=2 selected=1 broadcast=off relays=0", 0), 0U) << output.back();
    console->execute("quit");
    EXPECT_TRUE(quitRequested);
}

// Each rejected line must print exactly one line, made of the fixed prefix and the raw input.
// Nothing may be sent and the controller must stay unlocked.
TEST_F(HeadlessConsoleTest, MalformedLinesPrintOneErrorAndChangeNothing) {
    auto a = online("PC-A");
    const auto sentBefore = a->sent.size();
    // Extra words, missing or non-numeric arguments, an out-of-range brightness (1.5), unknown
    // names, unknown keywords and unknown values are all refused the same way.
    for (const char* bad : {"lock now", "brightness", "brightness 1.5", "brightness x", "select nobody", "launch a b",
                            "dance", "broadcast go", "quality ultra", "transport tcp", "display 0", "probe 2 16 2",
                            "probe a b c d", "stress 5m", "parity", "parity 16+4"}) {
        const auto before = output.size();
        console->execute(bad);
        // ASSERT stops the loop at the first line that prints zero or several lines, so the next
        // check never compares against a stale last line.
        ASSERT_EQ(output.size(), before + 1) << bad;
        EXPECT_EQ(output.back(), std::string(app::HeadlessConsole::unknownCommandPrefix) + bad);
    }
    EXPECT_EQ(a->sent.size(), sentBefore);
    EXPECT_FALSE(controller->isLocked());
}

TEST_F(HeadlessConsoleTest, BroadcastProbeAndStressLinesReachTheController) {
    auto a = online("PC-A");
    console->execute("broadcast start");
    // PC-A is online but not selected, so starting a broadcast is refused.
    EXPECT_EQ(output.back(), "⚠️ 無法開始廣播：請先勾選學生");
    console->execute("quality low");
    EXPECT_EQ(controller->broadcastQuality(), capture::BroadcastQuality::low);
    console->execute("transport udp");
    EXPECT_EQ(app::DeviceLimit::transportMode(settings), app::TransportMode::udp);
    EXPECT_EQ(output.back().rfind("傳輸方式切換為「", 0), 0U) << output.back();
    // Choosing the mode already in use says nothing.
    const auto linesBefore = output.size();
    // Setting the transport already in use prints nothing.
    console->execute("transport udp");
    EXPECT_EQ(output.size(), linesBefore);
    console->execute("parity 8+2");
    EXPECT_EQ(controller->parityChoice(), distribution::ParityChoice::runs8x2);
    // "8+2" means 8 data runs and 2 parity runs, so the overhead is 2 / 8 = 25%.
    EXPECT_EQ(output.back(), "多播 FEC 設定為「8+2（25%）」");
    console->execute("parity auto");
    EXPECT_EQ(controller->parityChoice(), distribution::ParityChoice::automatic);
    console->execute("stress 10m");
    EXPECT_EQ(controller->stressTest().target(), ops::StressTestTarget::tenMinutes);
    console->execute("stress report");
    EXPECT_NE(output.back().find("10"), std::string::npos);
    console->execute("stress stop");

    // A folder name with a blank and a non-ASCII file name check that the whole rest of the line
    // is used as the path.
    const auto report = dir.path() / "report folder" / "壓測 報告.txt";
    // The parent folders are created here because the export below only writes the file; a missing
    // folder makes it fail, as the last check shows.
    std::filesystem::create_directories(report.parent_path());
    console->execute("stress export " + report.string());
    EXPECT_EQ(output.back(), "壓測報告已匯出：" + report.string());
    const auto text = kalvora::testing::readFile(report);
    const auto expected = controller->stressTest().generateReport();
    // Only the first line and the total length are compared with the controller's own report.
    EXPECT_EQ(text.substr(0, text.find('\n')), expected.substr(0, expected.find('\n')));
    EXPECT_EQ(text.size(), expected.size());
    console->execute("stress export " + (dir.path() / "missing" / "r.txt").string());
    EXPECT_EQ(output.back().rfind("⚠️ 無法儲存壓力測試報告：", 0), 0U) << output.back();
}

TEST_F(HeadlessConsoleTest, AdminPasswordIsStoredThenPushedAndChangesNeedTheOldOne) {
    auto a = online("PC-A");
    // "short" has 5 characters, below the minimum of 8, so nothing is stored or pushed.
    console->execute("admin-password short");
    EXPECT_TRUE(printed("⚠️ 密碼至少需要 8 個字元"));
    EXPECT_EQ(a->count(CommandType::setAdminPassword), 0U);
    console->execute("admin-password first-secret");
    EXPECT_TRUE(admin::QuitGuard::verify(settings, "first-secret"));
    EXPECT_EQ(a->last(CommandType::setAdminPassword)->payload, "first-secret");
    EXPECT_TRUE(printed("已成功更新並廣播管理員密碼"));
    // When a password is already set, a change needs the old one as the second word.
    console->execute("admin-password second-secret wrong-old");
    EXPECT_TRUE(printed("⚠️ 舊密碼不正確"));
    console->execute("admin-password second-secret first-secret");
    EXPECT_TRUE(admin::QuitGuard::verify(settings, "second-secret"));

    // Stored, but no machine on an encrypted link: no claim that it was broadcast.
    a->encrypted = false;
    // The new password is still stored locally, but with no encrypted link left the reply says
    // that no student received it.
    console->execute("admin-password third-secret second-secret");
    EXPECT_TRUE(admin::QuitGuard::verify(settings, "third-secret"));
    EXPECT_EQ(output.back(), "⚠️ 已更新本機管理員密碼，但沒有學生端收到");
}
