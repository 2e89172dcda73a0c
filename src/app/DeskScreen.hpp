#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/DeskStatus.hpp"

namespace kalvora::app {

// What the console knows of one machine's screen pictures.
struct ScreenContext {
    bool monitoring = false;  // the teacher watches the class
    bool linked = false;      // its link is up
    // When the console asked this link for pictures; nothing: not asked (yet).
    std::optional<double> askedAt;
    std::optional<double> lastPictureAt;  // the newest picture of any kind arrived
    double now = 0;
};

// What a card shows of a machine's own screen: its newest picture, or in its corner why there
// is none.
struct DeskScreen {
    bool showsPicture = false;
    std::string note;
    bool operator==(const DeskScreen&) const = default;
};

// A machine that sends nothing this long after it was asked is explained. A still screen sends
// nothing after its last picture, which then stays on the card.
inline constexpr double screenSilence = 10.0;

inline constexpr std::string_view screenForbiddenText = "此電腦的設定不允許監看";
inline constexpr std::string_view screenWaylandText = "此電腦的桌面不支援監看";
inline constexpr std::string_view screenNoDesktopText = "沒有可監看的桌面（無人登入）";
inline constexpr std::string_view screenFailedText = "無法擷取此電腦的畫面";
inline constexpr std::string_view screenOldProgramText = "學生程式版本較舊，不支援監看";
inline constexpr std::string_view screenLinkLostText = "連線中斷";
inline constexpr std::string_view screenSilentText = "尚未收到畫面";

DeskScreen deskScreen(const std::optional<ReportedState>& reported, const ScreenContext& context);

}  // namespace kalvora::app
