/*
 * Drives TeacherViewModel's update features end to end. A real UpdateService talks to the
 * fixture's HTTPS release server, and the tests check the view model's status text, log lines,
 * progress and quit requests through check, download, cancel, restart and package-managed cases.
 * Tests call createController only after serving the routes they need, because creating it starts
 * the check at start-up. The connected updateChanged handler records each status text and progress
 * pair in seen, so the download's progress can be checked afterwards. Work runs off the loop, so
 * each step waits with waitUntil, which also runs the loop's pending tasks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ReleaseFixture.hpp"
#include "admin/QuitGuard.hpp"
#include "app/ControllerFixture.hpp"
#include "app/HeadlessConsole.hpp"
#include "app/TeacherViewModel.hpp"
#include "update/InstalledBundle.hpp"

namespace kalvora::update {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The controller with the real update service against the test's release service.
class ControllerUpdate : public testing::ReleaseFixture {
  protected:
    void createController() {
        // The service is shared between the fixture, which keeps it, and the view model; TearDown
        // drops the view model first.
        service = std::make_shared<UpdateService>(serviceOptions());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        app::TeacherViewModel::Dependencies dependencies{
            .loop = loop,
            .settings = *settings,
            .links = std::make_shared<testing::FakeLinkFactory>(),
            .discovery = nullptr,
            .arguments = {"kalvora-teacher"},
            .wallClock = [this] { return loop.now(); },
            .updates = service,
            .requestQuit = [this] { ++quitRequests; }};
#pragma GCC diagnostic pop
        controller = app::TeacherViewModel::create(std::move(dependencies));
        controller->updateChanged.connect([this] {
            seen.emplace_back(controller->updateCheckStatusText(),
                              controller->updateDownloadProgress());
        });
    }
    // Resources go in order: view model, then service, then server, each while what it uses still
    // exists.
    void TearDown() override {
        controller.reset();
        service.reset();
        ReleaseFixture::TearDown();
    }
    void serveLatest(const std::string& tag, const std::string& assetPath) {
        // routes keeps every entry, so replacing the latest release leaves the download routes
        // served before; setRoutes then writes the whole map.
        routes["/api/repos/kalvora/kalvora/releases/latest"] = {
            {"json",
             {{"tag_name", tag},
              {"html_url", server->url("/kalvora/kalvora/releases/tag/" + tag)},
              {"assets", json::array({{{"name", fs::path(assetPath).filename().string()},
                                       {"browser_download_url", server->url(assetPath)}}})}}}};
        server->setRoutes(routes);
    }
    // The release of that version, signed by the release key, as the latest release.
    void serveSignedRelease(const std::string& version) {
        const std::string name = "Kalvora-Teacher-" + version + ".tar.gz";
        // The archive trusts the release public key, and its .sig, made with the matching private
        // key, is served next to it.
        const fs::path archive = makeArchive(name, version, releaseKey.publicKey);
        sign(archive, releaseKey.privateKey);
        routes["/dl/" + name] = {{"file", archive.filename()}};
        routes["/dl/" + name + ".sig"] = {{"file", archive.filename().string() + ".sig"}};
        serveLatest("v" + version, "/dl/" + name);
    }
    bool logHas(const std::string& line) const {
        const auto& log = controller->log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    json routes = json::object();
    std::shared_ptr<UpdateService> service;
    std::shared_ptr<app::TeacherViewModel> controller;
    std::vector<std::pair<std::string, double>> seen;
    int quitRequests = 0;
};

TEST_F(ControllerUpdate, StartCheckAnnouncesANewerReleaseAndManualChecksReportEachOutcome) {
    serveLatest("v2.0.0", "/dl/Kalvora-Teacher-2.0.0.tar.gz");
    createController();
    ASSERT_TRUE(waitUntil([&] { return controller->updateAvailable().has_value(); }));
    EXPECT_EQ(controller->updateAvailable()->version, "v2.0.0");
    EXPECT_TRUE(logHas("發現新版本（v2.0.0），可前往 GitHub 下載"));
    // An automatic check only announces and logs; the status text stays empty until a manual
    // check.
    EXPECT_EQ(controller->updateCheckStatusText(), "");

    // v1.0 equals the build's 1.0.0 once shown with three parts, so the manual check reports it as
    // already current and shows 1.0.0.
    serveLatest("v1.0", "/dl/Kalvora-Teacher-1.0.tar.gz");
    controller->checkForUpdatesManually();
    // Checking is set and the status written within the call, before any answer has arrived.
    EXPECT_TRUE(controller->isCheckingUpdate());
    EXPECT_EQ(controller->updateCheckStatusText(), "正在檢查更新…");
    EXPECT_TRUE(logHas("正在檢查更新…"));
    ASSERT_TRUE(waitUntil([&] { return !controller->isCheckingUpdate(); }));
    EXPECT_EQ(controller->updateCheckStatusText(), "目前已是最新版本（1.0.0）");
    EXPECT_TRUE(logHas("已是最新版本（1.0.0）"));

    server->setRoutes({{"/api/repos/kalvora/kalvora/releases/latest", {{"status", 500}}}});
    controller->checkForUpdatesManually();
    ASSERT_TRUE(waitUntil([&] { return !controller->isCheckingUpdate(); }));
    EXPECT_EQ(controller->updateCheckStatusText(), "檢查失敗（無法連線 GitHub）");
    EXPECT_TRUE(logHas("檢查失敗（無法連線 GitHub）"));
}

TEST_F(ControllerUpdate, DownloadStagesTheReleaseAndRestartHandsOverAndQuits) {
    serveSignedRelease("2.0.0");
    createController();
    ASSERT_TRUE(waitUntil([&] { return controller->updateAvailable().has_value(); }));

    controller->startInPlaceUpdate();
    // Downloading is set within the call; the second press below comes while it is still true.
    EXPECT_TRUE(controller->isDownloadingUpdate());
    EXPECT_TRUE(logHas("開始下載更新套件（v2.0.0）..."));
    controller->startInPlaceUpdate();  // a second press while it runs changes nothing
    ASSERT_TRUE(waitUntil([&] { return !controller->isDownloadingUpdate(); }));
    ASSERT_TRUE(controller->stagedUpdateAppURL());
    EXPECT_EQ(*controller->stagedUpdateAppURL(), (staging / "kalvora-teacher").string());
    EXPECT_EQ(controller->updateCheckStatusText(), "更新已就緒，點擊「立即重啟」即可完成更新");
    EXPECT_EQ(controller->updateDownloadProgress(), 1.0);
    EXPECT_TRUE(logHas("更新已解壓就緒：" + (staging / "kalvora-teacher").string()));
    // Exactly one start line proves the second press started no second download.
    EXPECT_EQ(std::count_if(controller->log().begin(), controller->log().end(),
                            [](const std::string& l) { return l.starts_with("開始下載更新套件"); }),
              1);
    // Nothing above 85 % is shown while the download runs.
    for (const auto& [text, fraction] : seen) {
        if (text.starts_with("正在下載更新")) {
            EXPECT_LE(fraction, 0.85) << text;
        }
    }

    // Restarting starts the apply script and authorises quitting at once, but the quit itself is
    // only posted to the loop.
    controller->restartAndApplyUpdate();
    EXPECT_TRUE(logHas("正在啟動就地更新腳本並重啟..."));
    EXPECT_TRUE(admin::QuitGuard::isAuthorizedToQuit());
    EXPECT_EQ(quitRequests, 0);  // asked on the main loop, after this call
    loop.runPending();
    EXPECT_EQ(quitRequests, 1);
    // The script now waits for this process to end before it touches the installation.
    const auto scripts = std::count_if(
        fs::directory_iterator(temp), fs::directory_iterator(),
        [](const auto& e) { return e.path().filename().string().starts_with("kalvora_apply_"); });
    // Exactly one apply script was written to the service's temporary folder, and the installation
    // is untouched so far.
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(testing::readFile(installed / "VERSION"), "1.0.0\n");
}

TEST_F(ControllerUpdate, FailedAndCancelledPreparationsAreShownAndStageNothing) {
    // The asset URL has no route, so the server answers 404 and the preparation fails with that
    // code in the text.
    serveLatest("v2.0.0", "/dl/Kalvora-Teacher-missing.tar.gz");
    createController();
    ASSERT_TRUE(waitUntil([&] { return controller->updateAvailable().has_value(); }));
    controller->startInPlaceUpdate();
    ASSERT_TRUE(waitUntil([&] { return !controller->isDownloadingUpdate(); }));
    EXPECT_EQ(controller->updateCheckStatusText(), "更新準備失敗：下載更新檔失敗（HTTP 404）");
    EXPECT_TRUE(logHas("更新準備失敗：下載更新檔失敗（HTTP 404）"));
    EXPECT_FALSE(controller->stagedUpdateAppURL());

    // 6 << 20 is 6 × 1,048,576 = 6,291,456 bytes, served slowly, so the download is still running
    // when it is cancelled.
    testing::writeFile(serverRoot / "big.tar.gz", std::string(6 << 20, 'x'));
    routes["/dl/Kalvora-Teacher-big.tar.gz"] = {{"file", "big.tar.gz"}, {"slow", true}};
    serveLatest("v2.0.1", "/dl/Kalvora-Teacher-big.tar.gz");
    // A manual check is needed first so the view model knows v2.0.1 before downloading it.
    controller->checkForUpdatesManually();
    ASSERT_TRUE(waitUntil([&] { return !controller->isCheckingUpdate(); }));
    controller->startInPlaceUpdate();
    // Waiting for some progress makes the cancel land in the middle of the download.
    ASSERT_TRUE(waitUntil([&] { return controller->updateDownloadProgress() > 0; }));
    EXPECT_TRUE(controller->updateCheckStatusText().starts_with("正在下載更新 ("));
    controller->cancelUpdateDownload();
    // The wait is ten seconds instead of the default thirty, since a cancel must end the download
    // promptly.
    ASSERT_TRUE(waitUntil([&] { return !controller->isDownloadingUpdate(); }, 10));
    EXPECT_EQ(controller->updateCheckStatusText(), "已取消下載更新");
    EXPECT_FALSE(controller->stagedUpdateAppURL());
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

TEST_F(ControllerUpdate, RestartFromABuildTreeIsRefusedAndDoesNotQuit) {
    serveSignedRelease("2.0.0");
    createController();
    ASSERT_TRUE(waitUntil([&] { return controller->updateAvailable().has_value(); }));
    controller->startInPlaceUpdate();
    ASSERT_TRUE(waitUntil([&] { return controller->stagedUpdateAppURL().has_value(); }));
    // The installation went away (or never was one) between staging and restarting.
    fs::remove_all(installed);
    // Process-wide and one-way: another case of this run may have set it already.
    const bool authorizedBefore = admin::QuitGuard::isAuthorizedToQuit();
    controller->restartAndApplyUpdate();
    loop.runPending();
    EXPECT_TRUE(logHas("重啟更新失敗：目前執行的程式不是安裝版本，無法就地更新"));
    // The refusal leaves the quit authorisation as it was and asks for no quit, even after the
    // loop's pending tasks ran.
    EXPECT_EQ(admin::QuitGuard::isAuthorizedToQuit(), authorizedBefore);
    EXPECT_EQ(quitRequests, 0);
}

TEST_F(ControllerUpdate, APackageManagedConsoleOffersNoReleaseAndSaysAptUpdatesIt) {
    serveSignedRelease("2.0.0");
    // The marker file in the installed bundle makes it package-managed before the view model is
    // created.
    testing::writeFile(installed / InstalledBundle::packageManagedMarker, "");
    createController();
    const std::string notice = InstalledBundle::packageManagedNotice;
    EXPECT_TRUE(controller->updatesFromPackageManager());
    EXPECT_EQ(controller->updateCheckStatusText(), notice);

    std::vector<std::string> output;
    app::HeadlessConsole console(
        controller, *settings, [&](const std::string& line) { output.push_back(line); }, [] {});
    // Each update command, whether check, download or install, answers with the notice alone.
    for (const char* line : {"update check", "update download", "update install"}) {
        output.clear();
        console.execute(line);
        loop.runPending();
        EXPECT_EQ(output, std::vector<std::string>{notice}) << line;
    }
    EXPECT_TRUE(console.updateStatusLine().ends_with(" status=" + notice));

    // The about card's check button, were it pressed, asks nothing either.
    controller->checkForUpdatesManually();
    EXPECT_FALSE(controller->isCheckingUpdate());
    EXPECT_TRUE(logHas(notice));
    // Neither the check at start nor any line above found the newer release being served.
    EXPECT_FALSE(waitUntil([&] { return controller->updateAvailable().has_value(); }, 2));
    EXPECT_FALSE(logHas("正在檢查更新…"));
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
    EXPECT_EQ(testing::readFile(installed / "VERSION"), "1.0.0\n");
}

}  // namespace
}  // namespace kalvora::update
