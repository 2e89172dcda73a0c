/*
 * Checks ArchiveStager from a raw tar listing down to a staged folder. parseListing turns quoted
 * listing lines into entries, and checkEntries turns entries into a Layout naming the single top
 * folder, or refuses them with an error kind. inspect does both for a real archive, and stage
 * unpacks a layout into a staging folder, optionally running a caller's check on the unpacked
 * bundle. Archives are made in a temporary folder with /bin/tar or hostile_archive.py, and the
 * tests compare error kinds or the exact descriptions a user would see.
 */
#include <gtest/gtest.h>

#include "ReleaseFixture.hpp"
#include "support/TempDir.hpp"
#include "update/ArchiveStager.hpp"

namespace kalvora::update {
namespace {

using Kind = UpdateError::Kind;
using Entry = ArchiveStager::Entry;
namespace fs = std::filesystem;

TEST(ArchiveStager, ListingNamesAreReadBackFromTheirQuotedForm) {
    // Every name and link target is quoted. Each line carries type and mode, owner, size (a
    // major,minor pair for the device), date, time and name; links add an arrow or "link to" and
    // their target.
    const std::string listing =
        "drwxr-xr-x 0/0               0 2026-12-13 08:14 \"b/\"\n"
        "-rw-r--r-- 0/0               1 2026-12-13 08:14 \"b/sp ace\\\"\\303\\251\"\n"
        "lrwxrwxrwx 0/0               0 2026-12-13 08:14 \"b/l\" -> \"x -> y\"\n"
        "hrw-r--r-- 0/0               0 2026-12-13 08:14 \"b/h\" link to \"b/sp\"\n"
        "crw-r--r-- 0/0             1,3 2026-12-13 08:14 \"b/null\"\n";
    const auto entries = ArchiveStager::parseListing(listing);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[0].type, 'd');
    // The name holds an escaped quote and octal escapes, and the entry must carry the unescaped
    // bytes, so spaces and quotes inside a name are never taken for field separators.
    EXPECT_EQ((*entries)[1].name, "b/sp ace\"\xc3\xa9");
    // The target itself contains " -> ", so only the arrow between the two quoted strings may
    // split a symlink line.
    EXPECT_EQ((*entries)[2].linkTarget, "x -> y");
    EXPECT_EQ((*entries)[3].type, 'h');
    EXPECT_EQ((*entries)[3].linkTarget, "b/sp");
    EXPECT_EQ((*entries)[4].type, 'c');
    // Anything else is not a listing we can trust.
    EXPECT_FALSE(ArchiveStager::parseListing("-rw-r--r-- 0/0 1 2026-12-13 08:14 b/unquoted\n"));
    EXPECT_FALSE(
        ArchiveStager::parseListing("lrwxrwxrwx 0/0 0 2026-12-13 08:14 \"b/l\" => \"x\"\n"));
}

TEST(ArchiveStager, EntriesThatCouldLeaveTheFolderAreRefused) {
    // The smallest accepted layout is one top folder app/ holding bin/kalvora-teacher. Each case
    // appends its extra entries to a fresh copy, so no case sees another's entries.
    const std::vector<Entry> base{
        {'d', "app/", ""}, {'d', "app/bin/", ""}, {'-', "app/bin/kalvora-teacher", ""}};
    // An empty refused means checkEntries must accept the entries and name app the bundle;
    // otherwise it must fail with that kind.
    struct Case {
        const char* what;
        std::vector<Entry> extra;
        std::optional<Kind> refused;
    };
    // Escaping paths and every link, device or fifo give unpackFailed, a second top-level entry
    // gives noAppBundleFound, and a leading "./" is still accepted as part of app.
    const std::vector<Case> cases = {
        {"plain", {}, std::nullopt},
        // A release has no links at all, not even harmless ones (see ArchiveStager).
        {"symlink inside", {{'l', "app/lib", "bin/../bin"}}, Kind::unpackFailed},
        {"link through a link",
         {{'l', "app/bin/up", ".."}, {'l', "app/escape", "bin/up/.."}},
         Kind::unpackFailed},
        {"dot prefix", {{'-', "./app/VERSION", ""}}, std::nullopt},
        {"parent", {{'-', "app/../x", ""}}, Kind::unpackFailed},
        {"absolute", {{'-', "/etc/x", ""}}, Kind::unpackFailed},
        {"hard link", {{'h', "app/x", "app/bin/kalvora-teacher"}}, Kind::unpackFailed},
        {"device", {{'c', "app/null", ""}}, Kind::unpackFailed},
        {"fifo", {{'p', "app/fifo", ""}}, Kind::unpackFailed},
        {"absolute symlink", {{'l', "app/etc", "/etc"}}, Kind::unpackFailed},
        {"symlink up and out", {{'l', "app/bin/up", "../../x"}}, Kind::unpackFailed},
        {"symlink to the folder's parent", {{'l', "app/up", ".."}}, Kind::unpackFailed},
        {"through a symlink",
         {{'l', "app/lib", "bin"}, {'-', "app/lib/x", ""}},
         Kind::unpackFailed},
        {"second folder", {{'d', "other/", ""}}, Kind::noAppBundleFound},
        {"top-level file", {{'-', "README", ""}}, Kind::noAppBundleFound},
    };
    for (const auto& c : cases) {
        auto entries = base;
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        const auto layout = ArchiveStager::checkEntries(entries);
        if (!c.refused) {
            ASSERT_TRUE(layout.ok()) << c.what << ": " << layout.error().description();
            EXPECT_EQ(layout.value().bundleName, "app");
        } else {
            ASSERT_FALSE(layout.ok()) << c.what;
            EXPECT_EQ(layout.error().kind, *c.refused) << c.what;
        }
    }
    // With no entries there is no top folder at all, which counts as noAppBundleFound, not
    // unpackFailed.
    EXPECT_EQ(ArchiveStager::checkEntries({}).error().kind, Kind::noAppBundleFound);
}

TEST(ArchiveStager, RealHostileArchivesAreRefusedBeforeAnythingIsWritten) {
    testing::TempDir dir;
    // Each kind asks hostile_archive.py for a real gzipped tar of that shape, and inspect has to
    // refuse each one from its listing.
    for (const char* kind : {"dotdot", "absolute", "symlink_out", "symlink_absolute", "hardlink",
                             "device", "through_symlink", "link_through_link", "two_folders"}) {
        const fs::path archive = dir / (std::string(kind) + ".tar.gz");
        testing::runTool({"/usr/bin/python3",
                          std::string(KALVORA_UPDATE_TEST_DIR) + "/hostile_archive.py",
                          archive.string(), kind});
        const auto layout = ArchiveStager::inspect(archive);
        ASSERT_FALSE(layout.ok()) << kind;
        EXPECT_EQ(layout.error().kind,
                  std::string(kind) == "two_folders" ? Kind::noAppBundleFound : Kind::unpackFailed)
            << kind;
    }
    // This path lies outside the test's temporary folder and must still not exist after all the
    // inspections above.
    EXPECT_FALSE(fs::exists("/tmp/kalvora-hostile-absolute"));
}

TEST(ArchiveStager, StagesTheConsoleFolderAndReplacesAnEarlierCopy) {
    testing::TempDir dir;
    testing::makeBundle(dir / "build", "2.0.0", std::nullopt);
    const fs::path archive = dir / "release.tar.gz";
    testing::runTool(
        {"/bin/tar", "-C", (dir / "build").string(), "-czf", archive.string(), "kalvora-teacher"});
    const fs::path staging = dir / "staging";
    // A stale file sits in an earlier staged copy. The digest below equals the build tree only if
    // staging replaces that copy whole instead of merging into it.
    fs::create_directories(staging / "kalvora-teacher");
    testing::writeFile(staging / "kalvora-teacher" / "stale", "old");

    const auto layout = ArchiveStager::inspect(archive);
    ASSERT_TRUE(layout.ok());
    // memberName maps a path inside the bundle to its archive member, prefixed with the bundle
    // folder, and gives nothing for a path the listing does not hold.
    EXPECT_EQ(layout.value().memberName("VERSION"), "kalvora-teacher/VERSION");
    EXPECT_EQ(layout.value().memberName("share/missing"), std::nullopt);
    EXPECT_EQ(ArchiveStager::readMember(archive, "kalvora-teacher/VERSION", 100), "2.0.0\n");
    const auto staged = ArchiveStager::stage(archive, layout.value(), dir / "work", staging);
    ASSERT_TRUE(staged.ok()) << staged.error().description();
    EXPECT_EQ(staged.value(), staging / "kalvora-teacher");
    // treeDigest compares types, modes and contents too, so the program's execute bits must
    // survive staging.
    EXPECT_EQ(testing::treeDigest(staged.value()),
              testing::treeDigest(dir / "build" / "kalvora-teacher"));
}

TEST(ArchiveStager, WhatTarMadeIsCheckedAgainBeforeItIsStaged) {
    testing::TempDir dir;
    const fs::path build = dir / "build";
    testing::makeBundle(build, "2.0.0", std::nullopt);
    const fs::path plain = dir / "plain.tar.gz";
    testing::runTool({"/bin/tar", "-C", build.string(), "-czf", plain.string(), "kalvora-teacher"});
    fs::create_symlink("bin/kalvora-teacher", build / "kalvora-teacher" / "run");
    const fs::path linked = dir / "linked.tar.gz";
    testing::runTool(
        {"/bin/tar", "-C", build.string(), "-czf", linked.string(), "kalvora-teacher"});
    // A layout that did not come from the listing (as if the listing had missed the link).
    const ArchiveStager::Layout unchecked{"kalvora-teacher", {}};
    struct Case {
        const char* what;
        fs::path archive;
        ArchiveStager::Check check;
        std::string refused;  // the description; empty: staged
    };
    // With no caller check, the unpacked tree is still walked, and the link is refused with its
    // member path in the description.
    const std::vector<Case> cases = {
        {"a link the listing did not refuse", linked, nullptr,
         "無法解開更新封存檔（符號連結：kalvora-teacher/run）"},
        {"refused by the caller's check", plain,
         [](const fs::path& bundle) -> std::optional<UpdateError> {
             // The check reads VERSION from the unpacked bundle, and the error it returns becomes
             // the stage result unchanged.
             if (testing::readFile(bundle / "VERSION") == "2.0.0\n")
                 return UpdateError::versions(Kind::notNewer, "2.0.0", "2.0.0");
             return std::nullopt;
         },
         "更新檔版本（2.0.0）不比目前版本（2.0.0）新，已中止安裝"},
        {"plain files and folders, no objection", plain,
         [](const fs::path&) -> std::optional<UpdateError> { return std::nullopt; }, ""},
    };
    for (const auto& c : cases) {
        const fs::path staging = dir / "staging";
        // Staging and work are emptied before each case, so nothing left by the previous case can
        // pass or spoil this one.
        fs::remove_all(staging);
        fs::remove_all(dir / "work");
        const auto staged =
            ArchiveStager::stage(c.archive, unchecked, dir / "work", staging, nullptr, c.check);
        if (c.refused.empty()) {
            ASSERT_TRUE(staged.ok()) << c.what << ": " << staged.error().description();
            EXPECT_EQ(testing::readFile(staged.value() / "VERSION"), "2.0.0\n");
            continue;
        }
        ASSERT_FALSE(staged.ok()) << c.what;
        EXPECT_EQ(staged.error().description(), c.refused) << c.what;
        EXPECT_FALSE(fs::exists(staging / "kalvora-teacher")) << c.what;
    }
}

TEST(ArchiveStager, AnArchiveWithoutTheConsoleProgramIsNotStaged) {
    testing::TempDir dir;
    // The bundle has bin/ and VERSION but no bin/kalvora-teacher, so its listing passes inspect
    // and only stage finds the program missing.
    fs::create_directories(dir / "build" / "kalvora-teacher" / "bin");
    testing::writeFile(dir / "build" / "kalvora-teacher" / "VERSION", "2\n");
    const fs::path archive = dir / "release.tar.gz";
    testing::runTool(
        {"/bin/tar", "-C", (dir / "build").string(), "-czf", archive.string(), "kalvora-teacher"});
    const auto layout = ArchiveStager::inspect(archive);
    ASSERT_TRUE(layout.ok());
    const auto staged =
        ArchiveStager::stage(archive, layout.value(), dir / "work", dir / "staging");
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().kind, Kind::noAppBundleFound);
    EXPECT_EQ(staged.error().description(), "更新封存檔內未找到應用程式");
    EXPECT_FALSE(fs::exists(dir / "staging" / "kalvora-teacher"));

    // The file is not gzip at all, so inspect fails with unpackFailed; only the start of the
    // description is fixed.
    testing::writeFile(dir / "garbage.tar.gz", "not gzip at all");
    const auto broken = ArchiveStager::inspect(dir / "garbage.tar.gz");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, Kind::unpackFailed);
    EXPECT_TRUE(broken.error().description().starts_with("無法解開更新封存檔"));
}

}  // namespace
}  // namespace kalvora::update
