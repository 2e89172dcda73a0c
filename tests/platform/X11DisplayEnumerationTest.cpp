#include <gtest/gtest.h>

#include <algorithm>

#include "X11CaptureTesting.hpp"
#include "platform/wayland/PortalScreenCapture.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kalvora::testing {
namespace {

using platform::CaptureDisplay;
using platform::CaptureError;
using platform::ShareableContent;

ShareableContent contentOf(platform::ScreenCaptureService& service) {
    auto content = service.shareableContent();
    if (auto* error = std::get_if<CaptureError>(&content)) {
        ADD_FAILURE() << error->description;
        return {};
    }
    return std::get<ShareableContent>(content);
}

using X11DisplayEnumeration = X11CaptureTest;

TEST_F(X11DisplayEnumeration, TheWholeScreenIsOneDisplayNamedByItsOutput) {
    const ShareableContent content = contentOf(*service);
    ASSERT_EQ(content.displays.size(), 1u);
    const CaptureDisplay& display = content.displays[0];
    EXPECT_EQ(display.id, xvfb->outputId());
    EXPECT_EQ(display.name, "screen");
    EXPECT_EQ(display.x, 0);
    EXPECT_EQ(display.y, 0);
    EXPECT_EQ(display.width, 1920);
    EXPECT_EQ(display.height, 1080);
    EXPECT_EQ(service->displayMode(display.id), std::make_pair(1920, 1080));
    EXPECT_EQ(service->displayMode(display.id + 1), std::nullopt);
}

TEST_F(X11DisplayEnumeration, TwoMonitorsArePrimaryFirstThenByPositionWithStableIds) {
    // The primary one on the right, and one monitor without an output (named only).
    xvfb->setMonitor("LEFT", 0, 0, 960, 1080, /*onOutput=*/true);
    xvfb->setMonitor("RIGHT", 960, 0, 960, 1080, /*onOutput=*/false, /*primary=*/true);
    const ShareableContent content = contentOf(*service);
    ASSERT_EQ(content.displays.size(), 2u);
    const CaptureDisplay& right = content.displays[0];
    const CaptureDisplay& left = content.displays[1];
    EXPECT_EQ(right.name, "RIGHT");
    EXPECT_TRUE(right.isPrimary);
    EXPECT_EQ(right.x, 960);
    EXPECT_EQ(right.width, 960);
    EXPECT_EQ(right.height, 1080);
    EXPECT_NE(right.id & platform::X11Connection::nameAtomIdBit, 0u);
    EXPECT_EQ(left.name, "LEFT");
    EXPECT_FALSE(left.isPrimary);
    EXPECT_EQ(left.id, xvfb->outputId());
    EXPECT_EQ(service->displayMode(right.id), std::make_pair(960, 1080));

    // The same monitors keep their ids on the next look; the order without a primary is by
    // position.
    xvfb->setMonitor("RIGHT", 960, 0, 960, 1080, /*onOutput=*/false, /*primary=*/false);
    const ShareableContent again = contentOf(*service);
    ASSERT_EQ(again.displays.size(), 2u);
    EXPECT_EQ(again.displays[0].id, left.id);
    EXPECT_EQ(again.displays[1].id, right.id);
}

TEST_F(X11DisplayEnumeration, MappedWindowsAreListedWithTheApplicationsThatOwnThem) {
    const xcb_window_t teacher = window(10, 10, 100, 100, 0x202020);
    const xcb_window_t teacherSecond = window(200, 10, 100, 100, 0x202020);
    const xcb_window_t anonymous = window(400, 10, 100, 100, 0x404040);
    xvfb->setWindowOwner(teacher, "org.kalvora.teacher", 4242);
    xvfb->setWindowOwner(teacherSecond, "org.kalvora.teacher", 4242);
    const xcb_window_t hidden = window(600, 10, 100, 100, 0x404040);
    xcb_unmap_window(xvfb->connection(), hidden);
    xvfb->sync();

    const ShareableContent content = contentOf(*service);
    const auto find = [&](xcb_window_t id) {
        return std::find_if(content.windows.begin(), content.windows.end(),
                            [id](auto& w) { return w.id == id; });
    };
    ASSERT_NE(find(teacher), content.windows.end());
    ASSERT_NE(find(teacherSecond), content.windows.end());
    ASSERT_NE(find(anonymous), content.windows.end());
    EXPECT_EQ(find(hidden), content.windows.end());
    EXPECT_FALSE(find(anonymous)->owner.has_value());
    ASSERT_TRUE(find(teacher)->owner.has_value());
    EXPECT_EQ(find(teacher)->owner, find(teacherSecond)->owner);  // one application, two windows
    const platform::CaptureApplication& application =
        content.applications.at(*find(teacher)->owner);
    EXPECT_EQ(application.identifier, "org.kalvora.teacher");
    EXPECT_EQ(application.pid, 4242);
    EXPECT_EQ(std::count_if(content.applications.begin(), content.applications.end(),
                            [](auto& a) { return a.identifier == "org.kalvora.teacher"; }),
              1);
}

// Without a usable X server nothing crashes: every request says why, in words for the teacher.
TEST(X11CaptureWithoutServer, RequestsFailWithTheReason) {
    struct Case {
        const char* display;
        const char* expected;
    };
    // Display 4095 is never used by these tests: the connection is refused.
    const Case cases[] = {{nullptr, "DISPLAY 未設定"},
                          {"", "DISPLAY 未設定"},
                          {":4095", "無法連線到 X 顯示伺服器 :4095"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display != nullptr ? c.display : "(unset)");
        ScopedEnvironment display("DISPLAY", c.display);
        ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
        ScopedEnvironment session("XDG_SESSION_TYPE", "x11");
        auto service = platform::makeSystemScreenCapture();
        EXPECT_TRUE(service->preflightPermission());
        auto content = service->shareableContent();
        ASSERT_TRUE(std::holds_alternative<CaptureError>(content));
        EXPECT_NE(std::get<CaptureError>(content).description.find(c.expected), std::string::npos)
            << std::get<CaptureError>(content).description;
        EXPECT_EQ(service->displayMode(1), std::nullopt);

        FrameSink sink;
        auto stream = service->makeStream(
            {1, {}}, {}, [](std::function<void()> task) { task(); }, sink.frames(),
            sink.failures());
        const auto started = stream->startCapture();
        ASSERT_TRUE(started.has_value());
        EXPECT_NE(started->description.find(c.expected), std::string::npos) << started->description;
        EXPECT_EQ(sink.frameCount(), 0u);
        EXPECT_TRUE(sink.allFailures().empty());  // a start that fails reports to its caller only
    }
}

TEST(ScreenCaptureChoice, AWaylandSessionCapturesThroughThePortalUnlessOverridden) {
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        const char* forced;
        bool portal;
    };
    const Case cases[] = {
        {"wayland", nullptr, nullptr, true},
        {"x11", "wayland-0", nullptr, true},  // a Wayland compositor with Xwayland's $DISPLAY
        {"x11", nullptr, nullptr, false},
        {"wayland", "wayland-0", "x11", false},
        {"x11", nullptr, "portal", true},
        {"wayland", nullptr, "nonsense", true},  // an unknown override is ignored
    };
    // No request is made without a kept token, but nothing may reach the machine's own bus.
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kalvora-test-bus");
    ScopedEnvironment display("DISPLAY", ":0");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sessionType) + " " + (c.waylandDisplay ? c.waylandDisplay : "-") +
                     " " + (c.forced ? c.forced : "-"));
        ScopedEnvironment type("XDG_SESSION_TYPE", c.sessionType);
        ScopedEnvironment wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        ScopedEnvironment forced("KALVORA_CAPTURE", c.forced);
        auto service = platform::makeSystemScreenCapture();
        EXPECT_EQ(dynamic_cast<platform::PortalScreenCapture*>(service.get()) != nullptr, c.portal);
        if (c.portal) {
            EXPECT_FALSE(service->preflightPermission()) << "nothing granted before the dialog";
            EXPECT_FALSE(service->permissionProblem().empty());
            EXPECT_FALSE(service->captureLimitation().empty());
        }
    }
}

}  // namespace
}  // namespace kalvora::testing
