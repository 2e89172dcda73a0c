#include "ui/RemoteKeys.hpp"

#include <Qt>
#include <utility>

namespace kalvora::ui {

namespace {

// Keys that type nothing: Qt's key, X's keysym (X11/keysymdef.h).
constexpr std::pair<int, std::uint32_t> functionKeys[] = {
    {Qt::Key_Escape, 0xff1b},    {Qt::Key_Tab, 0xff09},        {Qt::Key_Backtab, 0xfe20},
    {Qt::Key_Backspace, 0xff08}, {Qt::Key_Return, 0xff0d},     {Qt::Key_Enter, 0xff8d},
    {Qt::Key_Insert, 0xff63},    {Qt::Key_Delete, 0xffff},     {Qt::Key_Pause, 0xff13},
    {Qt::Key_Print, 0xff61},     {Qt::Key_Home, 0xff50},       {Qt::Key_End, 0xff57},
    {Qt::Key_Left, 0xff51},      {Qt::Key_Up, 0xff52},         {Qt::Key_Right, 0xff53},
    {Qt::Key_Down, 0xff54},      {Qt::Key_PageUp, 0xff55},     {Qt::Key_PageDown, 0xff56},
    {Qt::Key_Shift, 0xffe1},     {Qt::Key_Control, 0xffe3},    {Qt::Key_Meta, 0xffeb},
    {Qt::Key_Alt, 0xffe9},       {Qt::Key_AltGr, 0xfe03},      {Qt::Key_CapsLock, 0xffe5},
    {Qt::Key_NumLock, 0xff7f},   {Qt::Key_ScrollLock, 0xff14}, {Qt::Key_Menu, 0xff67},
    {Qt::Key_Space, 0x0020},
};

}  // namespace

std::optional<std::uint32_t> keysymOf(int qtKey, const QString& text) {
    for (const auto& [key, keysym] : functionKeys)
        if (key == qtKey)
            return keysym;
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return 0xffbe + static_cast<std::uint32_t>(qtKey - Qt::Key_F1);
    // Letters by their lower case: Qt names the key, not what Shift made of it.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return static_cast<std::uint32_t>('a' + (qtKey - Qt::Key_A));
    // The rest of printable ASCII: Qt's key code is the character, as is X's keysym.
    if (qtKey > Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde)
        return static_cast<std::uint32_t>(qtKey);
    // Anything else that types one character: Latin-1 keysyms are the code point, the rest of
    // Unicode is 0x01000000 + the code point.
    if (text.size() == 1 && text.at(0).isPrint()) {
        const char16_t c = text.at(0).unicode();
        return c < 0x100 ? std::uint32_t(c) : 0x01000000u + c;
    }
    return std::nullopt;
}

}  // namespace kalvora::ui
