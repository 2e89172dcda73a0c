/*
 * Tests the update checker's pure functions and its settings lookups. Versions compare as runs of
 * digits after normalization, and a channel picks both the request path and the release taken from
 * a list answer. A build identity picks the archive asset and says whether it is an alpha build,
 * and an asset's announced size is kept only when valid. Channel preference and endpoint overrides
 * are read from a settings file. Most tests loop over a table of cases and print the input on
 * failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"
#include "update/UpdateChecker.hpp"

namespace kalvora::update {
namespace {

using nlohmann::json;
namespace UC = UpdateChecker;

// The three identities share a version and differ only in bundle identifier, which alone decides
// alpha handling and asset names.
const BuildIdentity teacher{"1.0.0", "org.kalvora.teacher"};
const BuildIdentity alphaTeacher{"1.0.0", "org.kalvora.teacher.alpha"};
const BuildIdentity student{"1.0.0", "org.kalvora.student"};
// Repository page used when a release has no archive: its /releases/latest address is returned.
const std::string page = "https://example.test/kalvora/kalvora";

TEST(UpdateChecker, VersionsCompareByTheirRunsOfDigits) {
    struct Case {
        const char* a;
        const char* b;
        bool older;
    };
    // Missing trailing runs count as zero, so 2.0 and 2.0.0 are equal and neither is older. A
    // leading v is ignored. "v1.2-alpha.3" gives runs 1,2,3 against 1,2,10, so it is older. The
    // overlong run is dropped, leaving 1,5 against 1,6, which is older.
    const Case cases[] = {
        {"1.9.3", "1.10", true},
        {"1.9.3", "v1.10", true},
        {"1.10", "1.9.3", false},
        {"2.0.0", "2.0", false},
        {"2.0.0", "v2.0", false},
        {"2.0", "2.0.0", false},
        {"2.0.0", "2.0.1", true},
        {"2.0.0", "v2.0.1-alpha", true},
        {"", "0.0.1", true},
        {"", "", false},
        {"1.0", "1.0.0.0.1", true},
        {"v1.2-alpha.3", "1.2-alpha.10", true},
        // A run too long for an integer is skipped, not wrapped around.
        {"1.99999999999999999999999.5", "1.6", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UC::isOlder(c.a, c.b), c.older) << c.a << " vs " << c.b;
    // Every digit run counts, including the 3 in rc3.
    EXPECT_EQ(UC::nums("v10.2-rc3"), (std::vector<std::int64_t>{10, 2, 3}));
    // Surrounding whitespace and a leading v or V are dropped; "v" alone leaves nothing.
    EXPECT_EQ(UC::normalize("  V2.0.1\n"), "2.0.1");
    EXPECT_EQ(UC::normalize("v"), "");
    // This build's version is configured, and compares with itself as up to date.
    EXPECT_FALSE(UC::localDisplayVersion().empty());
    EXPECT_FALSE(UC::isOlder(UC::localDisplayVersion(), "v" + UC::localDisplayVersion()));
}

TEST(UpdateChecker, ChannelChoosesTheRequestAndTheRelease) {
    // The first entry is flagged prerelease; the alpha entry carries no flag, only its tag.
    const json list = json::array({
        {{"tag_name", "v3.0.0-beta"}, {"prerelease", true}},
        {{"tag_name", "v2.5.0-Alpha.2"}},
        {{"tag_name", "v2.4.0"}},
    });
    struct Case {
        std::optional<UC::Channel> channel;
        BuildIdentity build;
        std::string path;
        std::optional<std::string> picked;  // from the list answer
    };
    // Stable always asks for releases/latest. Preview always asks for a list. With no choice, an
    // alpha build asks for a list and a normal build asks for latest. An alpha build takes the
    // alpha tag and passes over the newer v3.0.0-beta.
    const Case cases[] = {
        {UC::Channel::stable, teacher, "releases/latest", std::nullopt},
        {UC::Channel::stable, alphaTeacher, "releases/latest", std::nullopt},
        // Preview on a normal build takes the newest release, pre-release or not.
        {UC::Channel::preview, teacher, "releases?per_page=10", "v3.0.0-beta"},
        {UC::Channel::preview, alphaTeacher, "releases?per_page=10", "v2.5.0-Alpha.2"},
        {std::nullopt, alphaTeacher, "releases?per_page=10", "v2.5.0-Alpha.2"},
        {std::nullopt, teacher, "releases/latest", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto q = UC::query(c.channel, c.build);
        EXPECT_EQ(q.path, c.path);
        // Latest answers are not taken from the list, so only list queries are checked.
        if (!c.picked)
            continue;
        const auto info = UC::selectRelease(q, list, c.build, page);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->version, *c.picked);
    }
    // A list with no alpha tag gives nothing to an alpha build; a latest answer without a tag
    // gives nothing either.
    const json noAlpha = json::array({{{"tag_name", "v2.4.0"}}});
    EXPECT_FALSE(
        UC::selectRelease(UC::query(std::nullopt, alphaTeacher), noAlpha, alphaTeacher, page));
    EXPECT_FALSE(UC::selectRelease(UC::query(UC::Channel::stable, teacher), json{{"name", "x"}},
                                   teacher, page));
    EXPECT_FALSE(
        UC::selectRelease(UC::query(UC::Channel::preview, teacher), json::object(), teacher, page));
}

TEST(UpdateChecker, MakeInfoPicksTheArchiveOfThisKindOfBuild) {
    const auto asset = [](const std::string& name) {
        return json{{"name", name}, {"browser_download_url", "https://dl.test/" + name}};
    };
    // Besides the expected archives, the assets include a disk image, an upper-case .TAR.GZ name,
    // and an entry with no download URL.
    const json release = {
        {"html_url", "https://example.test/releases/tag/v2.0.0"},
        {"assets",
         json::array({asset("Kalvora-Teacher-2.0.0.dmg"), asset("Kalvora-Student-2.0.0.tar.gz"),
                      asset("Kalvora-Alpha-Teacher-2.0.0.tar.gz"),
                      asset("Kalvora-Teacher-2.0.0.TAR.GZ"),
                      json{{"name", "Kalvora-Teacher-x.tar.gz"}}})},
    };
    struct Case {
        BuildIdentity build;
        std::string url;
    };
    // The normal teacher build gets the upper-case .TAR.GZ, not the student or alpha archives, so
    // the extension matches regardless of case.
    const Case cases[] = {
        {teacher, "https://dl.test/Kalvora-Teacher-2.0.0.TAR.GZ"},
        {alphaTeacher, "https://dl.test/Kalvora-Alpha-Teacher-2.0.0.tar.gz"},
        {student, "https://dl.test/Kalvora-Student-2.0.0.tar.gz"},
    };
    for (const auto& c : cases) {
        const auto info = UC::makeInfo(release, "v2.0.0", c.build, page);
        EXPECT_EQ(info.url, c.url) << c.build.bundleIdentifier;
        EXPECT_EQ(info.version, "v2.0.0");
        EXPECT_EQ(info.pageURL, "https://example.test/releases/tag/v2.0.0");
        EXPECT_TRUE(info.isRelease);
    }
    // Only an alpha archive for a normal build: the second pass takes it.
    const json onlyAlpha = {{"assets", json::array({asset("Kalvora-Alpha-Teacher.tar.gz")})}};
    EXPECT_EQ(UC::makeInfo(onlyAlpha, "v2", teacher, page).url,
              "https://dl.test/Kalvora-Alpha-Teacher.tar.gz");
    // No archive at all: the release page, which is the latest page when the release has none.
    const json none = {{"assets", json::array({asset("Kalvora-Teacher.dmg")})}};
    const auto info = UC::makeInfo(none, "v2", teacher, page);
    // With no archive, both the URL and the page fall back to the repository's latest-release
    // page.
    EXPECT_EQ(info.url, page + "/releases/latest");
    EXPECT_EQ(info.pageURL, info.url);
}

TEST(UpdateChecker, TheAssetsAnnouncedSizeBoundsItsDownload) {
    const auto release = [](const json& size) {
        json asset = {{"name", "Kalvora-Teacher.tar.gz"},
                      {"browser_download_url", "https://dl.test/Kalvora-Teacher.tar.gz"}};
        if (!size.is_null())
            asset["size"] = size;
        return json{{"assets", json::array({asset})}};
    };
    struct Case {
        json size;
        std::optional<std::uint64_t> announced;
    };
    // Only a positive integer is kept as the announced size. Zero, a negative number, a numeric
    // string, a fraction or a missing field give nothing.
    const Case cases[] = {
        {52'428'800, 52'428'800}, {json(), std::nullopt}, {0, std::nullopt},
        {-5, std::nullopt},       {"1234", std::nullopt}, {12.5, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UC::makeInfo(release(c.size), "v2", teacher, page).size, c.announced) << c.size;
}

TEST(UpdateChecker, AVersionsChannelIsPartOfItsText) {
    struct Case {
        const char* version;
        bool stable;
        bool alpha;  // fits the alpha list
    };
    // A stable version is optional whitespace and v, then dot-separated numbers. A suffix, build
    // metadata, "rc" without a dash, an empty string, a bare v or a trailing dot all make it not
    // stable.
    const Case cases[] = {
        {"2.0.0", true, false},
        {"v1.10", true, false},
        {" V3 \n", true, false},
        {"2.0.0-beta.1", false, false},
        {"2.0.0-Alpha.2", false, true},
        {"1.4rc1", false, false},
        {"2.0.0+build5", false, false},
        {"", false, false},
        {"v", false, false},
        {"2.0.", false, false},
    };
    const UC::ReleaseQuery latest{"releases/latest", false, false};
    // The two list queries differ only in their last flag. With it set, only alpha versions fit;
    // without it, every string fits, even an empty one.
    const UC::ReleaseQuery alphaList{"releases?per_page=10", true, true};
    const UC::ReleaseQuery previewList{"releases?per_page=10", true, false};
    for (const auto& c : cases) {
        EXPECT_EQ(UC::isStableVersion(c.version), c.stable) << c.version;
        EXPECT_EQ(UC::fitsQuery(c.version, latest), c.stable) << c.version;
        EXPECT_EQ(UC::fitsQuery(c.version, alphaList), c.alpha) << c.version;
        EXPECT_TRUE(UC::fitsQuery(c.version, previewList)) << c.version;
    }
}

TEST(UpdateChecker, AssetNamesAndArchiveURLs) {
    EXPECT_EQ(UC::assetName(teacher), "Kalvora-Teacher.tar.gz");
    EXPECT_EQ(UC::assetName(alphaTeacher), "Kalvora-Alpha-Teacher.tar.gz");
    EXPECT_EQ(UC::assetName(student), "Kalvora-Student.tar.gz");
    // The check ignores case, the query and the fragment. A .tar.gz in the middle of the path does
    // not count.
    EXPECT_TRUE(UC::isArchiveURL("https://x/a/Kalvora-Teacher.TAR.GZ?token=1#f"));
    EXPECT_FALSE(UC::isArchiveURL("https://x/releases/tag/v2"));
    EXPECT_FALSE(UC::isArchiveURL("https://x/a.tar.gz/page"));
}

TEST(UpdateChecker, ChannelPreferenceIsStoredUnderItsKey) {
    testing::TempDir dir;
    runtime::SettingsStore settings(dir / "settings.json");
    EXPECT_EQ(UC::preferredChannel(settings), std::nullopt);
    ASSERT_TRUE(UC::setPreferredChannel(settings, UC::Channel::preview));
    EXPECT_EQ(settings.string("kalvora.updateChannel"), "preview");
    EXPECT_EQ(UC::preferredChannel(settings), UC::Channel::preview);
    // An unknown stored value reads back as no preference. Setting no preference removes the key
    // altogether.
    settings.setString("kalvora.updateChannel", "nightly");
    EXPECT_EQ(UC::preferredChannel(settings), std::nullopt);
    ASSERT_TRUE(UC::setPreferredChannel(settings, std::nullopt));
    EXPECT_FALSE(settings.contains("kalvora.updateChannel"));
}

TEST(UpdateChecker, EndpointsComeFromTheSettings) {
    testing::TempDir dir;
    runtime::SettingsStore settings(dir / "settings.json");
    auto e = UC::Endpoints::fromSettings(settings);
    EXPECT_EQ(e.apiBase, "https://api.github.com/repos/kalvora/kalvora/");
    EXPECT_EQ(e.repositoryPage, "https://github.com/kalvora/kalvora");
    settings.setString(UC::apiBaseKey, "https://127.0.0.1:8443/api");
    settings.setString(UC::webBaseKey, "https://127.0.0.1:8443/");
    e = UC::Endpoints::fromSettings(settings);
    // A trailing slash is added to the API base when it has none. The repository page is built
    // from the web base without doubling its slash.
    EXPECT_EQ(e.apiBase, "https://127.0.0.1:8443/api/");
    EXPECT_EQ(e.repositoryPage, "https://127.0.0.1:8443/kalvora/kalvora");
}

}  // namespace
}  // namespace kalvora::update
