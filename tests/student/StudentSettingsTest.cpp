// The student's settings file: private, defaults a lab machine can start with, hand-edited
// values that cannot hurt, and a password that is never stored as typed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runtime/SettingsStore.hpp"
#include "student/StudentSettings.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

namespace fs = std::filesystem;
using student::StudentSettings;

// Each test gets a fresh temporary directory; members are built in declaration order, so temp
// exists before file() and home() are used to build store and settings.
class StudentSettingsTest : public ::testing::Test {
  protected:
    // A nested path whose directories do not exist yet, so saving has to create them.
    fs::path file() const { return temp / "config/kalvora-student/settings.json"; }
    fs::path home() const { return temp / "home"; }

    TempDir temp;
    runtime::SettingsStore store{file()};
    StudentSettings settings{store, home()};
};

TEST_F(StudentSettingsTest, AFreshMachineHasTheDefaults) {
    EXPECT_FALSE(settings.displayName().empty());  // the host name
    EXPECT_EQ(settings.role(), protocol::PeerNodeRole::student);
    EXPECT_EQ(settings.autoUnlockMinutes(), 30);
    EXPECT_FALSE(settings.locked());
    EXPECT_FALSE(settings.adminPasswordSet());
    EXPECT_FALSE(settings.teacherKey());
    EXPECT_FALSE(settings.trustTeacherOnFirstUse());
    EXPECT_FALSE(settings.classroomPIN());
    // The default wipe folders are Documents and Downloads under the home directory given to
    // StudentSettings.
    const std::vector<fs::path> expected{home() / "Documents", home() / "Downloads"};
    EXPECT_EQ(settings.wipeFolders(), expected);
}

TEST_F(StudentSettingsTest, TheFileIsPrivateAndKeepsWhatWasSet) {
    ASSERT_TRUE(settings.setDisplayName("A-03"));
    ASSERT_TRUE(settings.setRole(protocol::PeerNodeRole::relay));
    ASSERT_TRUE(settings.setAutoUnlockMinutes(0));
    ASSERT_TRUE(settings.setLocked(true));
    // The PIN is stored trimmed: " 4711 " reads back as "4711".
    ASSERT_TRUE(settings.setClassroomPIN(std::string(" 4711 ")));
    ASSERT_TRUE(settings.setWipeFolders({temp / "a", temp / "b"}));

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The settings file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second store over the same file proves the values reached the file, not only memory.
    runtime::SettingsStore reread(file());
    StudentSettings again(reread, home());
    EXPECT_EQ(again.displayName(), "A-03");
    EXPECT_EQ(again.role(), protocol::PeerNodeRole::relay);
    EXPECT_EQ(again.autoUnlockMinutes(), 0);
    EXPECT_TRUE(again.locked());
    EXPECT_EQ(again.classroomPIN(), "4711");
    EXPECT_TRUE(again.tlsEnabled());
    const std::vector<fs::path> folders{temp / "a", temp / "b"};
    EXPECT_EQ(again.wipeFolders(), folders);
}

TEST_F(StudentSettingsTest, HandEditedValuesThatMakeNoSenseReadAsDefaults) {
    // Raw writes through the store bypass the setters' checks, as a hand edit would.
    store.setString(StudentSettings::roleKey, "teacher");
    store.setInteger(StudentSettings::autoUnlockMinutesKey, -5);
    store.setString(StudentSettings::teacherKeyKey, "not a key");
    // Relative entries are dropped; with none left the defaults apply.
    store.setString(StudentSettings::wipeFoldersKey, "Documents:../x");
    // A plain string in the hash field neither counts as a set password nor passes
    // verifyAdminPassword.
    store.setString(StudentSettings::adminPasswordHashKey, "secret");

    EXPECT_EQ(settings.role(), protocol::PeerNodeRole::student);
    EXPECT_EQ(settings.autoUnlockMinutes(), 30);
    EXPECT_FALSE(settings.teacherKey());
    EXPECT_EQ(settings.wipeFolders().front(), home() / "Documents");
    EXPECT_FALSE(settings.adminPasswordSet());
    EXPECT_FALSE(settings.verifyAdminPassword("secret"));

    EXPECT_FALSE(settings.setRole(protocol::PeerNodeRole::teacher));
    EXPECT_FALSE(settings.setAutoUnlockMinutes(StudentSettings::maxAutoUnlockMinutes + 1));
    // A problem is expected for a relative entry, for an entry holding the colon that separates
    // stored entries, and for an empty list.
    EXPECT_TRUE(StudentSettings::wipeFoldersProblem({"relative/x"}));
    EXPECT_TRUE(StudentSettings::wipeFoldersProblem({"/a:b"}));
    EXPECT_TRUE(StudentSettings::wipeFoldersProblem({}));
}

TEST_F(StudentSettingsTest, TheAdminPasswordIsKeptOnlyAsAHash) {
    // An empty password is refused; verification is case-sensitive, and the file holds only the
    // pbkdf2-sha256 form.
    EXPECT_FALSE(settings.setAdminPassword(""));
    ASSERT_TRUE(settings.setAdminPassword("Class-Room-42"));

    EXPECT_TRUE(settings.adminPasswordSet());
    EXPECT_TRUE(settings.verifyAdminPassword("Class-Room-42"));
    EXPECT_FALSE(settings.verifyAdminPassword("class-room-42"));
    const std::string text = readFile(file());
    EXPECT_EQ(text.find("Class-Room-42"), std::string::npos) << text;
    EXPECT_NE(text.find("pbkdf2-sha256$"), std::string::npos) << text;
}

}  // namespace
}  // namespace kalvora::testing
