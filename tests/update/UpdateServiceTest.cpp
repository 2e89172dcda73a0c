/*
 * Exercises the update service against the fixture's local server: checking for a newer release on
 * either channel, downloading and verifying a signed archive into staging, and handing over to a
 * restart script that swaps the installed folder. Most cases check that a refused, cancelled or
 * abandoned preparation leaves the installation tree, staging and temp folders as they were. The
 * `check` and `prepare` helpers start an asynchronous call and block on the fixture's `waitUntil`
 * until its completion callback has stored a result. Tests lean on fixture members such as
 * `prefix`, `installed`, `staging`, `temp`, `dir`, `server`, `settings`, `loop` and `opened`.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ReleaseFixture.hpp"
#include "support/DiagLogTail.hpp"
#include "update/InstalledBundle.hpp"
#include "update/RestartScript.hpp"
#include "update/UpdateChecker.hpp"

namespace kalvora::update {
namespace {

using Kind = UpdateError::Kind;
using nlohmann::json;
namespace fs = std::filesystem;

// Builds the release description a check would hand over, with `version` and `url` filled in and
// the remaining fields fixed: an empty third field, `true`, and no value in the last.
UpdateInfo announced(const std::string& url, const std::string& version = "v2.0.0") {
    return {version, url, {}, true, std::nullopt};
}

class UpdateService_ : public testing::ReleaseFixture {
  protected:
    // What one check reported; `done` turns true only once the callback has run, so a check that
    // never answers is told apart from one that answered with no release.
    struct Check {
        bool done = false;
        std::optional<UpdateInfo> info;
        bool answered = false;
    };
    // The callback's result is copied into `result` whole, so `done`, `info` and `answered` always
    // come from the same report; if the wait fails the EXPECT records it and `done` stays false.
    Check check(UpdateService& service) {
        Check result;
        service.checkForUpdate([&](std::optional<UpdateInfo> info, bool answered) {
            result = {true, std::move(info), answered};
        });
        EXPECT_TRUE(waitUntil([&] { return result.done; }));
        return result;
    }

    // Every progress report in the order it arrived, plus the single final outcome.
    struct Prepared {
        std::vector<std::pair<std::string, double>> progress;
        std::optional<Outcome<fs::path>> outcome;
    };
    // The release as the check found it: announced as `version`, its archive at `url`.
    Prepared prepare(UpdateService& service, const std::string& url,
                     const std::string& version = "v2.0.0") {
        Prepared p;
        // The start call itself must return true; a second call made while one is still running is
        // refused with false.
        EXPECT_TRUE(service.downloadAndPrepareInPlaceUpdate(
            announced(url, version),
            [&](const std::string& text, double fraction) {
                p.progress.emplace_back(text, fraction);
            },
            [&](const Outcome<fs::path>& outcome) { p.outcome = outcome; }));
        EXPECT_TRUE(waitUntil([&] { return p.outcome.has_value(); }));
        return p;
    }

    // A release record in the shape the releases API returns, with one asset named after the file
    // part of `assetPath`; for example "/dl/a.tar.gz" gives an asset "a.tar.gz" whose download URL
    // is `server->url("/dl/a.tar.gz")`.
    json release(const std::string& tag, const std::string& assetPath) {
        return {{"tag_name", tag},
                {"html_url", server->url("/kalvora/kalvora/releases/tag/" + tag)},
                {"assets", json::array({{{"name", fs::path(assetPath).filename().string()},
                                         {"browser_download_url", server->url(assetPath)}}})}};
    }
    // The installation tree must digest the same as before, staging must be missing or empty, and
    // temp must hold nothing.
    void expectNothingTouched(const std::string& before) {
        EXPECT_EQ(testing::treeDigest(prefix), before);
        EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
        EXPECT_TRUE(fs::is_empty(temp)) << "work folders left behind";
    }
};

TEST_F(UpdateService_, CheckReportsANewerReleaseOnlyWhenItIsNewer) {
    auto service = makeService();
    const std::string latest = "/api/repos/kalvora/kalvora/releases/latest";
    testing::DiagLogTail diag;
    server->setRoutes(
        {{latest, {{"json", release("v2.0.0", "/dl/Kalvora-Teacher-2.0.0.tar.gz")}}}});
    auto result = check(*service);
    ASSERT_TRUE(result.info);
    EXPECT_TRUE(result.answered);
    EXPECT_EQ(result.info->version, "v2.0.0");
    EXPECT_EQ(result.info->url, server->url("/dl/Kalvora-Teacher-2.0.0.tar.gz"));
    // The diagnostic line shows both the raw tags and their normalised forms before the verdict.
    EXPECT_NE(diag.text().find("更新檢查：遠端 v2.0.0 vs 本機 1.0.0（2.0.0 vs 1.0.0）→ 有新版本"),
              std::string::npos);

    // "v1.0" against the installed 1.0.0 is not newer, so `info` stays empty while `answered` is
    // still true.
    server->setRoutes({{latest, {{"json", release("v1.0", "/dl/a.tar.gz")}}}});
    result = check(*service);
    EXPECT_FALSE(result.info);
    EXPECT_TRUE(result.answered);
    EXPECT_NE(diag.text().find("→ 已是最新"), std::string::npos);

    // Preview follows the list, newest first, pre-release or not.
    settings->setString("kalvora.updateChannel", "preview");
    // The preview channel reads the release list instead of the latest endpoint and takes its
    // first entry, here a beta.
    server->setRoutes({{"/api/repos/kalvora/kalvora/releases?per_page=10",
                        {{"json", json::array({release("v3.0.0-beta", "/dl/b.tar.gz"),
                                               release("v2.0.0", "/x")})}}}});
    result = check(*service);
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->version, "v3.0.0-beta");
}

TEST_F(UpdateService_, LatestFallsBackToTheReleasePageRedirect) {
    auto service = makeService();
    // The API refuses with 403, so the version is read from where the release page redirects; the
    // archive URL is then built from the tag, e.g. tag v4.1.0 gives
    // releases/download/v4.1.0/Kalvora-Teacher.tar.gz.
    server->setRoutes({{"/api/repos/kalvora/kalvora/releases/latest", {{"status", 403}}},
                       {"/kalvora/kalvora/releases/latest",
                        {{"redirect", "/kalvora/kalvora/releases/tag/v4.1.0"}}},
                       {"/kalvora/kalvora/releases/tag/v4.1.0", {{"html", "<html></html>"}}}});
    const auto result = check(*service);
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->version, "v4.1.0");
    EXPECT_EQ(result.info->url,
              server->url("/kalvora/kalvora/releases/download/v4.1.0/Kalvora-Teacher.tar.gz"));
    EXPECT_EQ(result.info->pageURL, server->url("/kalvora/kalvora/releases/tag/v4.1.0"));
}

TEST_F(UpdateService_, NoAnswerIsReportedAsNotAnswered) {
    auto service = makeService();
    testing::DiagLogTail diag;
    server->setRoutes(
        {{"/api/repos/kalvora/kalvora/releases/latest", {{"html", "<p>maintenance</p>"}}}});
    auto result = check(*service);
    EXPECT_FALSE(result.info);
    EXPECT_FALSE(result.answered);
    EXPECT_NE(diag.text().find("更新檢查失敗（無網路或 API 不可用）"), std::string::npos);

    // A server whose certificate the client does not trust is no answer either.
    auto options = serviceOptions();
    // A separate service whose CA file is a key the local server's certificate was not issued by.
    options.http.caFile = otherKey.publicKey;
    UpdateService untrusting(options);
    server->setRoutes(
        {{"/api/repos/kalvora/kalvora/releases/latest", {{"json", release("v9", "/x.tar.gz")}}}});
    result = check(untrusting);
    EXPECT_FALSE(result.answered);
}

TEST_F(UpdateService_, SignedReleaseIsStagedAndTheRestartScriptSwapsItIn) {
    const fs::path archive =
        makeArchive("Kalvora-Teacher-2.0.0.tar.gz", "2.0.0", releaseKey.publicKey);
    sign(archive, releaseKey.privateKey);
    server->setRoutes(
        {{"/dl/Kalvora-Teacher-2.0.0.tar.gz", {{"file", archive.filename()}, {"slow", true}}},
         {"/dl/Kalvora-Teacher-2.0.0.tar.gz.sig",
          {{"file", archive.filename().string() + ".sig"}}}});
    auto service = makeService();
    const auto p = prepare(*service, server->url("/dl/Kalvora-Teacher-2.0.0.tar.gz"));
    ASSERT_TRUE(p.outcome->ok()) << p.outcome->error().description();
    const fs::path staged = p.outcome->value();
    // The staged copy always lands in `staging/kalvora-teacher`, and the work files under temp are
    // gone once it is ready.
    EXPECT_EQ(staged, staging / "kalvora-teacher");
    EXPECT_EQ(testing::readFile(staged / "VERSION"), "2.0.0\n");
    EXPECT_TRUE(fs::is_empty(temp));

    // Download progress never passes 85 % before unpacking starts at 90 %.
    ASSERT_GE(p.progress.size(), 2u);
    EXPECT_EQ(p.progress.back(),
              (std::pair<std::string, double>("更新已就緒，點擊重啟即可完成", 1.0)));
    EXPECT_EQ(p.progress[p.progress.size() - 2],
              (std::pair<std::string, double>("正在解壓並準備更新...", 0.9)));
    // Every report except the last two belongs to the download and must carry the text
    // `downloadText` makes for its fraction.
    for (std::size_t i = 0; i + 2 < p.progress.size(); ++i) {
        EXPECT_LE(p.progress[i].second, 0.85);
        EXPECT_EQ(p.progress[i].first, UpdateService::downloadText(p.progress[i].second));
    }

    // The hand-over: the script waits for the console (a child that ends soon), swaps the
    // folder and starts the new version with the console's arguments.
    const pid_t console = fork();
    if (console == 0) {
        // The child lives for 300 ms, long enough that the script has to wait for it before
        // swapping.
        usleep(300'000);
        _exit(0);
    }
    const auto script =
        service->restartAndApplyUpdate(staged, {"--headless", "--peer", "10.0.0.2"}, console);
    ASSERT_TRUE(script.ok()) << script.error().description();
    int status = 0;
    // The console is reaped first; `status` then holds the script's own exit status.
    waitpid(console, &status, 0);
    waitpid(script.value(), &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "started.txt"); }, 10));
    // `started.txt` can exist before its line is complete, so the comparison waits for the
    // newline.
    EXPECT_TRUE(waitUntil(
        [&] { return testing::readFile(dir / "started.txt").find('\n') != std::string::npos; }, 5));
    EXPECT_EQ(testing::readFile(dir / "started.txt"),
              "kalvora-teacher 2.0.0 --headless --peer 10.0.0.2\n");
    EXPECT_EQ(testing::readFile(installed / "VERSION"), "2.0.0\n");
    // After the swap no staged copy and no `.old` or `.new` sibling of the installed folder may
    // remain.
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(prefix / "lib" / "kalvora-teacher.old"));
    EXPECT_FALSE(fs::exists(prefix / "lib" / "kalvora-teacher.new"));
    // The script removed itself.
    EXPECT_TRUE(fs::is_empty(temp));
}

// Nothing was ever staged, so the script finds no staged copy and must still restart what is
// installed, leaving the tree untouched.
TEST_F(UpdateService_, RestartScriptStartsTheOldVersionWhenTheStagedCopyIsGone) {
    auto service = makeService();
    const std::string before = testing::treeDigest(prefix);
    // A console that has already ended.
    const pid_t console = fork();
    // The child exits at once and is reaped before the call, so the pid handed over names a
    // process that has already ended.
    if (console == 0)
        _exit(0);
    int status = 0;
    waitpid(console, &status, 0);
    const auto script = service->restartAndApplyUpdate(staging / "kalvora-teacher", {}, console);
    ASSERT_TRUE(script.ok());
    waitpid(script.value(), &status, 0);
    ASSERT_TRUE(waitUntil(
        [&] { return testing::readFile(dir / "started.txt").find('\n') != std::string::npos; },
        10));
    // With no arguments the started line keeps the separating space: version, space, empty
    // argument list.
    EXPECT_EQ(testing::readFile(dir / "started.txt"), "kalvora-teacher 1.0.0 \n");
    EXPECT_EQ(testing::treeDigest(prefix), before);
}

// Each archive here is refused at a different stage (download, signature, signer identity,
// unpacking, asset type), and every refusal must leave the installation, staging and temp as they
// were.
TEST_F(UpdateService_, BadReleasesAreRefusedAndLeaveTheInstallationAsItWas) {
    const fs::path good = makeArchive("good.tar.gz", "2.0.0", releaseKey.publicKey);
    sign(good, releaseKey.privateKey);
    // Another signer, whose archive carries its own key.
    const fs::path other = makeArchive("other.tar.gz", "2.0.0", otherKey.publicKey);
    sign(other, otherKey.privateKey);
    // Our signer, but a folder that would trust another key from now on.
    const fs::path rekeyed = makeArchive("rekeyed.tar.gz", "2.0.0", otherKey.publicKey);
    sign(rekeyed, releaseKey.privateKey);
    // Signed by us, then altered.
    const fs::path tampered = makeArchive("tampered.tar.gz", "2.0.0", releaseKey.publicKey);
    sign(tampered, releaseKey.privateKey);
    {
        std::string bytes = testing::readFile(tampered);
        // Flips one bit in the middle after signing, so the stored signature no longer matches the
        // bytes.
        bytes[bytes.size() / 2] ^= 0x01;
        testing::writeFile(tampered, bytes);
    }
    const fs::path hostile = serverRoot / "hostile.tar.gz";
    // A helper script writes an archive of the kind named by its last argument; it is signed with
    // the real key so only the unpacking check can stop it.
    testing::runTool({"/usr/bin/python3",
                      std::string(KALVORA_UPDATE_TEST_DIR) + "/hostile_archive.py",
                      hostile.string(), "symlink_out"});
    sign(hostile, releaseKey.privateKey);
    // Half the size of the good archive; the route cuts the body off there.
    const auto truncatedBytes = static_cast<int>(fs::file_size(good) / 2);

    // `nosig` has no `.sig` route, `wrongsig` serves the archive itself as its signature, and
    // `page` answers with HTML where an archive is expected.
    server->setRoutes({
        {"/good.tar.gz", {{"file", "good.tar.gz"}}},
        {"/good.tar.gz.sig", {{"file", "good.tar.gz.sig"}}},
        {"/other.tar.gz", {{"file", "other.tar.gz"}}},
        {"/other.tar.gz.sig", {{"file", "other.tar.gz.sig"}}},
        {"/rekeyed.tar.gz", {{"file", "rekeyed.tar.gz"}}},
        {"/rekeyed.tar.gz.sig", {{"file", "rekeyed.tar.gz.sig"}}},
        {"/tampered.tar.gz", {{"file", "tampered.tar.gz"}}},
        {"/tampered.tar.gz.sig", {{"file", "tampered.tar.gz.sig"}}},
        {"/hostile.tar.gz", {{"file", "hostile.tar.gz"}}},
        {"/hostile.tar.gz.sig", {{"file", "hostile.tar.gz.sig"}}},
        {"/nosig.tar.gz", {{"file", "good.tar.gz"}}},
        {"/truncated.tar.gz", {{"file", "good.tar.gz"}, {"truncate", truncatedBytes}}},
        {"/page.tar.gz", {{"html", "<html>sign in</html>"}}},
        {"/wrongsig.tar.gz", {{"file", "good.tar.gz"}}},
        {"/wrongsig.tar.gz.sig", {{"file", "good.tar.gz"}}},
    });

    struct Case {
        std::string path;
        Kind kind;
        std::string text;  // the start of the description
    };
    // `missing` has no route at all, so the server answers 404.
    const std::vector<Case> cases = {
        {"/missing.tar.gz", Kind::downloadFailed, "下載更新檔失敗（HTTP 404）"},
        // Signed by a key this console does not trust: without reading the unverified archive
        // (which alone would name the other key) it is no different from a forgery.
        {"/other.tar.gz", Kind::signatureInvalid, "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）"},
        {"/rekeyed.tar.gz", Kind::signatureMismatch, "更新檔簽章身分與目前版本不符，已中止安裝"},
        {"/tampered.tar.gz", Kind::signatureInvalid,
         "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）"},
        {"/wrongsig.tar.gz", Kind::signatureInvalid,
         "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）"},
        {"/nosig.tar.gz", Kind::signatureInvalid, "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）"},
        {"/hostile.tar.gz", Kind::unpackFailed,
         "無法解開更新封存檔（符號連結指向外部：kalvora-teacher/share）"},
        {"/truncated.tar.gz", Kind::transportFailed, "下載更新檔失敗（"},
        {"/page.tar.gz", Kind::invalidAssetType, "此版本未提供自動安裝映像檔，請前往發布頁面下載"},
    };
    const std::string before = testing::treeDigest(prefix);
    auto service = makeService();
    // One service takes every case in turn, so each refusal must also leave the service ready for
    // the next preparation.
    for (const auto& c : cases) {
        const auto p = prepare(*service, server->url(c.path));
        ASSERT_FALSE(p.outcome->ok()) << c.path;
        EXPECT_EQ(p.outcome->error().kind, c.kind)
            << c.path << ": " << p.outcome->error().description();
        EXPECT_TRUE(p.outcome->error().description().starts_with(c.text))
            << p.outcome->error().description();
        expectNothingTouched(before);
    }

    // An installation without a key (an unsigned build) cannot take even a good release.
    fs::remove(installed / "share" / "kalvora" / "release-signing-key.pem");
    // A fresh digest, since removing the key changed the tree.
    const std::string keyless = testing::treeDigest(prefix);
    const auto p = prepare(*service, server->url("/good.tar.gz"));
    ASSERT_FALSE(p.outcome->ok());
    // With no key installed the failure is reported as a signer mismatch, not as an invalid
    // signature.
    EXPECT_EQ(p.outcome->error().kind, Kind::signatureMismatch);
    expectNothingTouched(keyless);
}

TEST_F(UpdateService_, AReleaseWithoutAnArchiveOpensItsPage) {
    auto service = makeService();
    // The URL is a release page, not an archive: the service opens it instead and reports no
    // progress at all.
    const auto p = prepare(*service, server->url("/kalvora/kalvora/releases/tag/v2"));
    ASSERT_FALSE(p.outcome->ok());
    EXPECT_EQ(p.outcome->error().kind, Kind::invalidAssetType);
    EXPECT_EQ(opened, std::vector<std::string>{server->url("/kalvora/kalvora/releases/tag/v2")});
    EXPECT_TRUE(p.progress.empty());
}

TEST_F(UpdateService_, ADownloadCanBeCancelledAndOnlyOneRunsAtATime) {
    // 6 MB at 64 KiB per 50 ms takes about 5 s: long enough to cancel in the middle.
    std::string big(6 << 20, 'x');
    testing::writeFile(serverRoot / "big.tar.gz", big);
    server->setRoutes({{"/big.tar.gz", {{"file", "big.tar.gz"}, {"slow", true}}}});
    auto service = makeService();
    std::vector<double> fractions;
    std::optional<Outcome<fs::path>> outcome;
    ASSERT_TRUE(service->downloadAndPrepareInPlaceUpdate(
        announced(server->url("/big.tar.gz")),
        [&](const std::string&, double f) { fractions.push_back(f); },
        [&](const Outcome<fs::path>& o) { outcome = o; }));
    // Refused while the first download runs; the null callbacks show the refused call never
    // reports anything.
    EXPECT_FALSE(service->downloadAndPrepareInPlaceUpdate(announced(server->url("/big.tar.gz")),
                                                          nullptr, nullptr));
    // Waits for real progress so the cancellation lands mid-transfer rather than before it starts.
    ASSERT_TRUE(waitUntil([&] { return !fractions.empty() && fractions.back() > 0; }));
    service->cancelDownload();
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 10));
    for (double f : fractions)
        EXPECT_LE(f, 0.85);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().kind, Kind::cancelled);
    EXPECT_TRUE(fs::is_empty(temp));
    // After a cancelled run the service no longer counts as preparing.
    EXPECT_FALSE(service->isPreparing());
}

TEST_F(UpdateService_, DroppingTheServiceEndsARunningDownloadAndCleansUp) {
    testing::writeFile(serverRoot / "big.tar.gz", std::string(6 << 20, 'x'));
    server->setRoutes({{"/big.tar.gz", {{"file", "big.tar.gz"}, {"slow", true}}}});
    auto service = makeService();
    double progress = 0;
    bool completed = false;
    ASSERT_TRUE(service->downloadAndPrepareInPlaceUpdate(
        announced(server->url("/big.tar.gz")), [&](const std::string&, double f) { progress = f; },
        [&](const Outcome<fs::path>&) { completed = true; }));
    ASSERT_TRUE(waitUntil([&] { return progress > 0; }));
    // The console is quitting: the transfer is abandoned, its files removed, nothing reported.
    service.reset();
    // Runs whatever the service left queued on the loop, so a late completion would show up in
    // `completed`.
    loop.runPending();
    EXPECT_FALSE(completed);
    EXPECT_TRUE(fs::is_empty(temp));
}

// The Debian package marks its folder; `make install` and release archives leave no marker.
TEST(InstalledBundle, AFolderIsPackageManagedWhateverItsMarkerIs) {
    testing::TempDir dir;
    // A bundle with no marker is not package-managed.
    EXPECT_FALSE(InstalledBundle::isPackageManaged(
        testing::makeBundle(dir / "installed", "1.0.0", std::nullopt)));
    // Any entry at the marker path counts, whatever its kind or content, even a symbolic link
    // whose target does not exist.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> markers = {
        {"file", [](const fs::path& m) { testing::writeFile(m, "dpkg\n"); }},
        {"empty", [](const fs::path& m) { testing::writeFile(m, ""); }},
        {"folder", [](const fs::path& m) { fs::create_directory(m); }},
        {"dangling-link", [](const fs::path& m) { fs::create_symlink("gone", m); }},
    };
    for (const auto& [name, make] : markers) {
        const fs::path bundle = testing::makeBundle(dir / name, "1.0.0", std::nullopt);
        fs::create_directories(bundle / "share" / "kalvora");
        make(bundle / InstalledBundle::packageManagedMarker);
        EXPECT_TRUE(InstalledBundle::isPackageManaged(bundle)) << name;
    }
}

TEST_F(UpdateService_, APackageManagedInstallationNeitherChecksNorStagesNorRestarts) {
    // A newer release, properly signed, is there to be found: only the marker keeps it out.
    const fs::path archive =
        makeArchive("Kalvora-Teacher-2.0.0.tar.gz", "2.0.0", releaseKey.publicKey);
    sign(archive, releaseKey.privateKey);
    const std::string asset = "/dl/Kalvora-Teacher-2.0.0.tar.gz";
    server->setRoutes(
        {{"/api/repos/kalvora/kalvora/releases/latest", {{"json", release("v2.0.0", asset)}}},
         {asset, {{"file", archive.filename()}}},
         {asset + ".sig", {{"file", archive.filename().string() + ".sig"}}}});
    // An empty marker file is enough.
    testing::writeFile(installed / InstalledBundle::packageManagedMarker, "");
    // What an earlier preparation left must survive too: a refused one empties nothing.
    fs::create_directories(staging);
    testing::writeFile(staging / "earlier.txt", "staged before");
    const std::string before = testing::treeDigest(prefix);
    auto service = makeService();
    // The marker is read when the service is made.
    ASSERT_TRUE(service->packageManaged());

    const auto checked = check(*service);
    EXPECT_FALSE(checked.info);
    // A package-managed installation does not check at all, which is reported as no answer.
    EXPECT_FALSE(checked.answered);

    const auto p = prepare(*service, server->url(asset));
    ASSERT_FALSE(p.outcome->ok());
    EXPECT_EQ(p.outcome->error().kind, Kind::packageManaged);
    EXPECT_EQ(p.outcome->error().description(), InstalledBundle::packageManagedNotice);
    EXPECT_TRUE(p.progress.empty());

    // The running test process stands in as the console; the call is refused before any script is
    // written.
    const auto script = service->restartAndApplyUpdate(staging / "kalvora-teacher", {}, getpid());
    ASSERT_FALSE(script.ok());
    EXPECT_EQ(script.error().kind, Kind::packageManaged);

    EXPECT_EQ(testing::treeDigest(prefix), before);
    EXPECT_EQ(testing::readFile(staging / "earlier.txt"), "staged before");
    EXPECT_TRUE(fs::is_empty(temp)) << "a work folder or restart script was made";
    // No version was started by anything.
    EXPECT_FALSE(fs::exists(dir / "started.txt"));
}

TEST(UpdateServiceProgress, DownloadShareIsCappedAtEightyFivePercent) {
    // `downloadFraction(received, total)` gives the download's share of the bar: 0 when the total
    // is unknown (0), otherwise received / total × 0.85, e.g. 50 of 100 gives 0.425, and never
    // more than 0.85.
    EXPECT_EQ(UpdateService::downloadFraction(50, 0), 0.0);
    EXPECT_DOUBLE_EQ(UpdateService::downloadFraction(50, 100), 0.425);
    EXPECT_DOUBLE_EQ(UpdateService::downloadFraction(100, 100), 0.85);
    // A server that sends more than it announced does not push the bar past 85 %.
    EXPECT_DOUBLE_EQ(UpdateService::downloadFraction(300, 100), 0.85);
    // The percentage drops the fraction: 0.425 shows as 42 %, not 43 %.
    EXPECT_EQ(UpdateService::downloadText(0.425), "正在下載更新 (42%)...");
    EXPECT_EQ(UpdateService::downloadText(0.85), "正在下載更新 (85%)...");
}

}  // namespace
}  // namespace kalvora::update
