/*
 * Checks the console's update-channel and update lines against the controller fixture, which has
 * no update service. run() returns only the lines printed during one command, after draining the
 * loop so that replies posted to it are included. The channel tests check the stored setting, and
 * the update tests check the status line and the refusals given when no version was found or
 * staged.
 */
#include <gtest/gtest.h>

#include "app/ControllerFixture.hpp"
#include "app/HeadlessConsole.hpp"

namespace kalvora::testing {
namespace {

// Without an update service (as in every controller test) nothing reaches the network: the
// lines still answer the way the about card would.
class HeadlessUpdate : public ControllerTest {
  protected:
    // The output size is read before the command so that only the new lines are returned.
    std::vector<std::string> run(const std::string& line) {
        const std::size_t before = output.size();
        console->execute(line);
        // Drains the event loop so replies the console posts there are printed before the slice is
        // taken.
        loop.runPending();
        return {output.begin() + static_cast<std::ptrdiff_t>(before), output.end()};
    }
    void SetUp() override {
        ControllerTest::SetUp();
        console = std::make_unique<app::HeadlessConsole>(
            controller, settings, [this](const std::string& line) { output.push_back(line); },
            [] {});
    }
    std::vector<std::string> output;
    std::unique_ptr<app::HeadlessConsole> console;
};

TEST_F(HeadlessUpdate, ChannelLinesStoreThePreference) {
    // "beta" is shown and stored as "preview".
    EXPECT_EQ(run("channel beta"), std::vector<std::string>{"更新頻道：preview"});
    EXPECT_EQ(settings.string("kalvora.updateChannel"), "preview");
    EXPECT_EQ(run("channel stable"), std::vector<std::string>{"更新頻道：stable"});
    EXPECT_EQ(settings.string("kalvora.updateChannel"), "stable");
    // An unknown channel is refused and the stored value stays "stable".
    EXPECT_EQ(run("channel nightly"),
              std::vector<std::string>{"⚠️ 無法理解的指令：channel nightly"});
    EXPECT_EQ(settings.string("kalvora.updateChannel"), "stable");
}

TEST_F(HeadlessUpdate, UpdateLinesReportTheState) {
    // The initial state: nothing found, 0%, not checking, not downloading, nothing staged, and an
    // empty status.
    EXPECT_EQ(run("update status"),
              std::vector<std::string>{
                  "update available=- progress=0% checking=no downloading=no staged=- status="});
    const auto checked = run("update check");
    // A check prints a start line and then a failure line, and the failure text becomes the status
    // shown below.
    EXPECT_EQ(checked, (std::vector<std::string>{"正在檢查更新…", "檢查失敗（無法連線 GitHub）"}));
    EXPECT_EQ(
        run("update status"),
        std::vector<std::string>{"update available=- progress=0% checking=no "
                                 "downloading=no staged=- status=檢查失敗（無法連線 GitHub）"});
    // With no newer version found, download is refused; with nothing staged, install is refused.
    EXPECT_EQ(run("update download"),
              std::vector<std::string>{"⚠️ 尚未發現新版本，請先執行 update check"});
    EXPECT_EQ(
        run("update install"),
        std::vector<std::string>{"⚠️ 尚無已就緒的更新，請先執行 update download"});
    // Cancelling when nothing is running prints nothing at all.
    EXPECT_EQ(run("update cancel"), std::vector<std::string>{});
    EXPECT_EQ(run("update now"),
              std::vector<std::string>{"⚠️ 無法理解的指令：update now"});
    // A bare "update" and an unknown subcommand both get the unknown-command reply.
    EXPECT_EQ(run("update"), std::vector<std::string>{"⚠️ 無法理解的指令：update"});
}

}  // namespace
}  // namespace kalvora::testing
