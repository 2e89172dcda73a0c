// What a card says of a machine's own screen: its picture, or why it has none. A table.
#include <gtest/gtest.h>

#include "app/DeskScreen.hpp"

namespace kalvora::app {
namespace {

using Screen = protocol::StudentState::Screen;

// Builds a report whose only set field is the screen kind. The other StudentState fields keep
// their defaults, so each case turns on the screen value alone.
std::optional<ReportedState> saying(Screen screen) {
    ReportedState r;
    r.state.screen = screen;
    return r;
}

// A context in which the console watches screens over a live link and asked for pictures at time
// 100. Only `now` and the time of the last picture vary. For example, watched(110.0) with no
// picture is exactly 10 s after the ask and is the first case to get the silent note, while
// watched(109.9) still gets none.
ScreenContext watched(double now, std::optional<double> lastPicture = std::nullopt) {
    ScreenContext c;
    c.monitoring = true;
    c.linked = true;
    c.askedAt = 100.0;
    c.now = now;
    c.lastPictureAt = lastPicture;
    return c;
}

// Each variant clears one thing from watched(): `off` drops monitoring, `lost` drops the link, and
// `neverAsked` drops the ask time. The first two keep a picture at 150, so a picture that did come
// is what is judged.
TEST(DeskScreen, ShowsThePictureOrSaysWhyNot) {
    ScreenContext off = watched(200.0, 150.0);
    off.monitoring = false;
    ScreenContext lost = watched(200.0, 150.0);
    lost.linked = false;
    ScreenContext neverAsked = watched(200.0);
    neverAsked.askedAt.reset();
    const struct {
        const char* what;
        std::optional<ReportedState> reported;
        ScreenContext context;
        DeskScreen expected;
    } cases[] = {
        {"monitoring off: nothing, not even a note", saying(Screen::thumbnail), off, {}},
        {"a picture came: shown", saying(Screen::thumbnail), watched(101, 100.5), {true, ""}},
        // A still screen sends nothing after its last picture, which stays without a note.
        {"a still screen keeps its last picture", saying(Screen::thumbnail), watched(500, 101),
         {true, ""}},
        {"link lost: the last picture stays, marked", saying(Screen::thumbnail), lost,
         {true, std::string(screenLinkLostText)}},
        {"the lab forbids it: no picture even if one came", saying(Screen::forbidden),
         watched(101, 100.5), {false, std::string(screenForbiddenText)}},
        {"a Wayland desktop says so at once", saying(Screen::wayland), watched(100.5),
         {false, std::string(screenWaylandText)}},
        {"nobody at the desk", saying(Screen::noDesktop), watched(100.5),
         {false, std::string(screenNoDesktopText)}},
        {"the capture failed", saying(Screen::failed), watched(100.5),
         {false, std::string(screenFailedText)}},
        {"waiting for the first picture: no note yet", saying(Screen::thumbnail), watched(109.9),
         {false, ""}},
        {"silent 10 s though it says it watches", saying(Screen::thumbnail), watched(110.0),
         {false, std::string(screenSilentText)}},
        {"silent 10 s and never said a word of it: an older program", saying(Screen::notSaid),
         watched(110.0), {false, std::string(screenOldProgramText)}},
        {"silent 10 s and no report at all: an older program", std::nullopt, watched(111.0),
         {false, std::string(screenOldProgramText)}},
        {"never asked (its link is not greeted yet): no note", std::nullopt, neverAsked, {}},
    };
    // Each expected DeskScreen is compared whole, so both whether a picture shows and the note
    // must match. `what` names the failing row.
    for (const auto& [what, reported, context, expected] : cases)
        EXPECT_EQ(deskScreen(reported, context), expected) << what;
}

}  // namespace
}  // namespace kalvora::app
