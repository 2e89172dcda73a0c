#include "app/DeskScreen.hpp"

namespace kalvora::app {

using Screen = protocol::StudentState::Screen;

DeskScreen deskScreen(const std::optional<ReportedState>& reported, const ScreenContext& context) {
    DeskScreen out;
    if (!context.monitoring)
        return out;
    out.showsPicture = context.lastPictureAt.has_value();
    if (!context.linked) {
        out.note = std::string(screenLinkLostText);
        return out;
    }
    // The machine's own word first: it says at once why it sends nothing.
    const Screen said = reported ? reported->state.screen : Screen::notSaid;
    switch (said) {
        case Screen::forbidden:
            out.showsPicture = false;
            out.note = std::string(screenForbiddenText);
            return out;
        case Screen::wayland:
            out.note = std::string(screenWaylandText);
            return out;
        case Screen::noDesktop:
            out.note = std::string(screenNoDesktopText);
            return out;
        case Screen::failed:
            out.note = std::string(screenFailedText);
            return out;
        default:
            break;
    }
    if (out.showsPicture || !context.askedAt || context.now - *context.askedAt < screenSilence)
        return out;
    // Asked long ago, nothing came, and the machine does not say it watches: a program that
    // does not know the request (reports without the word, or no reports at all).
    out.note = std::string(said == Screen::notSaid ? screenOldProgramText : screenSilentText);
    return out;
}

}  // namespace kalvora::app
