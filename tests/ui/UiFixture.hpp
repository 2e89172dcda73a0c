#pragma once

// The window under test: a private Xvfb (never the developer's display, never offscreen), one
// QApplication for the whole suite, and per test a controller on fake links in virtual time with
// the real broadcaster on a fake capture service, the real MainWindowScene and helpers to find,
// click and photograph what a teacher would see.
#include <gtest/gtest.h>

#include <QPointF>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ControllerFixture.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "platform/FakeScreenCapture.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "support/RecordingEncoder.hpp"
#include "support/TempDir.hpp"
#include "ui/MainWindowScene.hpp"

class QQuickItem;
class QQuickWindow;
class QMenu;

namespace kalvora::testing {

// The suite's X server and application; made once, on first use. Skips (with the reason) when
// Xvfb cannot start here.
struct UiEnvironment {
    static UiEnvironment& instance();
    bool ready() const { return problem.empty(); }
    std::string problem;
    std::string display;
    // Where screenshots are kept (the build folder's ui-artifacts/).
    std::filesystem::path artifacts;
};

// Every QML warning, error and JavaScript message of the current test.
class QmlMessages {
  public:
    static QmlMessages& instance();
    void clear();
    QStringList take();
    void record(const QString& text);

  private:
    std::mutex mutex_;
    QStringList messages_;
};

// Discovery the test drives, including whether the mDNS responder can be reached.
class UiDiscovery : public FakeDiscovery {
  public:
    void setOnAvailability(std::function<void(bool)> f) override { availability = std::move(f); }
    std::function<void(bool)> availability;
};

class UiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Quits the console and starts it again with the same settings and state folder, as the
    // teacher's next lesson would.
    void restartConsole();
    void TearDown() override;

    // Builds the scene and shows the window (SetUp does it; tests that set something up before
    // the window exists call it themselves after resetScene()).
    void openWindow(int width = 1280, int height = 820);
    void resetScene();

    QQuickWindow* window() const;
    ui::ControllerBridge& bridge() const;
    QObject* root() const;  // the ApplicationWindow

    // Lets the window process what is pending and draw it.
    void settle();
    // Runs the controller's due tasks, then settles the window.
    void advance(double seconds = 0);

    QQuickItem* findItem(const QString& objectName) const;
    // Visible Text items whose text equals `text`.
    std::vector<QQuickItem*> findTexts(const QString& text) const;
    bool showsText(const QString& text) const { return !findTexts(text).empty(); }
    // Every text visible in the window (for failure messages).
    QStringList visibleTexts() const;
    // A real left click at the item's centre on the window.
    void click(QQuickItem* item);
    void click(const QString& objectName);
    void typeText(const QString& text);
    void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Saves the window as PNG under the artifacts folder; returns the file.
    std::filesystem::path grab(const std::string& name);
    // Scrolls the tab area so that the item is in view.
    void scrollIntoView(QQuickItem* item);
    // The QML messages so far (and clears them).
    QStringList qmlMessages() { return QmlMessages::instance().take(); }

    // --- scripted state ------------------------------------------------------------------------
    std::shared_ptr<FakeLink> discover(
        const std::string& name, protocol::PeerNodeRole role = protocol::PeerNodeRole::student);
    std::shared_ptr<FakeLink> online(const std::string& name,
                                     protocol::PeerNodeRole role = protocol::PeerNodeRole::student);
    // `count` students named PC-01 ... online; with `relays`, R-1 ... relay machines as well.
    void addClass(int count, int relays = 0, bool selectAll = true);
    // Pongs every online machine with round trips of base + i × step ms and flushes them.
    void setLatencies(int baseMs, int stepMs = 0);
    void setLatency(const std::string& name, int ms);
    // Relay telemetry as a relay machine reports it.
    void reportTelemetry(const std::string& relayName, std::int64_t downstream,
                         std::uint64_t videoFrames);
    void startBroadcast(int framesToDeliver = 3);
    // What a machine says of itself (a studentState message), shown once the console takes it in.
    void reportState(const std::string& name, const protocol::StudentState& state);
    std::string idOf(const std::string& name) const;

    void createConsole();
    TempDir dir;
    runtime::SettingsStore settings{dir / "settings.json"};
    runtime::VirtualMainLoop loop{1000.0};
    std::shared_ptr<FakeLinkFactory> links = std::make_shared<FakeLinkFactory>();
    std::shared_ptr<UiDiscovery> discovery = std::make_shared<UiDiscovery>();
    std::shared_ptr<platform::FakeScreenCapture> capture =
        std::make_shared<platform::FakeScreenCapture>();
    std::shared_ptr<RecordingEncoder::Log> primary = std::make_shared<RecordingEncoder::Log>();
    std::shared_ptr<RecordingEncoder::Log> secondary = std::make_shared<RecordingEncoder::Log>();
    std::shared_ptr<capture::ScreenBroadcaster> broadcaster;
    std::shared_ptr<app::TeacherViewModel> controller;
    std::unique_ptr<ui::MainWindowScene> scene;
    int quitRequests = 0;  // times the scene asked the application to end
};

}  // namespace kalvora::testing
