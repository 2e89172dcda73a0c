// What a release service that is not on our side can do to the updater, and what it gets: an
// older signed release announced as newer, a flood or a trickle instead of an archive, a gzip
// bomb, links that lead out, and an installation whose trusted key file is not a plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>

#include "ReleaseFixture.hpp"
#include "support/DiagLogTail.hpp"
#include "update/BundleFile.hpp"
#include "update/HttpClient.hpp"
#include "update/ReleaseSignature.hpp"
#include "update/TransferWatchdog.hpp"
#include "update/UpdateChecker.hpp"

namespace kalvora::update {
namespace {

using Kind = UpdateError::Kind;
using Clock = std::chrono::steady_clock;
using Verdict = TransferWatchdog::Verdict;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the wall-clock seconds since start as a fraction, so each test can check that a limit
// ended the transfer within a few seconds instead of waiting out the server.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- The stall and rate rules in made-up time: no test waits 30 s.

TEST(TransferWatchdog, SilenceStallsAndADribbleIsTooSlow) {
    // One delivery of bytes to the watchdog at a made-up offset in seconds; no real clock is read
    // anywhere in this test.
    struct Arrival {
        double at;  // seconds after the start
        std::uint64_t bytes;
    };
    // Builds evenly spaced arrivals at step, 2·step, … up to until. The 1e-9 slack keeps the last
    // step from being lost to floating-point drift: step 0.5 up to 59.5 gives 119 arrivals.
    const auto every = [](double step, double until, std::uint64_t bytes) {
        std::vector<Arrival> out;
        for (double t = step; t <= until + 1e-9; t += step)
            out.push_back({t, bytes});
        return out;
    };
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        double askedAt;
        Verdict verdict;
    };
    // The first minute brings 2000 bytes each second (120 000 bytes). Then arrivals at 70, 80, …
    // 110 s bring 1000 bytes each, so the second minute holds only 5000 bytes. No gap reaches 30
    // s, so the check at 120 s must answer tooSlow rather than stalled.
    std::vector<Arrival> fastThenSlow = every(1, 60, 2000);
    for (const auto& a : every(10, 50, 1000))
        fastThenSlow.push_back({60 + a.at, a.bytes});
    // 29.9 s is ok but 30.0 s is stalled, so the stall bound is inclusive. After the arrival at 20
    // s, the timer restarts: 49.9 s is ok and 50.0 s is stalled. The dribble brings 119 bytes in
    // 60 s, never silent for 30 s, yet far below 65 536.
    const std::vector<Case> cases = {
        {"nothing yet, just under 30 s", {}, 29.9, Verdict::ok},
        {"nothing for 30 s", {}, 30.0, Verdict::stalled},
        {"a byte starts the 30 s again", {{20, 70'000}}, 49.9, Verdict::ok},
        {"30 s after the last byte", {{20, 70'000}}, 50.0, Verdict::stalled},
        {"2 bytes a second never stall, but are too slow", every(0.5, 59.5, 1), 60.0,
         Verdict::tooSlow},
        {"2000 bytes a second for two minutes", every(1, 120, 2000), 120.0, Verdict::ok},
        {"a fast minute does not excuse a slow one", fastThenSlow, 120.0, Verdict::tooSlow},
    };
    const DownloadLimits limits;  // the updater's own: 30 s, 64 KiB a minute
    for (const auto& c : cases) {
        // A default time_point serves as time zero; every time handed to the watchdog is derived
        // from it.
        const Clock::time_point start{};
        // Converts fractional seconds to the clock's integer ticks. duration_cast truncates, so
        // 29.9 s lands just below 30 s and never rounds up past the bound.
        const auto at = [&](double s) {
            return start +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
        };
        // Each case gets a fresh watchdog, so arrivals from an earlier case cannot keep a later
        // one alive.
        TransferWatchdog watchdog(limits, start);
        for (const auto& a : c.arrivals) {
            // The client asks whenever bytes arrive, as libcurl's progress calls do.
            watchdog.received(a.bytes, at(a.at));
            // Each arrival must itself pass the check, so a stalled or tooSlow verdict can only
            // come from the final question at askedAt.
            ASSERT_EQ(watchdog.check(at(a.at)), Verdict::ok) << c.what << " at " << a.at;
        }
        EXPECT_EQ(watchdog.check(at(c.askedAt)), c.verdict) << c.what;
    }
    // The texts carry the limits' own numbers: 65536 bytes is the 64 KiB minimum per 60 s window.
    // The 500 ms case shows that a sub-second timeout is printed as 0.5.
    EXPECT_EQ(limits.stallText(), "超過 30 秒未收到任何資料");
    EXPECT_EQ(limits.slowText(), "傳輸過慢：60 秒內收到不到 65536 位元組");
    EXPECT_EQ(DownloadLimits{.stallTimeout = 500ms}.stallText(), "超過 0.5 秒未收到任何資料");
    // 1 << 30 is 1073741824 bytes, the figure the flood's error text reports later.
    EXPECT_EQ(limits.maxBytes, std::uint64_t{1} << 30);
}

// --- The installation's files, read without following links.

TEST(BundleFile, OnlyARegularFileReachedWithoutALinkIsRead) {
    testing::TempDir dir;
    const fs::path bundle = dir / "bundle";
    // Rebuilds the bundle from scratch for each case. It also places decoy files outside the
    // bundle, so content read by following a link would come back as "elsewhere".
    const auto reset = [&] {
        fs::remove_all(bundle);
        fs::create_directories(bundle / "share" / "kalvora");
        fs::create_directories(dir / "elsewhere" / "kalvora");
        testing::writeFile(dir / "elsewhere" / "key.pem", "elsewhere");
        testing::writeFile(dir / "elsewhere" / "kalvora" / "key.pem", "elsewhere");
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::optional<std::string> content;
        std::string why;
    };
    const fs::path file = bundle / "share" / "kalvora" / "key.pem";
    // A case expects either the content with an empty reason, or no content with a reason. When a
    // folder on the way is the link, the reason names that folder, kalvora, not the file.
    const std::vector<Case> cases = {
        {"a regular file", [&] { testing::writeFile(file, "key"); }, "key", ""},
        {"a link to a file", [&] { fs::create_symlink(dir / "elsewhere" / "key.pem", file); },
         std::nullopt, "是符號連結"},
        {"a folder on the way is a link",
         [&] {
             // The real folder has to go first, so that the link can take its name.
             fs::remove_all(bundle / "share" / "kalvora");
             fs::create_directory_symlink(dir / "elsewhere" / "kalvora",
                                          bundle / "share" / "kalvora");
         },
         std::nullopt, "kalvora 是符號連結"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt, "是 FIFO"},
        {"a folder", [&] { fs::create_directory(file); }, std::nullopt, "是資料夾"},
        {"too large", [&] { testing::writeFile(file, std::string(2000, 'k')); }, std::nullopt,
         "過大"},
        {"missing", [] {}, std::nullopt, "不存在"},
    };
    // reset() runs before each case, so a link, FIFO or folder left by one case never meets the
    // next.
    for (const auto& c : cases) {
        reset();
        c.make();
        // The reason starts empty on every case, and it must still be empty after the regular file
        // is read.
        std::string why;
        // 1000 is the size limit; the "too large" case writes 2000 bytes.
        EXPECT_EQ(BundleFile::read(bundle, "share/kalvora/key.pem", 1000, &why), c.content)
            << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
    reset();
    testing::writeFile(file, "key");
    std::string why;
    // A ".." component is refused as a bad path, even though it would resolve to the same regular
    // file that was just read successfully.
    EXPECT_FALSE(BundleFile::read(bundle, "share/../share/kalvora/key.pem", 1000, &why));
    EXPECT_EQ(why, "路徑不正確");
}

// --- The HTTP client's limits against the test's release server.

class DownloadLimits_ : public testing::ReleaseFixture {};

TEST_F(DownloadLimits_, AFloodAStallAndADribbleEndEarlyWithLittleWritten) {
    // 100 000 bytes, served by the stall, rate and plain routes below.
    testing::writeFile(serverRoot / "small.bin", std::string(100'000, 's'));
    // 10^15 is announced as Content-Length, far above the default 1 GiB cap.
    const std::int64_t petabyte = 1'000'000'000'000'000;
    struct Case {
        const char* what;
        json route;
        DownloadLimits limits;
        HttpResult::Limit limit;
        std::uint64_t mostWritten;
    };
    // When a too-large Content-Length is announced, the download is refused before any body is
    // written, so at most 0 bytes may land. With no Content-Length, the client can only stop once
    // the cap is reached, so up to 1 MiB may land. The stall and rate cases may write at most the
    // bytes sent before silence, or one window's minimum.
    const std::vector<Case> cases = {
        {"Content-Length 10^15",
         {{"stream", 256 << 20}, {"length", petabyte}},
         {},
         HttpResult::Limit::size,
         0},
        {"Content-Length above a lower cap",
         {{"stream", 2 << 20}},
         {.maxBytes = 1 << 20},
         HttpResult::Limit::size,
         0},
        {"no Content-Length, a body past the cap",
         {{"stream", 64 << 20}, {"length", nullptr}},
         {.maxBytes = 1 << 20},
         HttpResult::Limit::size,
         1 << 20},
        {"1000 bytes, then silence",
         {{"file", "small.bin"}, {"stall_after", 1000}},
         {.stallTimeout = 500ms},
         HttpResult::Limit::stall,
         1000},
        {"2 bytes a second",
         {{"file", "small.bin"}, {"rate", 2}},
         {.rateWindow = 1s, .minBytesPerWindow = 1024},
         HttpResult::Limit::rate,
         1024},
        {"a plain answer", {{"file", "small.bin"}}, {}, HttpResult::Limit::none, 100'000},
    };
    HttpClient client(HttpOptions{dir / "ca.pem", "Kalvora-Test"});
    json routes = json::object();
    // All routes are registered at once, under /case followed by the case index, before any
    // request is made.
    for (std::size_t i = 0; i < cases.size(); ++i)
        routes["/case" + std::to_string(i)] = cases[i].route;
    server->setRoutes(routes);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Every case writes to the same file, so file_size reads what this case's download left
        // behind.
        const fs::path out = dir / "out.bin";
        const auto start = Clock::now();
        // The limits are passed with each call, so one client serves every case with that case's
        // own limits.
        const auto result = client.download(server->url("/case" + std::to_string(i)), out, nullptr,
                                            nullptr, c.limits);
        const double took = secondsSince(start);
        EXPECT_EQ(result.limit, c.limit) << c.what << ": " << result.error;
        // A response is present exactly when no limit fired.
        EXPECT_EQ(result.response.has_value(), c.limit == HttpResult::Limit::none) << c.what;
        EXPECT_LE(fs::file_size(out), c.mostWritten) << c.what;
        // The short limits fire within about a second of libcurl's idle progress calls.
        EXPECT_LT(took, 5.0) << c.what;
    }
    // The server could hand the flood only to socket buffers before the client hung up.
    ASSERT_TRUE(waitUntil([&] { return sentFor("/case0").has_value(); }, 10));
    // The server tried to send 256 MiB, yet what it got out stays under 32 MiB.
    EXPECT_LT(*sentFor("/case0"), std::uint64_t{32} << 20);
}

// --- The whole preparation against a hostile release service.

UpdateInfo announced(const std::string& url, const std::string& version,
                     std::optional<std::uint64_t> size = std::nullopt) {
    // An announcement as the release service would give it, with the version and URL under test.
    // The size stays empty unless a case supplies one.
    return {version, url, {}, true, size};
}

class UntrustedRelease : public testing::ReleaseFixture {
  protected:
    // Starts the asynchronous preparation and waits for its callback. The call itself must report
    // that it started. If no callback arrives, a fileError outcome is returned, so the test fails
    // its assertions rather than reading an empty value.
    Outcome<fs::path> prepare(UpdateService& service, const UpdateInfo& release) {
        // Set from the callback; staying empty means the callback has not run yet.
        std::optional<Outcome<fs::path>> outcome;
        EXPECT_TRUE(service.downloadAndPrepareInPlaceUpdate(
            release, nullptr, [&](const Outcome<fs::path>& o) { outcome = o; }));
        EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(UpdateError::of(Kind::fileError, "no outcome"));
    }
    // A release of `version` signed by the release key, served as /dl/NAME and /dl/NAME.sig.
    std::string serveSigned(const std::string& name, const std::string& version,
                            json extra = json::object()) {
        const fs::path archive = makeArchive(name, version, releaseKey.publicKey);
        sign(archive, releaseKey.privateKey);
        json route = {{"file", name}};
        // Extra route settings are merged over the plain file route, so a case can make the signed
        // archive stall or drip.
        route.update(extra);
        routes["/dl/" + name] = route;
        routes["/dl/" + name + ".sig"] = {{"file", name + ".sig"}};
        // The whole member map is sent each time, so routes added earlier, including ones added
        // directly to routes, stay served.
        server->setRoutes(routes);
        return "/dl/" + name;
    }
    // A refused preparation must leave the installed tree unchanged by digest, leave staging
    // absent or empty, and leave no work folders in temp.
    void expectNothingTouched(const std::string& before, const std::string& what) {
        EXPECT_EQ(testing::treeDigest(prefix), before) << what;
        EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << what;
        EXPECT_TRUE(fs::is_empty(temp)) << what << ": work folders left behind";
    }

    // Every route registered so far, since setRoutes is always handed the complete set.
    json routes = json::object();
};

TEST_F(UntrustedRelease, ARollbackOrTheSameVersionAgainIsRefused) {
    // downloaded records whether the archive was fetched. A tag that is already not newer, or not
    // on the channel, is refused before any download. The other cases are refused only after the
    // signed VERSION inside has been read.
    struct Case {
        const char* what;
        std::string tag;            // what the release service announces
        std::string signedVersion;  // the VERSION inside the signed archive
        std::optional<std::string> channel;
        std::optional<Kind> refused;  // nothing: staged
        std::string text;
        bool downloaded;
    };
    // The running version is 1.0.0. A refusal made from the announcement quotes the tag (v1.0.0).
    // A refusal made after the download quotes the signed version (0.9.0).
    const std::vector<Case> cases = {
        {"an older signed release announced as newer", "v2.0.0", "0.9.0", std::nullopt,
         Kind::notNewer, "更新檔版本（0.9.0）不比目前版本（1.0.0）新，已中止安裝", true},
        {"the running version, signed, announced as newer", "v2.0.0", "1.0.0", std::nullopt,
         Kind::notNewer, "更新檔版本（1.0.0）不比目前版本（1.0.0）新，已中止安裝", true},
        {"the running version announced", "v1.0.0", "1.0.0", std::nullopt, Kind::notNewer,
         "更新檔版本（v1.0.0）不比目前版本（1.0.0）新，已中止安裝", false},
        {"an older version announced", "v0.9", "0.9", std::nullopt, Kind::notNewer,
         "更新檔版本（v0.9）不比目前版本（1.0.0）新，已中止安裝", false},
        {"a newer release than the one announced", "v2.0.0", "3.0.0", std::nullopt,
         Kind::versionMismatch, "更新檔版本（3.0.0）與發布版本（v2.0.0）不符，已中止安裝", true},
        {"a preview release announced as stable", "v2.0.0", "2.0.0-beta.1", std::nullopt,
         Kind::channelMismatch, "更新檔版本（2.0.0-beta.1）不屬於目前的更新頻道，已中止安裝", true},
        {"a preview release on the stable channel", "v2.0.0-beta.1", "2.0.0-beta.1", "stable",
         Kind::channelMismatch, "更新檔版本（v2.0.0-beta.1）不屬於目前的更新頻道，已中止安裝",
         false},
        {"a preview release on the preview channel", "v2.0.0-beta.1", "2.0.0-beta.1", "preview",
         std::nullopt, "", true},
        {"a newer stable release", "v2.0.0", "2.0.0", std::nullopt, std::nullopt, "", true},
    };
    // One service handles every case, so each refusal must also leave it able to go on.
    auto service = makeService();
    // One digest serves all cases. Successful cases remove staging afterwards, so later refusals
    // still find it empty.
    const std::string before = testing::treeDigest(prefix);
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own file name (r0, r1, …), so sentFor reports only that case's
        // request.
        const std::string path =
            serveSigned("r" + std::to_string(n++) + ".tar.gz", c.signedVersion);
        // The channel is set or removed on every case, so no earlier case's choice carries over.
        if (c.channel)
            settings->setString(UpdateChecker::channelDefaultsKey, *c.channel);
        else
            settings->remove(UpdateChecker::channelDefaultsKey);
        testing::DiagLogTail diag;
        const auto outcome = prepare(*service, announced(server->url(path), c.tag));
        EXPECT_EQ(sentFor(path).has_value(), c.downloaded) << c.what;
        if (!c.refused) {
            ASSERT_TRUE(outcome.ok()) << c.what << ": " << outcome.error().description();
            // The staged VERSION file ends in a newline.
            EXPECT_EQ(testing::readFile(outcome.value() / "VERSION"), c.signedVersion + "\n");
            fs::remove_all(staging);
            continue;
        }
        ASSERT_FALSE(outcome.ok()) << c.what;
        EXPECT_EQ(outcome.error().kind, *c.refused) << c.what;
        EXPECT_EQ(outcome.error().description(), c.text) << c.what;
        // Each refusal is also logged: the same text, after a fixed prefix.
        EXPECT_NE(diag.text().find("更新檔版本不符合安裝條件：" + c.text), std::string::npos)
            << c.what;
        expectNothingTouched(before, c.what);
    }
}

TEST_F(UntrustedRelease, AFloodAStallOrADribbleEndsTheDownloadEarly) {
    const std::string good = serveSigned("good.tar.gz", "2.0.0");
    // Used to announce a size one byte smaller than the real archive.
    const auto goodSize = fs::file_size(serverRoot / "good.tar.gz");
    const std::int64_t petabyte = 1'000'000'000'000'000;
    routes["/flood.tar.gz"] = {{"stream", 256 << 20}, {"length", petabyte}};
    routes["/unannounced.tar.gz"] = {{"stream", 64 << 20}, {"length", nullptr}};
    routes["/stall.tar.gz"] = {{"file", "good.tar.gz"}, {"stall_after", 100}};
    routes["/drip.tar.gz"] = {{"file", "good.tar.gz"}, {"rate", 2}};
    server->setRoutes(routes);
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::uint64_t> announcedSize;
        DownloadLimits limits;
        Kind kind;
        std::string text;
    };
    // The flood is announced at 5 GiB, yet the error names the 1073741824-byte cap, so an
    // announced size never raises the cap. An announced size below the real size does lower the
    // bound, and appears in the text. Stall and rate both give downloadStalled, with the
    // watchdog's own text in parentheses.
    const std::vector<Case> cases = {
        {"Content-Length 10^15, whatever size is announced",
         "/flood.tar.gz",
         std::uint64_t{5} << 30,
         {},
         Kind::tooLarge,
         "更新檔大小超過上限（1073741824 位元組），已中止下載"},
        {"larger than the release service announced",
         good,
         goodSize - 1,
         {},
         Kind::tooLarge,
         "更新檔大小超過上限（" + std::to_string(goodSize - 1) + " 位元組），已中止下載"},
        {"no Content-Length, past the cap",
         "/unannounced.tar.gz",
         std::nullopt,
         {.maxBytes = 1 << 20},
         Kind::tooLarge,
         "更新檔大小超過上限（1048576 位元組），已中止下載"},
        {"silent after 100 bytes",
         "/stall.tar.gz",
         std::nullopt,
         {.stallTimeout = 500ms},
         Kind::downloadStalled,
         "下載更新檔失敗（超過 0.5 秒未收到任何資料）"},
        {"2 bytes a second",
         "/drip.tar.gz",
         std::nullopt,
         {.rateWindow = 1s, .minBytesPerWindow = 1024},
         Kind::downloadStalled,
         "下載更新檔失敗（傳輸過慢：1 秒內收到不到 1024 位元組）"},
    };
    const std::string before = testing::treeDigest(prefix);
    for (const auto& c : cases) {
        // A fresh service is built per case, because the limits and the tar program are fixed when
        // the service is constructed.
        auto options = serviceOptions();
        options.downloadLimits = c.limits;
        // The recording tar notes every run, so an empty record proves no archive was ever listed
        // or unpacked.
        options.tarProgram = recordingTar();
        UpdateService service(options);
        const auto start = Clock::now();
        const auto outcome =
            prepare(service, announced(server->url(c.path), "v2.0.0", c.announcedSize));
        EXPECT_LT(secondsSince(start), 5.0) << c.what;
        ASSERT_FALSE(outcome.ok()) << c.what;
        EXPECT_EQ(outcome.error().kind, c.kind) << c.what;
        EXPECT_EQ(outcome.error().description(), c.text) << c.what;
        expectNothingTouched(before, c.what);
        EXPECT_TRUE(tarRuns().empty()) << c.what;
    }
    // The flood got no further than the socket buffers.
    ASSERT_TRUE(waitUntil([&] { return sentFor("/flood.tar.gz").has_value(); }, 10));
    EXPECT_LT(*sentFor("/flood.tar.gz"), std::uint64_t{32} << 20);
}

TEST_F(UntrustedRelease, AGzipBombWithoutOurSignatureNeverReachesTar) {
    // 4 MiB that unpack to 4 GiB: listing it costs tar tens of seconds.
    const fs::path bomb = makeHostileArchive("bomb.tar.gz", "bomb", "2.0.0");
    // The bomb must stay cheap to download (under 8 MiB), so that only unpacking it would be
    // costly.
    ASSERT_LT(fs::file_size(bomb), std::uintmax_t{8} << 20);
    // Signed with a key the installation does not trust, so the signature check must fail.
    sign(bomb, otherKey.privateKey);
    routes["/bomb.tar.gz"] = {{"file", "bomb.tar.gz"}};
    routes["/bomb.tar.gz.sig"] = {{"file", "bomb.tar.gz.sig"}};
    // serveSigned sends the whole route map, so the two bomb routes added just above are served
    // too.
    const std::string good = serveSigned("good.tar.gz", "2.0.0");

    auto options = serviceOptions();
    options.tarProgram = recordingTar();
    UpdateService service(options);
    const std::string before = testing::treeDigest(prefix);
    const auto start = Clock::now();
    const auto outcome = prepare(service, announced(server->url("/bomb.tar.gz"), "v2.0.0"));
    const double took = secondsSince(start);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, Kind::signatureInvalid);
    // The signature is checked before tar sees the archive, so a bad signature means tar never
    // runs.
    EXPECT_EQ(tarRuns(), std::vector<std::string>{}) << "tar read an unverified archive";
    EXPECT_LT(took, 5.0);
    expectNothingTouched(before, "bomb");

    // The same service with the same tar stages a good release: the recording tar does run when
    // there is something verified to read.
    const auto staged = prepare(service, announced(server->url(good), "v2.0.0"));
    ASSERT_TRUE(staged.ok()) << staged.error().description();
    EXPECT_FALSE(tarRuns().empty());
}

TEST_F(UntrustedRelease, ALinkThroughALinkIsRefusedThoughItsTextStaysInside) {
    // Signed by our own key, so only the stager stands between it and the staging folder.
    const fs::path archive = makeHostileArchive("linked.tar.gz", "link_through_link", "2.0.0");
    sign(archive, releaseKey.privateKey);
    routes["/linked.tar.gz"] = {{"file", "linked.tar.gz"}};
    routes["/linked.tar.gz.sig"] = {{"file", "linked.tar.gz.sig"}};
    server->setRoutes(routes);
    auto service = makeService();
    const std::string before = testing::treeDigest(prefix);
    // Digest of a folder outside the installation, to show that nothing was written through the
    // link.
    const std::string outside = testing::treeDigest(dir / "data");
    const auto outcome = prepare(*service, announced(server->url("/linked.tar.gz"), "v2.0.0"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, Kind::unpackFailed);
    // The error names the archive entry that is the link.
    EXPECT_EQ(outcome.error().description(),
              "無法解開更新封存檔（符號連結：kalvora-teacher/bin/up）");
    expectNothingTouched(before, "link through a link");
    EXPECT_EQ(testing::treeDigest(dir / "data"), outside);
}

TEST_F(UntrustedRelease, AReleaseKeyFileThatIsNotARegularFileIsNotTrusted) {
    const std::string good = serveSigned("good.tar.gz", "2.0.0");
    const fs::path keyFile = installed / ReleaseSignature::keyFileInBundle;
    const fs::path keyFolder = keyFile.parent_path();
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: this machine cannot make it
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a link to a copy of the right key",
         [&] {
             // The copy is identical, so the link is the only thing wrong with the key.
             fs::copy_file(keyFile, dir / "key-copy.pem", fs::copy_options::overwrite_existing);
             fs::remove(keyFile);
             fs::create_symlink(dir / "key-copy.pem", keyFile);
             return true;
         },
         "是符號連結"},
        {"its folder a link to a folder with the right key",
         [&] {
             fs::rename(keyFolder, keyFolder.parent_path() / "kalvora-real");
             // The relative target resolves beside the link, so the right key is still reachable
             // through it.
             fs::create_directory_symlink("kalvora-real", keyFolder);
             return true;
         },
         "kalvora 是符號連結"},
        {"a FIFO (opening it must not block)",
         [&] {
             fs::remove(keyFile);
             // If mkfifo fails, the case is skipped, and errno is printed below.
             return ::mkfifo(keyFile.c_str(), 0600) == 0;
         },
         "是 FIFO"},
        {"a character device",
         [&] {
             fs::remove(keyFile);
             // Making a device node often needs privileges; when mknod fails, the case is skipped.
             return ::mknod(keyFile.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         },
         "是裝置檔"},
        {"a folder",
         [&] {
             fs::remove(keyFile);
             return fs::create_directory(keyFile);
         },
         "是資料夾"},
    };
    auto service = makeService();
    for (const auto& c : cases) {
        // Each case reinstalls a fresh 1.0.0 bundle with the release key, undoing the previous
        // case's link or node.
        fs::remove_all(installed);
        testing::makeBundle(prefix / "lib", "1.0.0", releaseKey.publicKey);
        // errno is read right after the call that failed inside make().
        if (!c.make()) {
            std::cout << "[  NOTE    ] cannot make " << c.what << " here (" << std::strerror(errno)
                      << "); that case is not run\n";
            continue;
        }
        // The digest is taken after the change, so the check compares against the altered
        // installation.
        const std::string before = testing::treeDigest(prefix);
        testing::DiagLogTail diag;
        const auto outcome = prepare(*service, announced(server->url(good), "v2.0.0"));
        ASSERT_FALSE(outcome.ok()) << c.what;
        // An unusable key file surfaces as signatureMismatch. The log names the key's path in the
        // bundle and the reason.
        EXPECT_EQ(outcome.error().kind, Kind::signatureMismatch) << c.what;
        EXPECT_NE(diag.text().find("目前的安裝沒有可用的發布簽章公鑰（" +
                                   std::string(ReleaseSignature::keyFileInBundle) + " " + c.why +
                                   "），無法驗證更新檔"),
                  std::string::npos)
            << c.what << ": " << diag.text();
        expectNothingTouched(before, c.what);
    }
    // The same key as a plain file is trusted again.
    fs::remove_all(installed);
    testing::makeBundle(prefix / "lib", "1.0.0", releaseKey.publicKey);
    const auto staged = prepare(*service, announced(server->url(good), "v2.0.0"));
    EXPECT_TRUE(staged.ok()) << staged.error().description();
}

}  // namespace
}  // namespace kalvora::update
