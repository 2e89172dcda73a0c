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
    EXPECT_EQ((*entries)[1].name, "b/sp ace\"\xc3\xa9");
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
    const std::vector<Entry> base{
        {'d', "app/", ""}, {'d', "app/bin/", ""}, {'-', "app/bin/kalvora-teacher", ""}};
    struct Case {
        const char* what;
        std::vector<Entry> extra;
        std::optional<Kind> refused;
    };
    const std::vector<Case> cases = {
        {"plain", {}, std::nullopt},
        {"symlink inside", {{'l', "app/lib", "bin/../bin"}}, std::nullopt},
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
    EXPECT_EQ(ArchiveStager::checkEntries({}).error().kind, Kind::noAppBundleFound);
}

TEST(ArchiveStager, RealHostileArchivesAreRefusedBeforeAnythingIsWritten) {
    testing::TempDir dir;
    for (const char* kind : {"dotdot", "absolute", "symlink_out", "symlink_absolute", "hardlink",
                             "device", "through_symlink", "two_folders"}) {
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
    EXPECT_FALSE(fs::exists("/tmp/kalvora-hostile-absolute"));
}

TEST(ArchiveStager, StagesTheConsoleFolderAndReplacesAnEarlierCopy) {
    testing::TempDir dir;
    testing::makeBundle(dir / "build", "2.0.0", std::nullopt);
    fs::create_symlink("bin/kalvora-teacher", dir / "build" / "kalvora-teacher" / "run");
    const fs::path archive = dir / "release.tar.gz";
    testing::runTool(
        {"/bin/tar", "-C", (dir / "build").string(), "-czf", archive.string(), "kalvora-teacher"});
    const fs::path staging = dir / "staging";
    fs::create_directories(staging / "kalvora-teacher");
    testing::writeFile(staging / "kalvora-teacher" / "stale", "old");

    const auto layout = ArchiveStager::inspect(archive);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout.value().memberName("VERSION"), "kalvora-teacher/VERSION");
    EXPECT_EQ(layout.value().memberName("share/missing"), std::nullopt);
    EXPECT_EQ(ArchiveStager::readMember(archive, "kalvora-teacher/VERSION", 100), "2.0.0\n");
    const auto staged = ArchiveStager::stage(archive, layout.value(), dir / "work", staging);
    ASSERT_TRUE(staged.ok()) << staged.error().description();
    EXPECT_EQ(staged.value(), staging / "kalvora-teacher");
    EXPECT_EQ(testing::treeDigest(staged.value()),
              testing::treeDigest(dir / "build" / "kalvora-teacher"));
}

TEST(ArchiveStager, AnArchiveWithoutTheConsoleProgramIsNotStaged) {
    testing::TempDir dir;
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

    testing::writeFile(dir / "garbage.tar.gz", "not gzip at all");
    const auto broken = ArchiveStager::inspect(dir / "garbage.tar.gz");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, Kind::unpackFailed);
    EXPECT_TRUE(broken.error().description().starts_with("無法解開更新封存檔"));
}

}  // namespace
}  // namespace kalvora::update
