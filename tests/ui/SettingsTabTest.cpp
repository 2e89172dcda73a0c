// The settings tab's rules on SettingsBridge and its dashboard model, in virtual time, against the
// real controller with links the test drives and a settings file of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QQuickItem>
#include <QQuickWindow>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/QuitGuard.hpp"
#include "app/ConsoleIdentity.hpp"
#include "app/ControllerFixture.hpp"
#include "app/DeviceLimit.hpp"
#include "app/SettingsKeys.hpp"
#include "distribution/BroadcastRouter.hpp"
#include "distribution/MulticastTransport.hpp"
#include "ops/StressTestManager.hpp"
#include "platform/linux/LoginStartManager.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/ClassroomKey.hpp"
#include "protocol/TeacherSignature.hpp"
#include "ui/AboutCardModel.hpp"
#include "ui/SettingsBridge.hpp"
#include "ui/StressDashboardModel.hpp"
#include "ui/UiFixture.hpp"
#include "update/ReleaseFixture.hpp"

namespace kalvora::testing {
namespace {

using protocol::CommandType;
using protocol::PeerNodeRole;
namespace auth = protocol::ClassroomAuth;

// The settings key under which the multicast group is stored; the tests write and read it
// directly.
constexpr std::string_view groupKey = distribution::MulticastTransport::groupSettingKey;

// The probe's clock and sender stay in the test: no datagram leaves the process, and sleeping
// moves the clock at once.
std::shared_ptr<app::ProbeHooks> silentProbe(std::vector<std::string>* events) {
    // Replaces the probe's clock, sleep and sender with in-process fakes.
    auto hooks = std::make_shared<app::ProbeHooks>();
    // One clock shared by now and sleep; it is atomic because the probe runs on its own thread and
    // TearDown joins it.
    auto clock = std::make_shared<std::atomic<double>>(0.0);
    hooks->now = [clock] { return clock->load(); };
    // Sleeping adds to the clock and returns at once, so a probe's stage waits take no real time.
    hooks->sleep = [clock](double seconds) { clock->store(clock->load() + seconds); };
    // Sender starts and stops are recorded in order in the caller's list; sends are dropped.
    hooks->startSender = [events](std::uint16_t) { events->push_back("start"); };
    hooks->send = [](runtime::Bytes) {};
    hooks->stopSender = [events] { events->push_back("stop"); };
    return hooks;
}

// Builds the real controller with fake links, discovery and broadcast and a virtual-time loop, and
// a SettingsBridge over it and the fixture's settings file.
class SettingsTab : public ControllerTest {
  protected:
    void SetUp() override {
        links = std::make_shared<FakeLinkFactory>();
        discovery = std::make_shared<FakeDiscovery>();
        broadcast = std::make_shared<FakeBroadcast>();
        // The wall clock is the loop's virtual time, so timed displays advance only when the test
        // moves the loop.
        controller = app::TeacherViewModel::create({.loop = loop,
                                                    .settings = settings,
                                                    .links = links,
                                                    .discovery = discovery,
                                                    .arguments = {"kalvora-teacher"},
                                                    .wallClock = [this] { return loop.now(); },
                                                    .broadcast = broadcast,
                                                    .broadcaster = nullptr,
                                                    .probe = silentProbe(&probeEvents),
                                                    .wifi = nullptr,
                                                    .keepAlive = nullptr});
        // The bridge reads its fields from the settings at construction; tests that change stored
        // values first rebuild it.
        bridge = std::make_unique<ui::SettingsBridge>(controller, settings, loop);
    }
    void TearDown() override {
        // The bridge goes first, then the probe thread is joined so no probe work still runs when
        // the test ends.
        bridge.reset();
        controller->joinProbeThread();
    }

    // Counts exact copies of a log line, so a test can tell one log entry from a repeated one.
    std::size_t logCount(const std::string& line) const {
        const auto& log = controller->log();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
    }

    std::vector<std::string> probeEvents;
    std::unique_ptr<ui::SettingsBridge> bridge;
};

TEST_F(SettingsTab, SaveConfirmsForOnePointEightSecondsAndWritesNothing) {
    // Notes whether the file existed, since saving must not change that.
    const auto before = std::filesystem::exists(settings.file());
    bridge->save();
    EXPECT_TRUE(bridge->showSaveSuccess());
    EXPECT_TRUE(logHas("設定已成功儲存"));
    // At 1.7 s the confirmation is still shown.
    loop.advance(1.7);
    EXPECT_TRUE(bridge->showSaveSuccess());
    // A second press restarts the confirmation from there.
    bridge->save();
    loop.advance(1.7);
    EXPECT_TRUE(bridge->showSaveSuccess());
    loop.advance(0.1);
    EXPECT_FALSE(bridge->showSaveSuccess());
    EXPECT_EQ(std::filesystem::exists(settings.file()), before);
}

TEST_F(SettingsTab, MulticastGroupIsCheckedTrimmedAndStored) {
    struct Case {
        const char* typed;
        const char* stored;  // nullptr: refused
    };
    const Case cases[] = {
        {" 239.1.2.3 ", "239.1.2.3"},
        {"\t224.0.0.1\n", "224.0.0.1"},
        {"239.255.255.255", "239.255.255.255"},
        // The classic short forms inet_addr reads are stored as the dotted quad the senders read.
        {"239.1", "239.0.0.1"},
        {"240.0.0.1", nullptr},
        {"192.168.1.1", nullptr},
        {"223.255.255.255", nullptr},
        {"239.1.2.256", nullptr},
        {"abc", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Resets the stored group before each case, so a refused input can be seen leaving it
        // unchanged.
        settings.setString(groupKey, "239.9.9.9");
        bridge->setMulticastGroupInput(QString::fromUtf8(c.typed));
        bridge->applyMulticastGroup();
        if (c.stored == nullptr) {
            EXPECT_EQ(bridge->multicastStatus().toStdString(),
                      "⚠️ 請輸入有效的 IPv4 組播位址（224.x.x.x – 239.x.x.x）");
            EXPECT_EQ(settings.string(groupKey), "239.9.9.9");
        } else {
            EXPECT_EQ(settings.string(groupKey), c.stored);
            EXPECT_EQ(bridge->multicastStatus().toStdString(),
                      std::string("✓ 已套用組播群組：") + c.stored + "（重啟廣播後生效）");
            EXPECT_TRUE(logHas(std::string("組播群組已更新為 ") + c.stored));
        }
    }
}

TEST_F(SettingsTab, MulticastFieldStartsWithTheGroupInUse) {
    // With nothing stored the field shows the default group 239.255.42.99.
    EXPECT_EQ(bridge->multicastGroupInput(), "239.255.42.99");
    settings.setString(groupKey, "239.1.2.3");
    // A new bridge reads the stored group at construction.
    bridge = std::make_unique<ui::SettingsBridge>(controller, settings, loop);
    EXPECT_EQ(bridge->multicastGroupInput(), "239.1.2.3");
}

TEST_F(SettingsTab, MulticastResetRemovesTheStoredGroup) {
    settings.setString(groupKey, "239.1.2.3");
    bridge->setMulticastGroupInput("239.7.7.7");
    // Reset removes the key instead of storing the default, and puts the default in the field.
    bridge->resetMulticastGroup();
    EXPECT_FALSE(settings.contains(groupKey));
    EXPECT_EQ(bridge->multicastGroupInput(), "239.255.42.99");
    EXPECT_EQ(bridge->multicastStatus().toStdString(), "✓ 已恢復預設群組 239.255.42.99");
    EXPECT_TRUE(logHas("組播群組已重設為預設值 239.255.42.99"));
}

TEST_F(SettingsTab, ApplyingABlankPinClearsThePinAndTls) {
    // Stores a PIN and turns TLS on, then rebuilds the bridge so it picks both up.
    auth::setClassroomPIN(std::string("4711"), settings);
    settings.setBool(auth::tlsSettingKey, true);
    bridge = std::make_unique<ui::SettingsBridge>(controller, settings, loop);
    EXPECT_EQ(bridge->classroomPINInput(), "4711");
    EXPECT_TRUE(bridge->tlsEnabled());

    // Whitespace only trims to empty, which counts as clearing the PIN.
    bridge->setClassroomPINInput(" \n ");
    bridge->applyPIN();
    EXPECT_FALSE(settings.contains(auth::pinSettingKey));
    // TLS is stored as false, not removed, so it stays off.
    EXPECT_EQ(settings.boolean(auth::tlsSettingKey), false);
    EXPECT_FALSE(bridge->tlsEnabled());
    EXPECT_FALSE(bridge->pinEnabled());
    EXPECT_FALSE(bridge->tlsActive());
    EXPECT_EQ(bridge->networkSecurityStatus().toStdString(), "✓ 已清除教室 PIN，切回相容模式");
    EXPECT_TRUE(logHas("✓ 已清除教室 PIN，切回相容模式"));
}

TEST_F(SettingsTab, PinIsStoredTrimmedAndTheSwitchShowsWhatConnectionsWillDo) {
    bridge->setClassroomPINInput(" 2468 ");
    bridge->applyPIN();
    // The PIN is stored trimmed of its surrounding spaces.
    EXPECT_EQ(settings.string(auth::pinSettingKey), "2468");
    EXPECT_TRUE(bridge->pinEnabled());
    // No stored choice: TLS is on with a PIN, and the switch says so.
    EXPECT_TRUE(bridge->tlsEnabled());
    EXPECT_TRUE(bridge->tlsActive());
    EXPECT_EQ(bridge->networkSecurityStatus().toStdString(),
              "✓ 已套用教室 PIN（重新連線後全面生效）");

    // Turning TLS off stores false and changes the status text.
    bridge->setTLSEnabled(false);
    EXPECT_EQ(settings.boolean(auth::tlsSettingKey), false);
    EXPECT_FALSE(bridge->tlsActive());
    EXPECT_EQ(bridge->networkSecurityStatus().toStdString(), "✓ 已關閉 TLS 傳輸加密");
    bridge->setTLSEnabled(true);
    EXPECT_TRUE(bridge->tlsActive());
    EXPECT_TRUE(logHas("✓ 已啟用 TLS-PSK 傳輸加密（新連線自動升級 wss://）"));

    // Clearing the PIN empties the field and removes the key, and TLS goes off with it.
    bridge->clearPIN();
    EXPECT_TRUE(bridge->classroomPINInput().isEmpty());
    EXPECT_FALSE(settings.contains(auth::pinSettingKey));
    EXPECT_FALSE(bridge->tlsEnabled());
    EXPECT_EQ(bridge->networkSecurityStatus().toStdString(), "✓ 已關閉教室 PIN 與 TLS 加密");
}

TEST_F(SettingsTab, TlsCannotBeTurnedOnWithoutAPin) {
    // Without a PIN, asking for TLS changes nothing: nothing stored, no status, no log line.
    const auto lines = controller->log().size();
    bridge->setTLSEnabled(true);
    EXPECT_FALSE(bridge->tlsEnabled());
    EXPECT_FALSE(settings.contains(auth::tlsSettingKey));
    EXPECT_TRUE(bridge->networkSecurityStatus().isEmpty());
    EXPECT_EQ(controller->log().size(), lines);
}

TEST_F(SettingsTab, AShortAdminPasswordEnablesTheButtonButIsRefusedWithNothingSent) {
    // One online student, so a password that passed would be sent to it.
    auto link = online("A");
    ASSERT_TRUE(admin::QuitGuard::setPassword(settings, "original-pass", std::nullopt) ==
                std::nullopt);
    // With only 2 characters the submit button stays off.
    bridge->setNewQuitPass("ab");
    EXPECT_FALSE(bridge->canSubmitAdminPassword());
    bridge->setOldQuitPass("original-pass");
    bridge->setNewQuitPass("abcd");
    // 4 characters enable the button, though the submit requires 8.
    EXPECT_TRUE(bridge->canSubmitAdminPassword());

    bridge->submitAdminPassword();
    // The length rule refuses before anything is sent, and both fields keep what was typed.
    EXPECT_EQ(bridge->quitPassError().toStdString(), "密碼至少需要 8 個字元");
    EXPECT_EQ(link->count(CommandType::setAdminPassword), 0u);
    EXPECT_EQ(bridge->newQuitPass(), "abcd");
    EXPECT_EQ(bridge->oldQuitPass(), "original-pass");
    // The stored password is unchanged.
    EXPECT_TRUE(admin::QuitGuard::verify(settings, "original-pass"));
}

TEST_F(SettingsTab, AdminPasswordChangeNeedsTheOldOneThenReachesTheStudents) {
    auto link = online("A");
    ASSERT_TRUE(admin::QuitGuard::setPassword(settings, "original-pass", std::nullopt) ==
                std::nullopt);
    // A wrong old password is refused before sending.
    bridge->setOldQuitPass("wrong-pass");
    bridge->setNewQuitPass("brand-new-pass");
    bridge->submitAdminPassword();
    EXPECT_EQ(bridge->quitPassError().toStdString(), "舊密碼不正確");
    EXPECT_EQ(link->count(CommandType::setAdminPassword), 0u);

    bridge->setOldQuitPass("original-pass");
    // With the right old password, the new one is sent once to the student, the fields empty, and
    // it is stored locally.
    bridge->submitAdminPassword();
    EXPECT_TRUE(bridge->quitPassError().isEmpty());
    ASSERT_EQ(link->count(CommandType::setAdminPassword), 1u);
    EXPECT_EQ(link->last(CommandType::setAdminPassword)->payload, "brand-new-pass");
    EXPECT_TRUE(bridge->oldQuitPass().isEmpty());
    EXPECT_TRUE(bridge->newQuitPass().isEmpty());
    EXPECT_TRUE(logHas("已成功更新並廣播管理員密碼"));
    EXPECT_TRUE(admin::QuitGuard::verify(settings, "brand-new-pass"));
}

TEST_F(SettingsTab, APasswordNobodyReceivedIsNotReportedAsBroadcast) {
    // No password stored and no student online: the local password is set, but the log line warns
    // that no student received it.
    bridge->setNewQuitPass("first-password");
    bridge->submitAdminPassword();
    EXPECT_TRUE(bridge->hasAdminPassword());
    EXPECT_FALSE(logHas("已成功更新並廣播管理員密碼"));
    EXPECT_TRUE(logHas("⚠️ 已更新本機管理員密碼，但沒有學生端收到"));
}

TEST_F(SettingsTab, ProbeFieldsFallBackToTheirDefaults) {
    // The field defaults: rate 2, maximum rate 16, stage 8.
    EXPECT_EQ(bridge->probeRateText(), "2");
    EXPECT_EQ(bridge->probeMaxRateText(), "16");
    EXPECT_EQ(bridge->probeStageText(), "8");
    // Unparsable and empty fields fall back to their defaults; 5 is taken.
    bridge->setProbeRateText("abc");
    bridge->setProbeMaxRateText("");
    bridge->setProbeStageText("5");
    auto link = online("A");
    // The probe start command goes to selected machines, so the student is selected first.
    controller->selectAll(true);
    bridge->toggleProbe();
    EXPECT_TRUE(bridge->probeRunning());
    const auto* start = link->last(CommandType::multicastProbeStart);
    ASSERT_NE(start, nullptr);
    // rate, maxRate, step, stageSeconds
    EXPECT_EQ(start->payload, "2.0,16.0,2.0,5.0");

    // A second toggle stops the probe and sends one stop command.
    bridge->toggleProbe();
    EXPECT_FALSE(bridge->probeRunning());
    EXPECT_EQ(link->count(CommandType::multicastProbeStop), 1u);
}

TEST_F(SettingsTab, ProbeResultsAreListedByName) {
    // PC-B connects and reports first, yet PC-A is listed first.
    auto b = online("PC-B");
    auto a = online("PC-A");
    bridge->toggleProbe();
    b->reply(protocol::CommandMessage(CommandType::multicastProbeReport, "", "", "9.5 Mbps"));
    a->reply(protocol::CommandMessage(CommandType::multicastProbeReport, "", "", "10 Mbps"));
    // Runs the pending loop work so the replies reach the bridge.
    loop.runPending();
    const auto rows = bridge->probeResults();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap().value("name").toString(), "PC-A");
    EXPECT_EQ(rows[1].toMap().value("name").toString(), "PC-B");
    EXPECT_FALSE(rows[0].toMap().value("report").toString().isEmpty());
}

TEST_F(SettingsTab, LoginStartFailureIsShownAndTheSwitchFollowsTheUnitFile) {
    const auto folder = dir / "units";
    // A resolver that finds no executable makes enabling fail: the switch stays off and the error
    // names the reason.
    bridge->useLoginStartManager(platform::LoginStartManager(folder, [] { return std::nullopt; }));
    bridge->setAutoStart(true);
    EXPECT_FALSE(bridge->autoStartEnabled());
    EXPECT_EQ(bridge->autoStartError().toStdString(), "自動啟動設定失敗：無法定位 App 可執行檔");

    // With an executable found, the unit file is written in the test's folder and the switch
    // follows whether it exists.
    bridge->useLoginStartManager(platform::LoginStartManager(
        folder, [] { return std::optional<std::filesystem::path>("/usr/bin/kalvora-teacher"); }));
    bridge->setAutoStart(true);
    EXPECT_TRUE(bridge->autoStartError().isEmpty());
    EXPECT_TRUE(bridge->autoStartEnabled());
    bridge->setAutoStart(false);
    EXPECT_FALSE(bridge->autoStartEnabled());
}

TEST_F(SettingsTab, AboutCardStoresTheChannelAndShowsTheRunningVersion) {
    auto& about = bridge->aboutCard();
    // With nothing stored the channel is stable.
    EXPECT_EQ(about.updateChannel().toStdString(), "正式版 (Stable)");
    EXPECT_FALSE(about.version().isEmpty());
    // No check has run in this test: the card does not claim the version is the newest.
    EXPECT_EQ(about.statusKind(), "unchecked");
    EXPECT_EQ(about.statusText().toStdString(),
              "尚未檢查更新（目前版本 " + about.version().toStdString() + "）");
    EXPECT_EQ(about.repositoryURL(), "https://github.com/kalvora/kalvora");

    // Choosing beta stores "preview"; a new bridge shows it as the beta label, and choosing stable
    // stores "stable".
    about.chooseChannel(QString::fromUtf8("預覽版 (Beta)"));
    EXPECT_EQ(settings.string("kalvora.updateChannel"), "preview");
    bridge = std::make_unique<ui::SettingsBridge>(controller, settings, loop);
    EXPECT_EQ(bridge->aboutCard().updateChannel().toStdString(), "預覽版 (Beta)");
    bridge->aboutCard().chooseChannel(QString::fromUtf8("正式版 (Stable)"));
    EXPECT_EQ(settings.string("kalvora.updateChannel"), "stable");
}

// The about card names the session the console runs in, not always X11.
TEST(AboutCardText, ThePlatformLineFollowsTheSessionType) {
    // Saves the variable and puts it back afterwards so later tests see the session type they
    // started with.
    const QByteArray before = qgetenv("XDG_SESSION_TYPE");
    for (const auto& [session, text] : {std::pair{"wayland", "Linux（Wayland）原生"},
                                        std::pair{"x11", "Linux（X11）原生"}}) {
        qputenv("XDG_SESSION_TYPE", session);
        EXPECT_EQ(ui::AboutCardModel::platformText().toStdString(), text) << session;
    }
    qputenv("XDG_SESSION_TYPE", before);
}

TEST_F(SettingsTab, StressDashboardFollowsTheManager) {
    auto& stress = bridge->stressDashboard();
    auto& manager = controller->stressTest();
    // The default target is 24 hours; choosing target 0 makes it 10 minutes.
    EXPECT_EQ(stress.startLabel().toStdString(), "開始 24h 壓測");
    EXPECT_TRUE(stress.events().isEmpty());
    stress.chooseTarget(0);
    EXPECT_EQ(stress.startLabel().toStdString(), "開始 10m 壓測");

    stress.toggle();
    EXPECT_TRUE(stress.running());
    EXPECT_EQ(stress.state().toStdString(), "壓測運行中");
    EXPECT_EQ(stress.startLabel().toStdString(), "停止壓測");
    // Changing the target while running is ignored: it stays ten minutes.
    stress.chooseTarget(2);
    EXPECT_EQ(manager.target(), ops::StressTestTarget::tenMinutes);

    // 300 frames of 3 × 1048576 bytes in all show as 300 frames and 3.0 MB.
    manager.recordFrameBatch(300, 3 * 1048576);
    // 60 of 600 seconds: 10.0% done, 00:01:00 run and 00:09:00 left.
    loop.advance(60);
    manager.recordDisconnect("PC-1");
    EXPECT_EQ(stress.progressText().toStdString(), "進度：10.0%");
    EXPECT_EQ(stress.timeText().toStdString(), "已運行 00:01:00 / 剩餘 00:09:00");
    const auto metrics = stress.metrics();
    ASSERT_EQ(metrics.size(), 6);
    EXPECT_EQ(metrics[0].toMap().value("value").toString().toStdString(), "300 幀");
    EXPECT_EQ(metrics[0].toMap().value("sub").toString().toStdString(), "數據吞吐: 3.0 MB");
    // The fourth metric counts the one disconnect, in orange.
    EXPECT_EQ(metrics[3].toMap().value("value").toString().toStdString(), "1 次");
    EXPECT_EQ(metrics[3].toMap().value("color").toString(), "orange");
    EXPECT_EQ(metrics[3].toMap().value("sub").toString().toStdString(), "已記錄異常時間點");
    const auto events = stress.events();
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.front().toMap().value("level").toString(), "WARN");  // newest first
    EXPECT_EQ(events.front().toMap().value("color").toString(), "orange");

    // Stopping by hand sets the state to manually stopped.
    stress.toggle();
    EXPECT_EQ(stress.state().toStdString(), "手動終止");
}

TEST_F(SettingsTab, StressReportExportShowsAFailedSave) {
    auto& stress = bridge->stressDashboard();
    const auto report = dir / "Kalvora-StressTest-Report.txt";
    // Saving into an existing folder succeeds with no status.
    EXPECT_TRUE(stress.exportReport(QUrl::fromLocalFile(QString::fromStdString(report.string()))));
    EXPECT_TRUE(stress.exportStatus().isEmpty());
    EXPECT_NE(readFile(report).find("Kalvora 屏幕廣播穩定性壓力測試診斷報告"), std::string::npos);

    // A folder that does not exist makes the save fail, with the warning status.
    const auto missing = dir / "no-such-folder" / "report.txt";
    EXPECT_FALSE(
        stress.exportReport(QUrl::fromLocalFile(QString::fromStdString(missing.string()))));
    EXPECT_TRUE(stress.exportStatus().startsWith("⚠️ 無法儲存壓力測試報告："));
}

// The about card with the real self-update against the test's release service.
class AboutCardUpdates : public ReleaseFixture {
  protected:
    // Builds a signed 2.0.0 archive and serves it, its signature and a latest-release description
    // whose asset points at this server.
    void serveRelease() {
        const fs::path archive =
            makeArchive("Kalvora-Teacher-2.0.0.tar.gz", "2.0.0", releaseKey.publicKey);
        sign(archive, releaseKey.privateKey);
        const std::string asset = "/dl/Kalvora-Teacher-2.0.0.tar.gz";
        nlohmann::json routes = {
            {asset, {{"file", archive.filename()}}},
            {asset + ".sig", {{"file", archive.filename().string() + ".sig"}}},
            {"/api/repos/kalvora/kalvora/releases/latest",
             {{"json",
               {{"tag_name", "v2.0.0"},
                {"html_url", server->url("/kalvora/kalvora/releases/tag/v2.0.0")},
                {"assets",
                 nlohmann::json::array({{{"name", archive.filename().string()},
                                         {"browser_download_url", server->url(asset)}}})}}}}}};
        server->setRoutes(routes);
    }
    void createController() {
        // Created before the controller, which gets it as its updates service.
        service = std::make_shared<update::UpdateService>(serviceOptions());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        controller = app::TeacherViewModel::create({.loop = loop,
                                                    .settings = *settings,
                                                    .links = std::make_shared<FakeLinkFactory>(),
                                                    .discovery = nullptr,
                                                    .arguments = {"kalvora-teacher"},
                                                    .wallClock = [this] { return loop.now(); },
                                                    .updates = service});
#pragma GCC diagnostic pop
        bridge = std::make_unique<ui::SettingsBridge>(controller, *settings, loop);
        // Counts each updateChanged signal from the about card.
        QObject::connect(&bridge->aboutCard(), &ui::AboutCardModel::updateChanged,
                         [this] { ++updateSignals; });
    }
    void TearDown() override {
        // Torn down in reverse order of use, before the fixture's server goes.
        bridge.reset();
        controller.reset();
        service.reset();
        ReleaseFixture::TearDown();
    }

    std::shared_ptr<update::UpdateService> service;
    std::shared_ptr<app::TeacherViewModel> controller;
    std::unique_ptr<ui::SettingsBridge> bridge;
    int updateSignals = 0;
};

TEST_F(AboutCardUpdates, ANewerReleaseIsOfferedDownloadedAndThenRestartedInto) {
    serveRelease();
    createController();
    auto& about = bridge->aboutCard();
    // Waits for the update check against the test server to find the newer release.
    ASSERT_TRUE(waitUntil([&] { return about.statusKind() == "available"; }));
    EXPECT_GT(updateSignals, 0);
    EXPECT_EQ(about.statusText().toStdString(), "發現新版本（v2.0.0）");
    EXPECT_EQ(about.action(), "install");
    EXPECT_EQ(about.repositoryURL().toStdString(), server->url("/kalvora/kalvora"));

    // Starting the update shows downloading, then restart once the archive is downloaded.
    about.startUpdate();
    EXPECT_EQ(about.action(), "downloading");
    EXPECT_FALSE(about.downloadText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return about.action() == "restart"; }));
    EXPECT_EQ(about.statusText().toStdString(), "發現新版本（v2.0.0）");
}

TEST_F(AboutCardUpdates, AFailedManualCheckShowsItsStatusText) {
    // The release endpoint answers 500.
    server->setRoutes({{"/api/repos/kalvora/kalvora/releases/latest", {{"status", 500}}}});
    createController();
    auto& about = bridge->aboutCard();
    // Waits for any check already running to end, so the manual check's own checking flag can be
    // seen.
    ASSERT_TRUE(waitUntil([&] { return !about.checking(); }));
    about.checkForUpdates();
    EXPECT_TRUE(about.checking());
    ASSERT_TRUE(waitUntil([&] { return !about.checking(); }));
    // The failure status is shown as text.
    EXPECT_EQ(about.statusKind(), "text");
    EXPECT_EQ(about.statusText().toStdString(), "檢查失敗（無法連線 GitHub）");
}

// --- the real window
// ------------------------------------------------------------------------------

class SettingsWindow : public UiTest {
  protected:
    void SetUp() override {
        // Returns early if the base fixture skipped, for example with no display.
        UiTest::SetUp();
        // No window exists when skipped, so nothing below may touch root.
        if (IsSkipped())
            return;
        root()->setProperty("selectedTab", QStringLiteral("settings"));
        settle();
    }
    void showSubTab(const char* key) {
        // Presses the sub-tab button and checks the root switched to it.
        press(("subTab_" + std::string(key)).c_str());
        EXPECT_EQ(root()->property("settingsSubTab").toString(), QString::fromLatin1(key));
    }
    bool enabled(const QString& objectName) const {
        auto* item = findItem(objectName);
        // Counts a control as usable only when it is both enabled and visible.
        return item != nullptr && item->isEnabled() && item->isVisible();
    }
    // Scrolls the control into view first, as a teacher would.
    void press(const char* objectName) {
        // Fails the test if the named item is missing.
        auto* item = findItem(QString::fromLatin1(objectName));
        ASSERT_NE(item, nullptr) << objectName;
        scrollIntoView(item);
        click(item);
    }
    std::size_t logCount(const std::string& line) const {
        const auto& log = controller->log();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
    }
};

TEST_F(SettingsWindow, OpensOnAboutAndEverySubTabLoadsCleanly) {
    EXPECT_TRUE(showsText(QStringLiteral("Kalvora · Native Linux Classroom System")));
    EXPECT_TRUE(showsText(QStringLiteral("Linux（X11）原生")));
    grab("settings-about");
    // Each sub-tab is opened and captured in turn; QML messages from all of them are checked once
    // at the end.
    for (const char* key : {"general", "transport", "security", "probe"}) {
        showSubTab(key);
        grab(std::string("settings-") + key);
    }
    const auto messages = qmlMessages();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

TEST_F(SettingsWindow, ProbeReportsAreListedByStudentName) {
    // Reports as the students send them; the probe itself is not started (it would send).
    auto b = online("PC-B");
    auto a = online("PC-A");
    b->reply(protocol::CommandMessage(CommandType::multicastProbeReport, "", "", "接收率 97.5%"));
    a->reply(protocol::CommandMessage(CommandType::multicastProbeReport, "", "", "接收率 99.8%"));
    loop.runPending();
    showSubTab("probe");
    grab("settings-probe-results");
    const auto first = findTexts(QStringLiteral("PC-A"));
    const auto second = findTexts(QStringLiteral("接收率 97.5%"));
    // Takes the first match right of x = 260, the sidebar's width, since names also appear in the
    // sidebar.
    auto inTab = [](const std::vector<QQuickItem*>& items) {
        for (auto* item : items) {
            if (item->mapToScene(QPointF(0, 0)).x() > 260)
                return item;  // right of the sidebar
        }
        return static_cast<QQuickItem*>(nullptr);
    };
    ASSERT_NE(inTab(first), nullptr);
    ASSERT_NE(inTab(second), nullptr);
    // PC-A's row sits above PC-B's report, so rows are ordered by name.
    EXPECT_LT(inTab(first)->mapToScene(QPointF(0, 0)).y(),
              inTab(second)->mapToScene(QPointF(0, 0)).y());
}

TEST_F(SettingsWindow, SaveShowsSavedForOnePointEightSeconds) {
    // The saved text shows until 1.7 s and is gone at 1.8 s, when the button's label returns.
    press("saveButton");
    EXPECT_TRUE(showsText(QStringLiteral("已儲存")));
    EXPECT_TRUE(controller->log().back() == "設定已成功儲存");
    advance(1.7);
    EXPECT_TRUE(showsText(QStringLiteral("已儲存")));
    advance(0.1);
    EXPECT_FALSE(showsText(QStringLiteral("已儲存")));
    EXPECT_TRUE(showsText(QStringLiteral("儲存設定")));
}

TEST_F(SettingsWindow, TransportReChoiceDoesNothingAndAChangeRestartsTheBroadcastOnce) {
    // Two relays make the UDP broadcast a relay tree: no datagram leaves the test.
    addClass(3, 2);
    startBroadcast();
    ASSERT_TRUE(controller->broadcastActive());
    // Counts the primary's starts, so a restart can be seen as one more.
    const auto starts = primary->startList().size();
    showSubTab("transport");

    // Pressing the mode already in use changes nothing: no restart, no log.
    press("transport_0");
    advance();
    EXPECT_EQ(primary->startList().size(), starts);
    EXPECT_EQ(logCount("傳輸方式切換為「WebSocket 單播」"), 0u);

    // Choosing UDP stores it, logs it once and restarts the broadcast once, which stays active.
    press("transport_1");
    advance();
    EXPECT_EQ(app::DeviceLimit::transportMode(settings), app::TransportMode::udp);
    EXPECT_EQ(logCount("傳輸方式切換為「UDP 組播」"), 1u);
    EXPECT_EQ(primary->startList().size(), starts + 1);
    EXPECT_TRUE(controller->broadcastActive());
    // With the relay tree the multicast video sender does not send.
    EXPECT_FALSE(controller->router().multicastVideo().isSending());

    // Pressing UDP again leaves the log and the start count unchanged.
    press("transport_1");
    advance();
    EXPECT_EQ(logCount("傳輸方式切換為「UDP 組播」"), 1u);
    EXPECT_EQ(primary->startList().size(), starts + 1);
    // Stops the broadcast so it does not run on past the test.
    controller->stopBroadcast();
    advance();
}

TEST_F(SettingsWindow, ParityPickerStoresTheChoiceAndShowsWhatIsSent) {
    showSubTab("transport");
    // Automatic parity sends 8+1 while the estimated loss is 0.0%.
    EXPECT_TRUE(showsText(QStringLiteral("自動（依學生回報）")));
    EXPECT_TRUE(showsText(QStringLiteral("目前送出 8+1（估計遺失率 0.0%）")));
    // A fixed choice of 4+1 is stored and logged once; choosing it again logs nothing.
    press("parity_2");
    advance();
    EXPECT_EQ(settings.string(distribution::ParitySetting::settingKey), "4+1");
    EXPECT_EQ(logCount("多播 FEC 設定為「4+1（25%）」"), 1u);
    EXPECT_TRUE(showsText(QStringLiteral("目前送出 4+1（固定）")));
    press("parity_2");
    advance();
    EXPECT_EQ(logCount("多播 FEC 設定為「4+1（25%）」"), 1u) << "the choice in use, chosen again";

    // Back to automatic, and a student's probe report of loss at the stream's rate.
    press("parity_0");
    auto a = online("PC-A");
    a->reply(protocol::CommandMessage(CommandType::multicastProbeReport, "", "",
                                      "階段 4 Mbps：收到 3.80 Mbps，遺失 3.1%（320 包）"));
    advance();
    EXPECT_TRUE(showsText(QStringLiteral("目前送出 2+2（估計遺失率 3.1%）")));
    EXPECT_EQ(logCount("多播 FEC 已調整為 2+2（估計遺失率 3.1%）"), 1u);
    grab("settings-transport-parity");
}

// A machine that announces the relay role relays only once the teacher names it here.
TEST_F(SettingsWindow, RelayMachinesAreNamedByTheTeacher) {
    // A student-role machine named like a relay, which relays only if named.
    online("lab-relay", protocol::PeerNodeRole::student);
    // A relay-announcing machine the teacher never names.
    auto rogue = discover("mallory", protocol::PeerNodeRole::relay);
    rogue->reply(
        protocol::CommandMessage::helloAck(protocol::PeerNodeRole::relay, "node-m", "mallory"));
    auto relay = discover("lab-relay-2", protocol::PeerNodeRole::relay);
    relay->reply(
        protocol::CommandMessage::helloAck(protocol::PeerNodeRole::relay, "node-r", "lab-relay-2"));
    controller->selectAll(true);
    advance();
    // Announcing the relay role alone makes no machine a relay.
    EXPECT_TRUE(controller->activeRelayIDs().empty());
    showSubTab("transport");
    auto* field = findItem(QStringLiteral("relayMachinesField"));
    ASSERT_TRUE(field);
    scrollIntoView(field);
    press("relayMachinesField");
    // Leading and trailing spaces and a machine that is not present.
    typeText(QStringLiteral(" lab-relay-2 , lab-relay-9"));
    press("relayMachinesApply");
    advance();
    // The field is stored as typed, spaces included.
    EXPECT_EQ(settings.string(app::SettingsKeys::relayMachines), " lab-relay-2 , lab-relay-9");
    // Of the two names, only lab-relay-2 is online and announces the relay role, so one relay is
    // active.
    EXPECT_EQ(controller->activeRelayIDs().size(), 1u);
    EXPECT_EQ(controller->peer(controller->activeRelayIDs().front())->name, "lab-relay-2");
    // The status counts both names; the log lists them trimmed.
    EXPECT_TRUE(showsText(QStringLiteral("✓ 已套用：2 台電腦可擔任中繼")));
    EXPECT_EQ(logCount("可擔任中繼的電腦：lab-relay-2、lab-relay-9"), 1u);
    grab("settings-transport-relays");
}

TEST_F(SettingsWindow, TlsSwitchIsInertWithoutAPin) {
    showSubTab("security");
    // No PIN: the switch is disabled, and pressing it stores nothing and leaves it off.
    EXPECT_TRUE(showsText(QStringLiteral("未設定教室 PIN（危險指令已停用）")));
    EXPECT_FALSE(enabled(QStringLiteral("tlsSwitch")));
    press("tlsSwitch");
    EXPECT_FALSE(settings.contains(protocol::ClassroomAuth::tlsSettingKey));
    EXPECT_FALSE(findItem(QStringLiteral("tlsSwitch"))->property("on").toBool());
}

TEST_F(SettingsWindow, SecurityShowsKeyStrengthTheGeneratedKeyAndTheTeacherFingerprint) {
    TempDir identityDir;
    // Creates a console identity in a temporary folder, so the fingerprint and public key can be
    // shown.
    const auto identity = app::ConsoleIdentity::start(identityDir / "teacher-identity.pem");
    ASSERT_TRUE(identity.available) << identity.problem;
    showSubTab("security");
    press("pinField");
    // A 6-digit PIN at 10^9 guesses a second is 10^6 / 10^9 s = 1.0 ms.
    typeText(QStringLiteral("123456"));
    settle();
    EXPECT_TRUE(showsText(QStringLiteral("以每秒 10 億次離線猜測，試遍需約 1.0 毫秒")));
    EXPECT_TRUE(
        showsText(QString::fromStdString(*protocol::ClassroomKey::weakPinWarning("123456"))));
    grab("settings-security-weak-pin");

    // Generates a key into the field; it is only filled in, not stored.
    press("pinGenerate");
    settle();
    const QString key = findItem(QStringLiteral("pinField"))->property("text").toString();
    ASSERT_TRUE(protocol::ClassroomKey::isGeneratedForm(key.toStdString())) << key.toStdString();
    EXPECT_TRUE(
        showsText(QStringLiteral("新教室金鑰：") + key +
                  QStringLiteral("（按「套用 PIN」後生效，請在每台學生電腦設定相同的金鑰）")));
    EXPECT_TRUE(showsText(QStringLiteral("以每秒 10 億次離線猜測，試遍需約 3831 萬年")));
    // A generated key hides the weak-PIN warning.
    EXPECT_FALSE(findItem(QStringLiteral("pinWeakWarning"))->isVisible());
    EXPECT_FALSE(settings.contains(auth::pinSettingKey)) << "filled in, not applied";
    EXPECT_TRUE(showsText(QStringLiteral("指紋：") + QString::fromStdString(identity.fingerprint)));
    EXPECT_TRUE(
        showsText(QStringLiteral("公鑰：") + QString::fromStdString(identity.publicKeyText)));
    grab("settings-security-identity");

    // Applying stores the generated key.
    press("pinApply");
    EXPECT_EQ(settings.string(auth::pinSettingKey), key.toStdString());
    // Resets the process-wide signer to none so it does not carry into later tests.
    protocol::TeacherSignature::installProcessSigner(nullptr);
}

TEST_F(SettingsWindow, AFourCharacterAdminPasswordIsRefusedWithNothingSent) {
    auto link = online("PC-01");
    showSubTab("security");
    // The submit button is off until a new password is typed.
    EXPECT_FALSE(enabled(QStringLiteral("adminPasswordSubmit")));
    press("newQuitPassField");
    typeText(QStringLiteral("abcd"));
    ASSERT_TRUE(enabled(QStringLiteral("adminPasswordSubmit")));
    // Pressed with 4 characters: refused with the 8-character message, nothing sent, the field
    // kept.
    press("adminPasswordSubmit");
    EXPECT_TRUE(showsText(QStringLiteral("密碼至少需要 8 個字元")));
    EXPECT_EQ(link->count(protocol::CommandType::setAdminPassword), 0u);
    EXPECT_EQ(findItem(QStringLiteral("newQuitPassField"))->property("text").toString(),
              QStringLiteral("abcd"));
    grab("settings-security-error");
}

TEST_F(SettingsWindow, StressDashboardWhileATestRuns) {
    addClass(3);
    // The empty dashboard invites a first run.
    showSubTab("stressTest");
    EXPECT_TRUE(showsText(QStringLiteral("尚無事件記錄。請點選「開始壓測」進行測試。")));
    press("stressStartStop");
    ASSERT_EQ(controller->stressTest().state(), ops::StressTestState::running);
    // Five frames, one virtual second apart.
    for (int i = 0; i < 5; ++i) {
        capture->deliver(static_cast<std::uint8_t>(60 + 30 * i), loop.now());
        loop.advance(1.0);
    }
    // One disconnect, then a second so the view updates.
    controller->stressTest().recordDisconnect("PC-02");
    advance(1.0);
    EXPECT_TRUE(showsText(QStringLiteral("停止壓測")));
    EXPECT_TRUE(showsText(QStringLiteral("壓測運行中")));
    // The target buttons are disabled while it runs.
    EXPECT_FALSE(enabled(QStringLiteral("stressTarget_0")));
    grab("settings-stress-running");
    // Captures the dashboard at the minimum window size, then restores the size.
    window()->resize(960, 620);
    grab("settings-stress-minimum-window");
    window()->resize(1280, 820);
    settle();

    // The target buttons are inert while it runs.
    press("stressTarget_0");
    // A press while running leaves the 24-hour default target.
    EXPECT_EQ(controller->stressTest().target(), ops::StressTestTarget::twentyFourHours);
    press("stressStartStop");
    EXPECT_EQ(controller->stressTest().state(), ops::StressTestState::stopped);
    controller->stopBroadcast();
    advance();

    // The export button asks where to save, with the suggested name, and saves there.
    press("stressExport");
    QFileDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible())
            dialog = d;
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    ASSERT_FALSE(dialog->selectedFiles().isEmpty());
    EXPECT_TRUE(dialog->selectedFiles().front().endsWith("Kalvora-StressTest-Report.txt"));
    // Points the dialog at the test's folder, then accepts it to save there.
    dialog->setDirectory(QString::fromStdString(dir.path().string()));
    QMetaObject::invokeMethod(dialog, "accept");
    const auto report = dir / "Kalvora-StressTest-Report.txt";
    settle();
    // The report records the manual stop.
    EXPECT_NE(readFile(report).find("測試狀態：手動終止"), std::string::npos);
}

}  // namespace
}  // namespace kalvora::testing
