// The keysym each key of the teacher's keyboard is sent as: a table.
#include <gtest/gtest.h>

#include "ui/RemoteKeys.hpp"

namespace kalvora::ui {
namespace {

TEST(RemoteKeys, EachKeyIsSentAsTheKeysymTheStudentsKeyboardCarries) {
    const struct {
        int key;
        const char* text;
        std::optional<std::uint32_t> keysym;
    } cases[] = {
        {Qt::Key_A, "a", 'a'},
        {Qt::Key_A, "A", 'a'},  // Shift travels as its own key
        {Qt::Key_1, "1", '1'},
        {Qt::Key_Exclam, "!", '!'},
        {Qt::Key_Space, " ", 0x20},
        {Qt::Key_Return, "\r", 0xff0d},
        {Qt::Key_Escape, "", 0xff1b},
        {Qt::Key_Left, "", 0xff51},
        {Qt::Key_F1, "", 0xffbe},
        {Qt::Key_F12, "", 0xffc9},
        {Qt::Key_Shift, "", 0xffe1},
        {Qt::Key_Control, "", 0xffe3},
        {Qt::Key_unknown, "é", 0xe9},
        {Qt::Key_unknown, "中", 0x01000000 + 0x4e2d},
        {Qt::Key_unknown, "", std::nullopt},
    };
    for (const auto& [key, text, keysym] : cases)
        EXPECT_EQ(keysymOf(key, QString::fromUtf8(text)), keysym) << text << " " << key;
}

}  // namespace
}  // namespace kalvora::ui
