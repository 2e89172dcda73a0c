#pragma once

// The student program's windows under test: a private Xvfb (never the developer's display), one
// QApplication for the whole suite, and per test a QtStudentScreen with hooks the test controls,
// plus what a test needs to look at the X server as the student sees it (root screenshots) and
// to act as another client on it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/H264Decoder.hpp"
#include "student/StudentScreen.hpp"
#include "support/XvfbServer.hpp"
#include "ui/DesktopTestDisplay.hpp"
#include "ui/student/QtStudentScreen.hpp"

namespace kalvora::testing {

// The suite's X server and application, made once on first use.
struct StudentUiEnvironment {
    static StudentUiEnvironment& instance();
    bool ready() const { return problem.empty(); }
    std::string problem;
    XvfbServer* server = nullptr;
    std::filesystem::path artifacts;
};

class StudentUiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    XvfbServer& server() const { return *StudentUiEnvironment::instance().server; }
    // Runs what is pending on the GUI thread and waits until the X server carried out every
    // request of both Qt's connection and the test's.
    void settle();
    // Hooks backed by the members below, as the program would give them.
    student::StudentDesktopHooks fakeHooks();
    // The whole screen as the X server shows it, with every window composed in.
    QImage rootShot();
    // Keeps `image` as build/.../ui-artifacts/student-NAME.png.
    std::filesystem::path keep(const QImage& image, const std::string& name);

    // Administrator password the quit hooks check; empty: none set.
    std::string adminPassword;
    int quits = 0;
    // The program's emergency unlock, faked: each password it was given, and the answer to the
    // last one, for the test to give.
    using UnlockAnswer = std::function<void(bool unlocked, const std::string& text)>;
    std::vector<std::string> unlockTries;
    UnlockAnswer unlockAnswer;
    std::unique_ptr<ui::QtStudentScreen> screen;
};

// A decoded picture of one flat colour, given as Y'CbCr.
struct FlatPicture {
    FlatPicture(int width, int height, std::uint8_t y, std::uint8_t cb, std::uint8_t cr)
        : luma(static_cast<std::size_t>(width * height), y),
          blue(static_cast<std::size_t>(width * height / 4), cb),
          red(static_cast<std::size_t>(width * height / 4), cr) {
        picture.width = width;
        picture.height = height;
        picture.planes = {luma.data(), blue.data(), red.data()};
        picture.strides = {width, width / 2, width / 2};
    }
    std::vector<std::uint8_t> luma, blue, red;
    capture::DecodedPicture picture;
};

// Colours compared with a tolerance per channel.
bool near(QRgb a, QRgb b, int tolerance = 8);

}  // namespace kalvora::testing
