#include "update/UpdateService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "runtime/DiagLog.hpp"
#include "runtime/MainLoop.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/Paths.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/Uuid.hpp"
#include "update/ArchiveStager.hpp"
#include "update/BundleFile.hpp"
#include "update/InstalledBundle.hpp"
#include "update/ReleaseSignature.hpp"
#include "update/RestartScript.hpp"
#include "update/Subprocess.hpp"
#include "update/UpdateChecker.hpp"

namespace kalvora::update {

namespace fs = std::filesystem;
using Kind = UpdateError::Kind;

namespace {

// A private work folder, removed with everything in it however the preparation ends.
class WorkFolder {
  public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

constexpr const char* xdgOpen = "/usr/bin/xdg-open";
// VERSION holds one short line.
constexpr std::size_t maxVersionBytes = 256;

}  // namespace

UpdateService::UpdateService(Options options)
    : options_(std::move(options)),
      packageManaged_(options_.currentBundle &&
                      InstalledBundle::isPackageManaged(*options_.currentBundle)),
      checkClient_(options_.http),
      downloadClient_(options_.http) {}

UpdateService::~UpdateService() {
    stopping_ = true;
    cancelRequested_ = true;
    checks_.stop();
    downloads_.stop();
}

fs::path UpdateService::defaultStagingDir() {
    return runtime::Paths::dataDir() / "StagedUpdate";
}

fs::path UpdateService::defaultTempDir() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
}

std::optional<fs::path> UpdateService::runningBundle() {
    return InstalledBundle::running();
}

double UpdateService::downloadFraction(std::uint64_t received, std::uint64_t total) {
    if (total == 0)
        return 0;
    return std::min(downloadShare,
                    downloadShare * static_cast<double>(received) / static_cast<double>(total));
}

std::string UpdateService::downloadText(double fraction) {
    const int percent = static_cast<int>(fraction * 100);
    return "正在下載更新 (" + std::to_string(percent) + "%)...";
}

void UpdateService::checkForUpdate(CheckCompletion completion) {
    if (packageManaged_) {
        options_.loop.post(
            [completion = std::move(completion)] { completion(std::nullopt, false); });
        return;
    }
    checks_.post([this, completion = std::move(completion)] {
        const auto channel = UpdateChecker::preferredChannel(options_.settings);
        const auto endpoints = UpdateChecker::Endpoints::fromSettings(options_.settings);
        const auto info =
            UpdateChecker::check(checkClient_, endpoints, channel, options_.build, &stopping_);
        if (stopping_)
            return;
        if (!info) {
            runtime::DiagLog::log("更新檢查失敗（無網路或 API 不可用）");
            options_.loop.post([completion] { completion(std::nullopt, false); });
            return;
        }
        const std::string& local = options_.build.displayVersion;
        const bool newer = UpdateChecker::isOlder(local, info->version);
        runtime::DiagLog::log("更新檢查：遠端 " + info->version + " vs 本機 " + local + "（" +
                              UpdateChecker::normalize(info->version) + " vs " +
                              UpdateChecker::normalize(local) + "）→ " +
                              (newer ? "有新版本" : "已是最新"));
        options_.loop.post(
            [completion, info = newer ? info : std::nullopt] { completion(info, true); });
    });
}

bool UpdateService::downloadAndPrepareInPlaceUpdate(const UpdateInfo& release, Progress progress,
                                                    Completion completion) {
    if (preparing_.exchange(true))
        return false;
    cancelRequested_ = false;
    downloads_.post(
        [this, release, progress = std::move(progress), completion = std::move(completion)] {
            auto outcome = prepare(release, progress);
            preparing_ = false;
            if (stopping_)
                return;
            options_.loop.post([completion, outcome = std::move(outcome)] { completion(outcome); });
        });
    return true;
}

void UpdateService::cancelDownload() {
    if (preparing_)
        cancelRequested_ = true;
}

void UpdateService::report(const Progress& progress, const std::string& text, double fraction) {
    if (progress)
        options_.loop.post([progress, text, fraction] { progress(text, fraction); });
}

void UpdateService::openPage(const std::string& url) {
    if (options_.openURL) {
        options_.loop.post([open = options_.openURL, url] { open(url); });
        return;
    }
    // Only a web address reaches the opener: nothing from a release can pass for an option or
    // a local file.
    if (!url.starts_with("https://") || ::access(xdgOpen, X_OK) != 0)
        return;
    const auto opened = Subprocess::run({xdgOpen, url});
    if (!opened.succeeded())
        runtime::DiagLog::log("無法開啟發布頁面：" + opened.failureText());
}

std::optional<UpdateError> UpdateService::refuseVersion(const std::string& version) {
    const std::string& local = options_.build.displayVersion;
    // Equal is refused too: the same release again is no update, and a rollback to an older
    // signed release is exactly what this check is for.
    if (!UpdateChecker::isOlder(local, version))
        return UpdateError::versions(Kind::notNewer, version, local);
    const auto query =
        UpdateChecker::query(UpdateChecker::preferredChannel(options_.settings), options_.build);
    if (!UpdateChecker::fitsQuery(version, query))
        return UpdateError::versions(Kind::channelMismatch, version, {});
    return std::nullopt;
}

Outcome<fs::path> UpdateService::prepare(const UpdateInfo& release, const Progress& progress) {
    // Before anything is downloaded or the staging folder emptied.
    if (packageManaged_)
        return UpdateError::of(Kind::packageManaged);
    const std::string& url = release.url;
    if (!UpdateChecker::isArchiveURL(url)) {
        openPage(url);
        return UpdateError::of(Kind::invalidAssetType);
    }
    // What the service announces is not trusted (the signed VERSION decides, below), but a
    // release that could not pass even as announced is not worth downloading.
    if (auto refused = refuseVersion(release.version)) {
        runtime::DiagLog::log("更新檔版本不符合安裝條件：" + refused->description());
        return *refused;
    }
    std::error_code ec;
    // A preparation supersedes whatever was staged before.
    fs::remove_all(options_.stagingDir, ec);
    WorkFolder work(options_.tempDir / ("kalvora_" + runtime::randomUuidText()));
    fs::create_directories(work.path(), ec);
    if (!ec)
        fs::permissions(work.path(), fs::perms::owner_all, ec);
    if (ec)
        return UpdateError::of(Kind::fileError, "無法建立更新工作資料夾：" + ec.message());

    DownloadLimits limits = options_.downloadLimits;
    limits.maxBytes = std::min(limits.maxBytes, maxArchiveBytes);
    if (release.size)
        limits.maxBytes = std::min(limits.maxBytes, *release.size);
    const fs::path archive = work.path() / "update.tar.gz";
    const auto downloaded = downloadClient_.download(
        url, archive,
        [this, &progress](std::uint64_t received, std::uint64_t total) {
            const double fraction = downloadFraction(received, total);
            report(progress, downloadText(fraction), fraction);
        },
        &cancelRequested_, limits);
    switch (downloaded.limit) {
        case HttpResult::Limit::none:
            break;
        case HttpResult::Limit::size:
            runtime::DiagLog::log("更新檔超過大小上限 " + std::to_string(limits.maxBytes) +
                                  " 位元組，已中止下載：" + url);
            return UpdateError::of(Kind::tooLarge, std::to_string(limits.maxBytes));
        case HttpResult::Limit::stall:
            return UpdateError::of(Kind::downloadStalled, limits.stallText());
        case HttpResult::Limit::rate:
            return UpdateError::of(Kind::downloadStalled, limits.slowText());
    }
    if (downloaded.cancelled)
        return UpdateError::of(Kind::cancelled);
    if (downloaded.fileFailed)
        return UpdateError::of(Kind::fileError, downloaded.error);
    if (!downloaded.response)
        return UpdateError::of(Kind::transportFailed, downloaded.error);
    const auto& response = *downloaded.response;
    if (response.status < 200 || response.status > 299)
        return UpdateError::downloadFailed(static_cast<int>(response.status));
    if (runtime::lowercasedASCII(response.contentType).find("html") != std::string::npos)
        return UpdateError::of(Kind::invalidAssetType);
    if (!fs::is_regular_file(archive, ec))
        return UpdateError::of(Kind::unpackFailed);

    const auto signed_ = downloadClient_.get(url + std::string(UpdateChecker::signatureSuffix), {},
                                             &cancelRequested_, maxSignatureBytes);
    if (signed_.cancelled)
        return UpdateError::of(Kind::cancelled);
    // Something that large is no signature of ours.
    if (signed_.limit == HttpResult::Limit::size)
        return UpdateError::of(Kind::signatureInvalid);
    if (!signed_.response)
        return UpdateError::of(Kind::transportFailed, signed_.error);
    // A release without its signature cannot be verified, which is what that error says.
    if (signed_.response->status == 404)
        return UpdateError::of(Kind::signatureInvalid);
    if (signed_.response->status < 200 || signed_.response->status > 299)
        return UpdateError::downloadFailed(static_cast<int>(signed_.response->status));
    const std::string& sigText = signed_.response->body;
    const std::vector<unsigned char> signature(sigText.begin(), sigText.end());

    report(progress, "正在解壓並準備更新...", unpackingFraction);
    auto staged = verifyAndStage(archive, signature, release);
    if (!staged.ok())
        return staged;
    report(progress, "更新已就緒，點擊重啟即可完成", 1.0);
    return staged;
}

Outcome<fs::path> UpdateService::verifyAndStage(const fs::path& archive,
                                                const std::vector<unsigned char>& signature,
                                                const UpdateInfo& release) {
    using namespace ReleaseSignature;
    std::optional<PublicKey> runningKey;
    std::string why = "目前的程式不是安裝版本";
    if (options_.currentBundle)
        runningKey = readBundleKey(*options_.currentBundle, &why);
    if (!runningKey) {
        // An unsigned build has no signer an update could match; a key file that is a link, a
        // FIFO or a device is not taken for one.
        runtime::DiagLog::log("目前的安裝沒有可用的發布簽章公鑰（" + std::string(keyFileInBundle) +
                              " " + why + "），無法驗證更新檔");
        return UpdateError::of(Kind::signatureMismatch);
    }
    // The signature is checked before anything else reads the archive: a forged or damaged
    // archive, a decompression bomb included, never reaches tar. That also means a release
    // signed by another key cannot be told from a forged one (only the archive would say whose
    // key it carries): both are signatureInvalid.
    switch (verifyFile(archive, signature, *runningKey)) {
        case Verdict::valid:
            break;
        case Verdict::invalid:
            return UpdateError::of(Kind::signatureInvalid);
        case Verdict::unreadable:
            return UpdateError::of(Kind::fileError, "無法讀取下載的更新檔");
    }

    // From here on the archive holds the signer's own bytes.
    auto layout = ArchiveStager::inspect(archive, &cancelRequested_, options_.tarProgram);
    if (!layout.ok())
        return layout.error();
    const auto check = [&](const fs::path& bundle) -> std::optional<UpdateError> {
        // The version inside the signed archive is the release's version: the announced tag is
        // only what the service says it is.
        const auto versionText = BundleFile::read(bundle, "VERSION", maxVersionBytes);
        if (!versionText)
            return UpdateError::of(Kind::noAppBundleFound);
        const std::string version(runtime::trimmed(*versionText));
        if (version.empty())
            return UpdateError::of(Kind::noAppBundleFound);
        if (auto refused = refuseVersion(version))
            return refused;
        if (UpdateChecker::normalize(version) != UpdateChecker::normalize(release.version))
            return UpdateError::versions(Kind::versionMismatch, version, release.version);
        // The new installation must keep trusting the same signer, or the next update could not
        // be checked against anything we know.
        std::string keyWhy;
        if (readBundleKey(bundle, &keyWhy) != runningKey) {
            runtime::DiagLog::log("更新檔內的發布簽章公鑰與目前的不同" +
                                  (keyWhy.empty() ? std::string() : "（" + keyWhy + "）"));
            return UpdateError::of(Kind::signatureMismatch);
        }
        return std::nullopt;
    };
    WorkFolder unpackRoot(archive.parent_path() / "unpack");
    auto staged =
        ArchiveStager::stage(archive, layout.value(), unpackRoot.path(), options_.stagingDir,
                             &cancelRequested_, check, options_.tarProgram);
    if (!staged.ok()) {
        const auto& error = staged.error();
        if (error.kind == Kind::notNewer || error.kind == Kind::versionMismatch ||
            error.kind == Kind::channelMismatch)
            runtime::DiagLog::log("更新檔版本不符合安裝條件：" + error.description());
    }
    return staged;
}

Outcome<pid_t> UpdateService::restartAndApplyUpdate(const fs::path& staged,
                                                    const std::vector<std::string>& arguments,
                                                    pid_t consolePid) {
    if (packageManaged_)
        return UpdateError::of(Kind::packageManaged);
    if (!options_.currentBundle || !InstalledBundle::isBundle(*options_.currentBundle))
        return UpdateError::of(Kind::fileError, "目前執行的程式不是安裝版本，無法就地更新");
    return RestartScript::launch(options_.tempDir, consolePid, *options_.currentBundle, staged,
                                 arguments);
}

}  // namespace kalvora::update
