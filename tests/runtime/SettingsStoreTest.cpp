#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runtime/DiagLog.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"

using kalvora::runtime::DiagLog;
using kalvora::runtime::SettingsStore;
using kalvora::testing::readFile;
using kalvora::testing::TempDir;
using kalvora::testing::writeFile;

namespace fs = std::filesystem;

TEST(SettingsStore, WritesAreDurableTypedAndPrivate) {
    TempDir dir;
    const auto file = dir / "nested/settings.json";
    {
        SettingsStore store(file);
        EXPECT_TRUE(store.setString("kalvora.classroom.pin", "1234"));
        EXPECT_TRUE(store.setBool("kalvora.transport.tls", false));
        EXPECT_TRUE(store.setInteger("count", 7));
        EXPECT_TRUE(store.setString("gone", "x"));
        EXPECT_TRUE(store.remove("gone"));
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    SettingsStore reopened(file);
    EXPECT_EQ(reopened.string("kalvora.classroom.pin"), "1234");
    EXPECT_EQ(reopened.boolean("kalvora.transport.tls"), false);
    EXPECT_EQ(reopened.integer("count"), 7);
    EXPECT_FALSE(reopened.contains("gone"));
    // A value of another type is not returned as the asked type.
    EXPECT_EQ(reopened.boolean("kalvora.classroom.pin"), std::nullopt);
    EXPECT_EQ(reopened.string("kalvora.transport.tls"), std::nullopt);
    // No temporary files remain beside the store.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(SettingsStore, SeesChangesMadeByAnotherWriter) {
    TempDir dir;
    SettingsStore reader(dir / "settings.json");
    SettingsStore writer(dir / "settings.json");
    EXPECT_EQ(reader.string("k"), std::nullopt);
    ASSERT_TRUE(writer.setString("k", "first"));
    EXPECT_EQ(reader.string("k"), "first");
    ASSERT_TRUE(writer.setString("k", "second-and-longer"));
    EXPECT_EQ(reader.string("k"), "second-and-longer");
}

TEST(SettingsStore, CorruptOrForeignFileIsMovedAsideAndStoreStartsEmpty) {
    for (const std::string content : {"{not json", "[1,2,3]", "\"text\"", ""}) {
        TempDir dir;
        const auto file = dir / "settings.json";
        writeFile(file, content);
        SettingsStore store(file);
        EXPECT_EQ(store.string("anything"), std::nullopt) << content;
        bool movedAside = false;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
                movedAside = true;
                EXPECT_EQ(readFile(e.path()), content);
            }
        }
        EXPECT_TRUE(movedAside) << content;
        EXPECT_TRUE(store.setString("k", "v"));
        EXPECT_EQ(SettingsStore(file).string("k"), "v");
    }
    DiagLog::flush();
    EXPECT_NE(readFile(DiagLog::logFile()).find("已移至"), std::string::npos);
}

TEST(SettingsStore, FailedWriteIsReportedKeptInMemoryAndSavedByTheNextWrite) {
    TempDir dir;
    const auto folder = dir / "cfg";
    // A plain file where the folder should be makes every write fail, also for root.
    writeFile(folder, "in the way");
    SettingsStore store(folder / "settings.json");
    EXPECT_FALSE(store.setString("b", "2"));
    EXPECT_EQ(store.string("b"), "2");
    fs::remove(folder);
    EXPECT_TRUE(store.setString("c", "3"));
    SettingsStore reopened(folder / "settings.json");
    EXPECT_EQ(reopened.string("b"), "2");
    EXPECT_EQ(reopened.string("c"), "3");
    DiagLog::flush();
    EXPECT_NE(readFile(DiagLog::logFile()).find("無法儲存設定檔"), std::string::npos);
}
