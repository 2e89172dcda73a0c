/*
 * Finds the newest release that suits the running build, using the REST answers of the release
 * repository. Settings supply the endpoints and the preferred channel. query() chooses between the
 * single "latest" release and a list of ten. fetchJSON fetches and parses the answer, and
 * selectRelease hands the chosen release object to makeInfo, which picks the asset for this build.
 * check falls back to the redirect of the latest-release web page only for the single-release
 * query. nums, isOlder, normalize and isStableVersion compare and classify version tags.
 */
#include "update/UpdateChecker.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/NumberText.hpp"
#include "runtime/SettingsStore.hpp"
#include "update/HttpClient.hpp"

namespace kalvora::update::UpdateChecker {

using nlohmann::json;

// Any value other than stable maps to "preview". These are the texts stored under
// channelDefaultsKey, and channelFromRaw accepts exactly these two, case included.
std::string_view rawValue(Channel channel) {
    return channel == Channel::stable ? "stable" : "preview";
}

std::optional<Channel> channelFromRaw(std::string_view raw) {
    if (raw == "stable")
        return Channel::stable;
    if (raw == "preview")
        return Channel::preview;
    return std::nullopt;
}

Endpoints Endpoints::fromSettings(runtime::SettingsStore& settings) {
    Endpoints e;
    e.apiBase = settings.string(apiBaseKey).value_or(std::string(defaultAPIBase));
    if (e.apiBase.empty() || e.apiBase.back() != '/')
        e.apiBase += '/';
    std::string web = settings.string(webBaseKey).value_or(std::string(defaultWebBase));
    while (!web.empty() && web.back() == '/')
        web.pop_back();
    e.repositoryPage = web + "/" + std::string(repositoryOwner) + "/" + std::string(repositoryName);
    return e;
}

std::optional<Channel> preferredChannel(runtime::SettingsStore& settings) {
    const auto raw = settings.string(channelDefaultsKey);
    return raw ? channelFromRaw(*raw) : std::nullopt;
}
std::optional<Channel> preferredChannel() {
    return preferredChannel(runtime::SettingsStore::standard());
}

bool setPreferredChannel(runtime::SettingsStore& settings, std::optional<Channel> channel) {
    if (!channel)
        return settings.remove(channelDefaultsKey);
    return settings.setString(channelDefaultsKey, rawValue(*channel));
}
bool setPreferredChannel(std::optional<Channel> channel) {
    return setPreferredChannel(runtime::SettingsStore::standard(), channel);
}

// Characters other than digits act only as separators, so "v1.10-rc2" gives {1, 10, 2}. The check
// keeps value * 10 + digit within int64. An overflowing run is still consumed but left out, which
// shifts the positions after it.
std::vector<std::int64_t> nums(std::string_view version) {
    std::vector<std::int64_t> out;
    std::size_t i = 0;
    while (i < version.size()) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        std::int64_t value = 0;
        bool fits = true;
        for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
            const int digit = version[i] - '0';
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                fits = false;
            if (fits)
                value = value * 10 + digit;
        }
        if (fits)
            out.push_back(value);
    }
    return out;
}

// Example: "1.9.3" against "1.10" differ first at index 1, where 9 < 10, so it is older. Equal
// lists give false.
bool isOlder(std::string_view a, std::string_view than) {
    const auto x = nums(a);
    const auto y = nums(than);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::int64_t p = i < x.size() ? x[i] : 0;
        const std::int64_t q = i < y.size() ? y[i] : 0;
        if (p != q)
            return p < q;
    }
    return false;
}

// Lower-casing happens first, so "V1.2" also becomes "1.2". Only one "v" is removed.
std::string normalize(std::string_view version) {
    std::string out = runtime::lowercasedASCII(runtime::trimmed(version));
    if (!out.empty() && out.front() == 'v')
        out.erase(0, 1);
    return out;
}

// The check runs on the normalized text, so " v1.2 " counts as stable, while ".1" and "1." do not.
bool isStableVersion(std::string_view version) {
    const std::string v = normalize(version);
    return !v.empty() && v.front() != '.' && v.back() != '.' &&
           v.find_first_not_of("0123456789.") == std::string::npos;
}

std::string assetName(const BuildIdentity& build) {
    return std::string(build.isAlpha() ? "Kalvora-Alpha-" : "Kalvora-") +
           (build.isTeacher() ? "Teacher" : "Student") + std::string(archiveSuffix);
}

// The query and fragment are cut off first: ".../x.TAR.GZ?dl=1" is an archive URL.
bool isArchiveURL(std::string_view url) {
    const auto end = url.find_first_of("?#");
    const std::string path = runtime::lowercasedASCII(url.substr(0, end));
    return path.ends_with(archiveSuffix);
}

// url starts as the release page, so the result always has something to open even when no asset
// fits; size stays empty unless a fitting asset announces one.
UpdateInfo makeInfo(const json& release, const std::string& tag, const BuildIdentity& build,
                    const std::string& repositoryPage) {
    UpdateInfo info;
    info.version = tag;
    info.isRelease = true;
    const auto pageIt = release.is_object() ? release.find("html_url") : release.end();
    info.pageURL = release.is_object() && pageIt != release.end() && pageIt->is_string()
                       ? pageIt->get<std::string>()
                       : repositoryPage + "/releases/latest";
    info.url = info.pageURL;

    const auto assetsIt = release.is_object() ? release.find("assets") : release.end();
    if (!release.is_object() || assetsIt == release.end() || !assetsIt->is_array())
        return info;
    struct Asset {
        std::string url;
        std::optional<std::uint64_t> size;
    };
    // Takes the first asset whose lower-cased name ends in the archive suffix and whose "teacher"
    // mention matches the build. With matchAlpha, the "alpha" mention must match too. The second
    // pass drops that test, so an alpha Student build falls back to "Kalvora-Student.tar.gz" when
    // no alpha archive is offered.
    const auto pick = [&](bool matchAlpha) -> std::optional<Asset> {
        for (const auto& asset : *assetsIt) {
            if (!asset.is_object())
                continue;
            const auto name = asset.find("name");
            const auto url = asset.find("browser_download_url");
            if (name == asset.end() || !name->is_string() || url == asset.end() ||
                !url->is_string())
                continue;
            const std::string lower = runtime::lowercasedASCII(name->get<std::string>());
            if (!lower.ends_with(archiveSuffix))
                continue;
            if ((lower.find("teacher") != std::string::npos) != build.isTeacher())
                continue;
            if (matchAlpha && (lower.find("alpha") != std::string::npos) != build.isAlpha())
                continue;
            Asset chosen{url->get<std::string>(), std::nullopt};
            // Only a positive whole number is an announced size; anything else announces none
            // and leaves the download under the general ceiling.
            const auto size = asset.find("size");
            // The value is checked to be a positive integer before it is read as unsigned.
            if (size != asset.end() && size->is_number_integer() && size->get<std::int64_t>() > 0)
                chosen.size = size->get<std::uint64_t>();
            return chosen;
        }
        return std::nullopt;
    };
    std::optional<Asset> chosen = pick(true);
    if (!chosen)
        chosen = pick(false);
    if (chosen) {
        info.url = chosen->url;
        info.size = chosen->size;
    }
    return info;
}

// The preview channel, or no preference on an alpha build, lists ten releases, and only an alpha
// build restricts that list to alpha tags. A stable preference asks for "releases/latest" even on
// an alpha build.
ReleaseQuery query(std::optional<Channel> channel, const BuildIdentity& build) {
    const bool list = channel == Channel::preview || (!channel && build.isAlpha());
    if (!list)
        return {"releases/latest", false, false};
    return {"releases?per_page=10", true, build.isAlpha()};
}

bool fitsQuery(std::string_view version, const ReleaseQuery& q) {
    if (!q.isList)
        return isStableVersion(version);
    if (q.alphaOnly)
        return runtime::lowercasedASCII(version).find("alpha") != std::string::npos;
    return true;
}

namespace {
std::optional<std::string> tagOf(const json& release) {
    if (!release.is_object())
        return std::nullopt;
    const auto tag = release.find("tag_name");
    if (tag == release.end() || !tag->is_string())
        return std::nullopt;
    return tag->get<std::string>();
}
}  // namespace

// From a list, the first release with a string tag (containing "alpha" when alphaOnly) is taken,
// in the order the service returned. An answer that is not an array gives nothing.
std::optional<UpdateInfo> selectRelease(const ReleaseQuery& q, const json& answer,
                                        const BuildIdentity& build,
                                        const std::string& repositoryPage) {
    if (!q.isList) {
        const auto tag = tagOf(answer);
        if (!tag)
            return std::nullopt;
        return makeInfo(answer, *tag, build, repositoryPage);
    }
    if (!answer.is_array())
        return std::nullopt;
    for (const auto& release : answer) {
        const auto tag = tagOf(release);
        if (!tag)
            continue;
        if (q.alphaOnly && runtime::lowercasedASCII(*tag).find("alpha") == std::string::npos)
            continue;
        return makeInfo(release, *tag, build, repositoryPage);
    }
    return std::nullopt;
}

namespace {

// The parsed body of a 200 answer, or nothing.
std::optional<json> fetchJSON(HttpClient& http, const Endpoints& endpoints, const std::string& path,
                              const std::atomic<bool>* cancel) {
    std::vector<std::string> headers{"Accept: " + std::string(apiMediaType)};
    // The token header is added only when the variable is set and not empty.
    if (const char* token = std::getenv(apiTokenVariable); token != nullptr && token[0] != '\0')
        headers.push_back("Authorization: Bearer " + std::string(token));
    const auto result = http.get(endpoints.apiBase + path, headers, cancel);
    if (!result.response || result.response->status != 200 || result.response->body.empty())
        return std::nullopt;
    // With exceptions turned off, malformed JSON yields a discarded value instead of throwing.
    json parsed = json::parse(result.response->body, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// The web page of the latest release redirects to its tag's page: ".../releases/tag/v1.2".
std::optional<UpdateInfo> latestFromWebPage(HttpClient& http, const Endpoints& endpoints,
                                            const BuildIdentity& build,
                                            const std::atomic<bool>* cancel) {
    const auto result =
        http.get(endpoints.repositoryPage + "/releases/latest", {"Accept: text/html"}, cancel);
    if (!result.response)
        return std::nullopt;
    // Works from the address reached after redirects, whatever the response status. The address is
    // split into its path segments, and the last segment is the tag when a "tag" segment precedes
    // it. For example, ".../o/r/releases/tag/v1.2/" gives the tag "v1.2". The download URL is
    // built from assetName, and the size is unknown.
    std::string url = result.response->effectiveURL;
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme = url.find("://");
    const auto pathStart = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (pathStart == std::string::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    for (std::size_t start = pathStart + 1; start <= url.size();) {
        const auto slash = url.find('/', start);
        const std::string part =
            url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (std::find(parts.begin(), parts.end(), "tag") == parts.end() || parts.back() == "tag")
        return std::nullopt;
    const std::string tag = parts.back();
    return UpdateInfo{
        tag, endpoints.repositoryPage + "/releases/download/" + tag + "/" + assetName(build),
        endpoints.repositoryPage + "/releases/tag/" + tag, true, std::nullopt};
}

}  // namespace

std::optional<UpdateInfo> check(HttpClient& http, const Endpoints& endpoints,
                                std::optional<Channel> channel, const BuildIdentity& build,
                                const std::atomic<bool>* cancel) {
    const ReleaseQuery q = query(channel, build);
    const auto answer = fetchJSON(http, endpoints, q.path, cancel);
    std::optional<UpdateInfo> info;
    if (answer)
        info = selectRelease(q, *answer, build, endpoints.repositoryPage);
    // The web-page fallback applies only to the single-release query; a failed list query gives
    // nothing.
    if (!info && !q.isList)
        info = latestFromWebPage(http, endpoints, build, cancel);
    return info;
}

}  // namespace kalvora::update::UpdateChecker
