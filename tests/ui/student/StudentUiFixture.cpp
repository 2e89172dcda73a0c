/*
 * Builds the suite's shared environment once, then gives each test a fresh student screen wired to
 * fake hooks whose answers come from the fixture's own fields. SetUp skips the test when the
 * private X server could not start; TearDown destroys the screen before settling and resetting
 * monitors. settle() is the synchronisation point every helper leans on: rootShot() calls it
 * first, so a screenshot shows everything Qt and the test have already asked the server to draw.
 */
#include "ui/student/StudentUiFixture.hpp"

#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "support/SoftwareGlDriver.hpp"
#include "ui/DesktopTestDisplay.hpp"
#include "ui/student/X11Stacking.hpp"

namespace kalvora::testing {

// The function-local static runs its lambda once, on first use. A failed display start is stored
// in `problem` rather than thrown, so every later test skips with the reason.
StudentUiEnvironment& StudentUiEnvironment::instance() {
    static StudentUiEnvironment environment = [] {
        StudentUiEnvironment e;
        e.artifacts = KALVORA_UI_ARTIFACTS;
        std::error_code ignored;
        // The error is ignored on purpose; a missing directory only shows up later, when keep()'s
        // save check fails.
        std::filesystem::create_directories(e.artifacts, ignored);
        keepSoftwareGlDriverLoaded();
        // 16:10, so a 16:9 broadcast is letterboxed with bars above and below.
        auto started = startDesktopTestDisplay("kalvora_student_ui_tests", 1280, 800);
        // `started` holds either an error text or the server pointer, never both.
        if (auto* problem = std::get_if<std::string>(&started))
            e.problem = *problem;
        else
            e.server = std::get<XvfbServer*>(started);
        return e;
    }();
    return environment;
}

// Each channel is checked on its own and alpha is not compared. For example, with a tolerance of
// 8, (0,0,255) and (5,3,248) are near.
bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

void StudentUiTest::SetUp() {
    auto& environment = StudentUiEnvironment::instance();
    if (!environment.ready())
        GTEST_SKIP() << "no private X server: " << environment.problem;
    // The quit callback only counts calls, so a test can see whether quitting went through.
    screen = std::make_unique<ui::QtStudentScreen>(fakeHooks(), [this] { ++quits; });
    settle();
}

student::StudentDesktopHooks StudentUiTest::fakeHooks() {
    student::StudentDesktopHooks hooks;
    // Both quit hooks treat an empty adminPassword as "none set", so an empty typed password can
    // never pass.
    hooks.adminPasswordSet = [this] { return !adminPassword.empty(); };
    hooks.quitAllowed = [this](const std::string& password) {
        return !adminPassword.empty() && password == adminPassword;
    };
    // The answer is stored, not called, so the test decides later whether and how the unlock
    // attempt ends.
    hooks.emergencyUnlock = [this](const std::string& password, UnlockAnswer answer) {
        unlockTries.push_back(password);
        unlockAnswer = std::move(answer);
    };
    return hooks;
}

void StudentUiTest::TearDown() {
    // The screen goes first so that its window teardown is flushed by settle(). The server is
    // touched only when ready, because otherwise it is null.
    screen.reset();
    if (StudentUiEnvironment::instance().ready()) {
        settle();
        server().resetMonitors();
    }
}

void StudentUiTest::settle() {
    // Three rounds, because handling events can post more work, and X round trips can bring new
    // events back.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Waiting for an input-focus reply makes sure the server has handled every earlier request
        // on Qt's connection; sync() does the same for the test's own connection.
        if (auto* connection = ui::x11Connection())
            std::free(
                xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        server().sync();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QImage StudentUiTest::rootShot() {
    settle();
    xcb_connection_t* connection = server().connection();
    const int width = server().width();
    const int height = server().height();
    QImage image(width, height, QImage::Format_RGB32);
    // In bands, so no single reply comes near the request size limit.
    const int band = 64;
    for (int top = 0; top < height; top += band) {
        const int rows = std::min(band, height - top);
        auto cookie =
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, server().root(), 0,
                          static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(rows), ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr);
        // If a band fails, the whole shot comes back as an empty image.
        if (reply == nullptr)
            return {};
        const std::uint8_t* data = xcb_get_image_data(reply);
        // The row stride comes from the reply, because padding can make it wider than width·4;
        // only width·4 bytes are copied per row.
        const int stride = xcb_get_image_data_length(reply) / rows;
        for (int row = 0; row < rows; ++row) {
            std::memcpy(image.scanLine(top + row), data + row * stride,
                        static_cast<std::size_t>(width) * 4);
        }
        std::free(reply);
    }
    return image;
}

// For example, keep(img, "message") writes artifacts/student-message.png. A failed save marks the
// test failed but does not stop it.
std::filesystem::path StudentUiTest::keep(const QImage& image, const std::string& name) {
    const auto path = StudentUiEnvironment::instance().artifacts / ("student-" + name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
    return path;
}

}  // namespace kalvora::testing
