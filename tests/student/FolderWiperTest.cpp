// Emptying the wipe folders: what goes, what stays, what is refused and what is reported.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "student/FolderWiper.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

namespace fs = std::filesystem;
using student::FolderWiper;

// A home with Documents and Downloads full of things, and a folder beside it that links point to.
class Home : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(documents() / "project/src");
        fs::create_directories(downloads());
        fs::create_directories(outside());
        writeFile(documents() / "essay.txt", std::string(1000, 'e'));
        writeFile(documents() / "project/src/main.c", std::string(200, 'm'));
        writeFile(documents() / ".hidden", "h");
        writeFile(downloads() / "setup.bin", std::string(5000, 'b'));
        writeFile(outside() / "keep.txt", "keep");
        fs::create_directory_symlink(outside(), documents() / "link to outside");
        fs::create_symlink(outside() / "keep.txt", downloads() / "keep link");
    }

    fs::path home() const { return temp / "home"; }
    fs::path documents() const { return home() / "Documents"; }
    fs::path downloads() const { return home() / "Downloads"; }
    fs::path outside() const { return temp / "elsewhere"; }

    TempDir temp;
};

TEST_F(Home, EmptiesTheFoldersAndRemovesLinksWithoutFollowingThem) {
    const auto report = FolderWiper({documents(), downloads()}, home()).wipe();

    EXPECT_TRUE(fs::is_empty(documents()));
    EXPECT_TRUE(fs::is_empty(downloads()));
    EXPECT_EQ(readFile(outside() / "keep.txt"), "keep");
    // essay, main.c, .hidden, setup.bin and the two links; project and src.
    EXPECT_EQ(report.filesRemoved, 6u);
    EXPECT_EQ(report.foldersRemoved, 2u);
    EXPECT_EQ(report.bytesFreed, 6201u);
    EXPECT_TRUE(report.skipped.empty());
    EXPECT_TRUE(report.refused.empty());
    EXPECT_EQ(report.summary(), "已清空 2 個資料夾：刪除 6 個檔案、2 個子資料夾（6.2 kB）");
}

TEST_F(Home, RefusesFoldersThatAreNotSafeToEmptyAndWipesTheRest) {
    writeFile(temp / "a file", "f");
    fs::create_directory_symlink(home(), temp / "home alias");
    const std::vector<fs::path> unsafe = {
        "/",         home(),    temp.path(), temp / "home alias", temp / "a file", temp / "missing",
        "Documents", fs::path()};
    auto folders = unsafe;
    folders.push_back(downloads());
    const auto report = FolderWiper(folders, home()).wipe();

    ASSERT_EQ(report.refused.size(), unsafe.size());
    for (std::size_t i = 0; i < unsafe.size(); ++i)
        EXPECT_EQ(report.refused[i].path, unsafe[i]) << report.refused[i].reason;
    EXPECT_EQ(report.emptied, std::vector<fs::path>{downloads()});
    EXPECT_TRUE(fs::is_empty(downloads()));
    EXPECT_TRUE(fs::exists(documents() / "essay.txt"));
    EXPECT_TRUE(fs::exists(temp / "a file"));
    EXPECT_NE(report.summary().find("未清空 /：是根目錄、家目錄或其上層資料夾"), std::string::npos)
        << report.summary();
}

// Run as a user that permissions apply to: as root they would not stop the reads, so the wipe
// then runs in a child that has become nobody.
FolderWiper::Report wipeAsUnprivileged(const FolderWiper& wiper, const fs::path& tree) {
    if (::geteuid() != 0)
        return wiper.wipe();
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        ::lchown(entry.path().c_str(), 65534, 65534);
    ::chown(tree.c_str(), 65534, 65534);
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const auto report = wiper.wipe();
        std::string text =
            std::to_string(report.filesRemoved) + " " + std::to_string(report.skipped.size()) + " ";
        for (const auto& skipped : report.skipped)
            text += skipped.path.string() + "\n";
        ssize_t written = ::write(pipeFds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    FolderWiper::Report report;
    std::size_t skipped = 0;
    std::istringstream in(text);
    in >> report.filesRemoved >> skipped;
    in.get();
    for (std::string line; std::getline(in, line);)
        report.skipped.push_back({line, ""});
    EXPECT_EQ(report.skipped.size(), skipped);
    return report;
}

TEST_F(Home, AnUnreadableSubfolderIsSkippedAndReportedAndTheRestGoes) {
    fs::create_directories(documents() / "locked/inner");
    writeFile(documents() / "locked/inner/secret.txt", "s");
    ::chmod(temp.path().c_str(), 0755);
    ::chmod((documents() / "locked/inner").c_str(), 0);

    const auto report = wipeAsUnprivileged(FolderWiper({documents()}, home()), temp.path());
    ::chmod((documents() / "locked/inner").c_str(), 0700);

    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped.front().path, documents() / "locked/inner");
    EXPECT_EQ(report.filesRemoved, 4u);  // essay, main.c, .hidden, the link
    EXPECT_TRUE(fs::exists(documents() / "locked/inner/secret.txt"));
    EXPECT_FALSE(fs::exists(documents() / "essay.txt"));
    EXPECT_FALSE(fs::exists(documents() / "project"));
    EXPECT_EQ(readFile(outside() / "keep.txt"), "keep");
}

TEST_F(Home, AFileSystemMountedInsideIsLeftAlone) {
    // A USB stick or a network share mounted inside Documents is not the student's folder to
    // lose. The mount is made in a child's private mount namespace, gone when the child ends.
    fs::create_directories(documents() / "usb");
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (documents() / "usb").c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(77);
        writeFile(documents() / "usb/photo.jpg", "p");
        const auto report = FolderWiper({documents()}, home()).wipe();
        if (!fs::exists(documents() / "usb/photo.jpg"))
            ::_exit(1);
        if (fs::exists(documents() / "essay.txt"))
            ::_exit(2);
        if (report.skipped.size() != 1 || report.skipped[0].path != documents() / "usb" ||
            report.skipped[0].reason.find("掛載點") == std::string::npos)
            ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the mounted file went, 2: the rest stayed, 3: report";
}

TEST(FolderWiperFolders, XdgUserDirsNameTheFoldersTheWayXdgUserDirReadsThem) {
    TempDir temp;
    const fs::path home = temp / "home";
    fs::create_directories(temp / "config");
    writeFile(temp / "config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\n"
              "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Old\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/文件 \\\"2026\\\"\"\n"
              "XDG_MUSIC_DIR=\"$HOME/\"\n"
              "XDG_VIDEOS_DIR=\"/srv/videos\"\n"
              "XDG_TEMPLATES_DIR=$HOME/unquoted\n");
    const fs::path file = temp / "config/user-dirs.dirs";
    EXPECT_EQ(FolderWiper::userDir(file, "DOCUMENTS", home), home / "文件 \"2026\"");
    EXPECT_EQ(FolderWiper::userDir(file, "MUSIC", home), home / "");
    EXPECT_EQ(FolderWiper::userDir(file, "VIDEOS", home), fs::path("/srv/videos"));
    EXPECT_EQ(FolderWiper::userDir(file, "TEMPLATES", home), std::nullopt);
    EXPECT_EQ(FolderWiper::userDir(file, "DOWNLOAD", home), std::nullopt);

    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
    const auto folders = FolderWiper::defaultFolders(home);
    if (saved != nullptr)
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(folders, (std::vector<fs::path>{home / "文件 \"2026\"", home / "Downloads"}));
}

TEST(FolderWiperFolders, AFolderSetToTheHomeItselfIsRefused) {
    // xdg-user-dirs writes "$HOME/" for a folder the user turned off.
    TempDir temp;
    writeFile(temp / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    writeFile(temp / "precious.txt", "p");
    const auto folder = FolderWiper::userDir(temp / "user-dirs.dirs", "DOWNLOAD", temp.path());
    ASSERT_TRUE(folder);
    const auto report = FolderWiper({*folder}, temp.path()).wipe();
    EXPECT_EQ(report.refused.size(), 1u);
    EXPECT_TRUE(fs::exists(temp / "precious.txt"));
}

TEST(FolderWiperFolders, ByteCountsReadAsDecimalUnits) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 B"},          {999, "999 B"},           {1000, "1.0 kB"}, {3'200'000, "3.2 MB"},
        {999'960, "1.0 MB"}, {1'500'000'000, "1.5 GB"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(student::byteCountText(bytes), text) << bytes;
}

}  // namespace
}  // namespace kalvora::testing
