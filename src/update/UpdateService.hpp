#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/WorkerThread.hpp"
#include "update/ArchiveStager.hpp"
#include "update/BuildIdentity.hpp"
#include "update/HttpClient.hpp"
#include "update/UpdateError.hpp"
#include "update/UpdateInfo.hpp"

namespace kalvora::runtime {
class MainLoop;
class SettingsStore;
}  // namespace kalvora::runtime

namespace kalvora::update {

// The release check and the in-place update, run on threads of their own; every report comes
// back as a task posted to the main loop. The service must be dropped before its loop; dropping
// it cancels what runs and waits for its threads.
class UpdateService {
  public:
    struct Options {
        runtime::MainLoop& loop;
        runtime::SettingsStore& settings;
        BuildIdentity build = BuildIdentity::running();
        // $XDG_DATA_HOME/kalvora/StagedUpdate; a new preparation empties it first.
        std::filesystem::path stagingDir = defaultStagingDir();
        // Work folders ("kalvora_<UUID>") and the restart script go here.
        std::filesystem::path tempDir = defaultTempDir();
        // The installation this console runs from; nothing in a build tree, which cannot update
        // itself.
        std::optional<std::filesystem::path> currentBundle = runningBundle();
        HttpOptions http = HttpOptions::fromEnvironment();
        // The archive download's size cap, stall time-out and minimum rate. The size cap is
        // lowered further to the size the release service announces, and is never above
        // maxArchiveBytes. Tests shorten the times.
        DownloadLimits downloadLimits = {};
        // The tar program (tests: one that records that it ran).
        std::filesystem::path tarProgram = ArchiveStager::tarProgram;
        // Shows a release page to the user (on the main loop); null: xdg-open.
        std::function<void(const std::string& url)> openURL = nullptr;
    };

    using CheckCompletion = std::function<void(std::optional<UpdateInfo> newer, bool answered)>;
    using Progress = std::function<void(const std::string& text, double fraction)>;
    using Completion = std::function<void(const Outcome<std::filesystem::path>& staged)>;

    static constexpr double downloadShare = 0.85;
    static constexpr double unpackingFraction = 0.9;
    static constexpr std::size_t maxSignatureBytes = 4096;
    // No release is larger, whatever is announced.
    static constexpr std::uint64_t maxArchiveBytes = DownloadLimits::releaseCeiling;

    explicit UpdateService(Options options);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    static std::filesystem::path defaultStagingDir();
    static std::filesystem::path defaultTempDir();
    static std::optional<std::filesystem::path> runningBundle();

    // Whether the package manager installed the running console (InstalledBundle::
    // isPackageManaged). Such a console neither asks for, downloads nor applies a release: apt
    // updates it.
    bool packageManaged() const { return packageManaged_; }

    // Asks the release service for the newest release of the chosen channel; the completion gets
    // it when it is newer than this build, and `answered` false when no usable answer came (or,
    // when packageManaged(), without asking).
    void checkForUpdate(CheckCompletion completion);

    // Downloads the release's archive (release.url, at most release.size and maxArchiveBytes)
    // and its signature (url + ".sig"), verifies the archive against the running installation's
    // key before anything else reads it, unpacks it and stages the console folder when the
    // version it carries (its signed VERSION) is the announced release.version, is newer than
    // this build and belongs to the chosen channel. An announced version that could not pass is
    // refused before anything is downloaded. Progress comes at most every 0.2 s. Returns false,
    // and does nothing, while a preparation is running.
    bool downloadAndPrepareInPlaceUpdate(const UpdateInfo& release, Progress progress,
                                         Completion completion);
    void cancelDownload();
    bool isPreparing() const { return preparing_; }

    // Starts the restart script for the staged folder (see RestartScript). The caller then
    // authorises quitting and quits. The script waits for `consolePid` to end. Returns the
    // script's process id.
    Outcome<pid_t> restartAndApplyUpdate(const std::filesystem::path& staged,
                                         const std::vector<std::string>& arguments,
                                         pid_t consolePid = ::getpid());

    const std::optional<std::filesystem::path>& currentBundle() const {
        return options_.currentBundle;
    }
    const BuildIdentity& build() const { return options_.build; }

    // 0.85 × the downloaded share (0 while the size is unknown), never more than 0.85.
    static double downloadFraction(std::uint64_t received, std::uint64_t total);
    // "正在下載更新 (N%)...", N the fraction in percent, truncated.
    static std::string downloadText(double fraction);

  private:
    Outcome<std::filesystem::path> prepare(const UpdateInfo& release, const Progress& progress);
    Outcome<std::filesystem::path> verifyAndStage(const std::filesystem::path& archive,
                                                  const std::vector<unsigned char>& signature,
                                                  const UpdateInfo& release);
    // notNewer or channelMismatch when this console must not install `version`.
    std::optional<UpdateError> refuseVersion(const std::string& version);
    void openPage(const std::string& url);
    void report(const Progress& progress, const std::string& text, double fraction);

    Options options_;
    const bool packageManaged_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> preparing_{false};
    // Each worker owns the client it uses, so a check never waits behind a download.
    HttpClient checkClient_;
    HttpClient downloadClient_;
    runtime::WorkerThread checks_{"kalvora.update"};
    runtime::WorkerThread downloads_{"kalvora.download"};
};

}  // namespace kalvora::update
