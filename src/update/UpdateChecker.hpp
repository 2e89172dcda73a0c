#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/BuildIdentity.hpp"
#include "update/UpdateInfo.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::update {

class HttpClient;

// Finds the newest suitable release of the release repository (a GitHub-style REST interface)
// and compares it with the running build. The network calls block: UpdateService runs them on
// its own thread.
namespace UpdateChecker {

// The running build's version and commit, under the names the window uses.
using update::localBuildSHA;
using update::localDisplayVersion;

enum class Channel { stable, preview };
std::string_view rawValue(Channel channel);
std::optional<Channel> channelFromRaw(std::string_view raw);

inline constexpr std::string_view channelDefaultsKey = "kalvora.updateChannel";
// Where the release repository is; settings so that tests can point them at a local server.
// The API base is the repository's REST address ending in "/"; the web base is the web host, and
// the repository page is the web base + "/" + owner + "/" + repository.
inline constexpr std::string_view apiBaseKey = "kalvora.update.apiBase";
inline constexpr std::string_view webBaseKey = "kalvora.update.webBase";
inline constexpr std::string_view repositoryOwner = "kalvora";
inline constexpr std::string_view repositoryName = "kalvora";
inline constexpr std::string_view defaultAPIBase = "https://api.github.com/repos/kalvora/kalvora/";
inline constexpr std::string_view defaultWebBase = "https://github.com";
inline constexpr std::string_view apiMediaType = "application/vnd.github.v3+json";
// A personal access token for the API (higher rate limits), taken from the environment when
// set; it is sent only to the API base and never logged.
inline constexpr const char* apiTokenVariable = "KALVORA_UPDATE_API_TOKEN";
inline constexpr std::string_view archiveSuffix = ".tar.gz";
inline constexpr std::string_view signatureSuffix = ".sig";

struct Endpoints {
    std::string apiBase;         // ends in "/"
    std::string repositoryPage;  // no trailing "/"
    static Endpoints fromSettings(runtime::SettingsStore& settings);
};

// The stored channel; any other stored value, or none, is no preference.
std::optional<Channel> preferredChannel(runtime::SettingsStore& settings);
std::optional<Channel> preferredChannel();
// Nothing removes the key. False when the settings file could not be written.
bool setPreferredChannel(runtime::SettingsStore& settings, std::optional<Channel> channel);
bool setPreferredChannel(std::optional<Channel> channel);

// Every maximal run of decimal digits, in order (runs too long for an integer are skipped).
std::vector<std::int64_t> nums(std::string_view version);
// Compares nums() position by position, a missing position counting as 0: "1.9.3" is older than
// "v1.10"; "1.2" is not older than "1.2.0".
bool isOlder(std::string_view a, std::string_view than);
// Trimmed, lower-cased, one leading "v" dropped; for log lines, and to tell whether two texts
// name the same version.
std::string normalize(std::string_view version);
// A stable release's version is numbers and dots only ("1.2.3", "v1.10"); anything after them
// ("1.2.3-beta.1", "2.0-alpha", "1.4rc1") makes it a preview release. The version is signed
// inside the release (its VERSION file), so this is the release's signed channel.
bool isStableVersion(std::string_view version);

// "Kalvora-" or "Kalvora-Alpha-", then "Teacher" or "Student", then ".tar.gz".
std::string assetName(const BuildIdentity& build);
// Whether the URL's path ends in ".tar.gz" (any letter case).
bool isArchiveURL(std::string_view url);

// A release object of the REST interface turned into an UpdateInfo: the first fitting archive
// asset, or the release page when there is none.
UpdateInfo makeInfo(const nlohmann::json& release, const std::string& tag,
                    const BuildIdentity& build, const std::string& repositoryPage);

// Which request a channel makes, and how its answer is read.
struct ReleaseQuery {
    std::string path;        // below the API base
    bool isList = false;     // a list of releases rather than one
    bool alphaOnly = false;  // from a list: the first whose tag contains "alpha"
};
ReleaseQuery query(std::optional<Channel> channel, const BuildIdentity& build);
// Whether a release of `version` is one the query may give: "releases/latest" only stable
// releases, the alpha list only versions that contain "alpha", the preview list any.
bool fitsQuery(std::string_view version, const ReleaseQuery& query);
// The release the answer names, or nothing.
std::optional<UpdateInfo> selectRelease(const ReleaseQuery& query, const nlohmann::json& answer,
                                        const BuildIdentity& build,
                                        const std::string& repositoryPage);

// The newest suitable release, whatever its version; nothing when the service gave no usable
// answer. "releases/latest" falls back to the web page's redirect to the latest tag.
std::optional<UpdateInfo> check(HttpClient& http, const Endpoints& endpoints,
                                std::optional<Channel> channel, const BuildIdentity& build,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace UpdateChecker

}  // namespace kalvora::update
