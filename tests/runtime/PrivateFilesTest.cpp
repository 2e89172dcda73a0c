// What the console and the nodes keep on disk (the classroom key, peer names and addresses) is
// readable by its owner alone, and no other local user can steer where it is written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/DiagLog.hpp"
#include "runtime/Paths.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"

using kalvora::runtime::DiagLogWriter;
using kalvora::runtime::SettingsStore;
using kalvora::testing::readFile;
using kalvora::testing::TempDir;
using kalvora::testing::writeFile;
namespace Paths = kalvora::runtime::Paths;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateFiles, FoldersLogAndSettingsAreOwnerOnlyAlsoWhenAnEarlierVersionMadeThemOpen) {
    TempDir dir;
    // As an earlier version left them: folders 0755, log 0644.
    fs::create_directories(dir / "state/kalvora");
    fs::permissions(dir / "state/kalvora", fs::perms(0755));
    writeFile(dir / "state/kalvora/Kalvora-diag.log", "old line\n");
    fs::permissions(dir / "state/kalvora/Kalvora-diag.log", fs::perms(0644));

    DiagLogWriter log(dir / "state/kalvora/Kalvora-diag.log", "p");
    log.write(std::chrono::system_clock::now(), "line");
    EXPECT_EQ(modeOf(dir / "state/kalvora/Kalvora-diag.log"), 0600u);
    DiagLogWriter fresh(dir / "fresh/kalvora/Kalvora-diag.log", "p");
    fresh.write(std::chrono::system_clock::now(), "line");
    EXPECT_EQ(modeOf(dir / "fresh/kalvora"), 0700u);
    EXPECT_EQ(modeOf(dir / "fresh/kalvora/Kalvora-diag.log"), 0600u);

    fs::create_directories(dir / "config/kalvora");
    fs::permissions(dir / "config/kalvora", fs::perms(0755));
    SettingsStore settings(dir / "config/kalvora/settings.json");
    ASSERT_TRUE(settings.setString("kalvora.classroom.pin", "K7QM-3XRD-9PWA-TT4E"));
    EXPECT_EQ(modeOf(dir / "config/kalvora"), 0700u);
    EXPECT_EQ(modeOf(dir / "config/kalvora/settings.json"), 0600u);
}

TEST(PrivateFiles, SettingsAreNotWrittenThroughALinkPlantedAtThePredictableTemporaryName) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    const fs::path victim = dir / "victim";
    writeFile(victim, "untouched");
    // The old name was settings.json.tmp-<pid>: a link there sent the key into the victim file.
    fs::path planted = file;
    planted += ".tmp-" + std::to_string(::getpid());
    fs::create_symlink(victim, planted);

    SettingsStore settings(file);
    ASSERT_TRUE(settings.setString("kalvora.classroom.pin", "secret"));
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(SettingsStore(file).string("kalvora.classroom.pin"), "secret");
}

TEST(PrivateFiles, APrivateFolderIsNotAcceptedThroughALink) {
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "kalvora");
    EXPECT_FALSE(Paths::ensurePrivateDirectory(dir / "kalvora"));
    EXPECT_TRUE(Paths::ensurePrivateDirectory(dir / "real/kalvora"));
    EXPECT_EQ(modeOf(dir / "real/kalvora"), 0700u);
}
