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

bool UpdateService::downloadAndPrepareInPlaceUpdate(const std::string& url, Progress progress,
                                                    Completion completion) {
    if (preparing_.exchange(true))
        return false;
    cancelRequested_ = false;
    downloads_.post(
        [this, url, progress = std::move(progress), completion = std::move(completion)] {
            auto outcome = prepare(url, progress);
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

Outcome<fs::path> UpdateService::prepare(const std::string& url, const Progress& progress) {
    // Before anything is downloaded or the staging folder emptied.
    if (packageManaged_)
        return UpdateError::of(Kind::packageManaged);
    if (!UpdateChecker::isArchiveURL(url)) {
        openPage(url);
        return UpdateError::of(Kind::invalidAssetType);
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

    const fs::path archive = work.path() / "update.tar.gz";
    const auto downloaded = downloadClient_.download(
        url, archive,
        [this, &progress](std::uint64_t received, std::uint64_t total) {
            const double fraction = downloadFraction(received, total);
            report(progress, downloadText(fraction), fraction);
        },
        &cancelRequested_);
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
                                             &cancelRequested_);
    if (signed_.cancelled)
        return UpdateError::of(Kind::cancelled);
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
    auto staged = verifyAndStage(archive, signature);
    if (!staged.ok())
        return staged;
    report(progress, "更新已就緒，點擊重啟即可完成", 1.0);
    return staged;
}

Outcome<fs::path> UpdateService::verifyAndStage(const fs::path& archive,
                                                const std::vector<unsigned char>& signature) {
    using namespace ReleaseSignature;
    std::optional<PublicKey> runningKey;
    if (options_.currentBundle)
        runningKey = readPublicKey(*options_.currentBundle / keyFileInBundle);
    if (!runningKey) {
        // An unsigned build has no signer an update could match.
        runtime::DiagLog::log("目前的安裝沒有發布簽章公鑰，無法驗證更新檔");
        return UpdateError::of(Kind::signatureMismatch);
    }
    const Verdict verdict = verifyFile(archive, signature, *runningKey);
    if (verdict == Verdict::unreadable)
        return UpdateError::of(Kind::fileError, "無法讀取下載的更新檔");
    auto layout = ArchiveStager::inspect(archive, &cancelRequested_);
    if (verdict == Verdict::invalid) {
        // Tell a release validly signed by someone else from a damaged or forged one: only the
        // key file is read from the unverified archive, into memory.
        if (layout.ok()) {
            if (const auto member = layout.value().memberName(keyFileInBundle)) {
                const auto pem = ArchiveStager::readMember(archive, *member, 64 * 1024);
                const auto otherKey = pem ? parsePublicKey(*pem) : std::nullopt;
                if (otherKey && *otherKey != *runningKey &&
                    verifyFile(archive, signature, *otherKey) == Verdict::valid)
                    return UpdateError::of(Kind::signatureMismatch);
            }
        }
        return UpdateError::of(Kind::signatureInvalid);
    }
    if (!layout.ok())
        return layout.error();

    WorkFolder unpackRoot(archive.parent_path() / "unpack");
    auto staged = ArchiveStager::stage(archive, layout.value(), unpackRoot.path(),
                                       options_.stagingDir, &cancelRequested_);
    if (!staged.ok())
        return staged;
    // The new installation must keep trusting the same signer, or the next update could not be
    // checked against anything we know.
    if (readPublicKey(staged.value() / keyFileInBundle) != runningKey) {
        std::error_code ignored;
        fs::remove_all(staged.value(), ignored);
        return UpdateError::of(Kind::signatureMismatch);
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
