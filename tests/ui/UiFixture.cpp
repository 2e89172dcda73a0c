/*
 * Builds the window tests' world. A process-wide environment is made once; it starts a private X
 * display, selects software Qt Quick rendering and routes QML-related warnings into a locked
 * message list. Each test then wires a TeacherViewModel to fake links, fake discovery and a
 * virtual-time broadcaster, and loads the real MainWindowScene on top. Objects are torn down in a
 * fixed order: scene, then controller, then broadcaster, then a final drain of the loop. Helpers
 * walk the QQuickItem tree, send real mouse and key events, and script peers by replying on fake
 * links and advancing the virtual loop. Most helpers end in settle(), so assertions see a
 * rendered, up-to-date window.
 */
#include "ui/UiFixture.hpp"

#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <variant>

#include "app/SettingsKeys.hpp"
#include "app/TeacherViewModel.hpp"
#include "support/VirtualTimeBroadcaster.hpp"
#include "support/XvfbServer.hpp"
#include "ui/ControllerBridge.hpp"
#include "ui/DesktopTestDisplay.hpp"

namespace kalvora::testing {

namespace {

// The handler that was installed before recordMessage. Every message is passed on to it after
// recording, so earlier output keeps working.
QtMessageHandler previousHandler = nullptr;

// Only warnings, criticals and fatals that look QML-related are stored: a .qml source file, a
// category starting with "qml" or equal to "js", or text mentioning a qrc:/ URL. Debug and info
// messages are never stored, but they are still forwarded. A warning from a .qml file is stored as
// its text followed by the file name in parentheses.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The context's file and category may be null, so both fall back to empty strings before the
    // string checks.
    const QString file = QString::fromUtf8(context.file != nullptr ? context.file : "");
    const QString category = QString::fromUtf8(context.category != nullptr ? context.category : "");
    const bool fromQml =
        file.endsWith(QLatin1String(".qml")) || category.startsWith(QLatin1String("qml")) ||
        category == QLatin1String("js") || message.contains(QLatin1String("qrc:/"));
    if (fromQml && type != QtDebugMsg && type != QtInfoMsg) {
        QmlMessages::instance().record(
            message +
            (file.isEmpty() ? QString() : QStringLiteral(" (") + file + QStringLiteral(")")));
    }
    if (previousHandler != nullptr)
        previousHandler(type, context, message);
}

}  // namespace

UiEnvironment& UiEnvironment::instance() {
    // The lambda runs on the first call only. The artifacts folder, the environment variables, the
    // handler and the display are therefore set up once per process, however many fixtures ask.
    static UiEnvironment environment = [] {
        UiEnvironment e;
        e.artifacts = KALVORA_UI_ARTIFACTS;
        std::error_code ignored;
        // A failure to create the folder is ignored here. It shows up later as a failed save in
        // grab().
        std::filesystem::create_directories(e.artifacts, ignored);
        // Xvfb has no GPU: Qt Quick draws with its software renderer.
        ::setenv("QT_QUICK_BACKEND", "software", 1);
        ::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
        // The handler goes in before any scene is loaded, so QML messages from every test are
        // seen.
        previousHandler = qInstallMessageHandler(recordMessage);
        auto started = startDesktopTestDisplay("kalvora_ui_tests", 1600, 1000);
        // On failure only `problem` is set and `display` stays empty. ready() then returns false,
        // and every UiTest and QtLoop test skips with this text.
        if (auto* problem = std::get_if<std::string>(&started)) {
            e.problem = *problem;
            return e;
        }
        e.display = std::get<XvfbServer*>(started)->displayName();
        return e;
    }();
    return environment;
}

QmlMessages& QmlMessages::instance() {
    static QmlMessages messages;
    return messages;
}

void QmlMessages::clear() {
    // A lock guards every access, because Qt may call the message handler from whichever thread
    // logs.
    std::lock_guard lock(mutex_);
    messages_.clear();
}

QStringList QmlMessages::take() {
    std::lock_guard lock(mutex_);
    // Returning and emptying happen in one locked step. A message recorded at the same moment
    // lands either in this result or in the next take().
    return std::exchange(messages_, {});
}

void QmlMessages::record(const QString& text) {
    std::lock_guard lock(mutex_);
    messages_.append(text);
}

// --- fixture -------------------------------------------------------------------------------------

void UiTest::SetUp() {
    auto& environment = UiEnvironment::instance();
    if (!environment.ready())
        GTEST_SKIP() << "no private X server: " << environment.problem;
    // Reached only when the display is ready; a skipped test never builds a controller or window.
    createConsole();
}

void UiTest::restartConsole() {
    // The scene goes first because it holds the controller. The broadcaster follows the controller
    // that uses it. runPending() then runs whatever their destruction queued, before the new
    // console reuses the same settings, loop and state folder.
    resetScene();
    controller.reset();
    broadcaster.reset();
    loop.runPending();
    createConsole();
}

void UiTest::createConsole() {
    // The broadcaster is made first because the controller's dependencies hold it.
    broadcaster = capture::ScreenBroadcaster::create(
        virtualTimeBroadcasterOptions(loop, capture, primary, secondary));
    // Dependencies not named here keep their defaults (no desktop services in these tests).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    app::TeacherViewModel::Dependencies dependencies{.loop = loop,
                                                     .settings = settings,
                                                     .links = links,
                                                     .discovery = discovery,
                                                     .arguments = {"kalvora-teacher"},
                                                     .wallClock = [this] { return loop.now(); },
                                                     .broadcaster = broadcaster,
                                                     .knownMachines = std::make_shared<app::KnownMachines>(
                                                         dir / "state" / "machines.json")};
#pragma GCC diagnostic pop
    // The wall clock reads virtual loop time, so timestamps follow loop.advance(). Known machines
    // live in the temporary folder, so they survive restartConsole().
    controller = app::TeacherViewModel::create(std::move(dependencies));
    loop.runPending();
    // Messages logged while the controller started are dropped. qmlMessages() then reports only
    // what the window and the test produced.
    QmlMessages::instance().clear();
    openWindow();
}

void UiTest::TearDown() {
    // Mirrors restartConsole() without rebuilding. If SetUp skipped, the scene and pointers are
    // empty and each step does nothing.
    resetScene();
    controller.reset();
    broadcaster.reset();
    loop.runPending();
}

void UiTest::resetScene() {
    if (!scene)
        return;
    if (window() != nullptr)
        window()->hide();
    scene.reset();
    // Lets events caused by the hide and the scene's destruction be handled before anything new is
    // built.
    QCoreApplication::processEvents();
}

void UiTest::openWindow(int width, int height) {
    resetScene();
    scene = std::make_unique<ui::MainWindowScene>(
        ui::MainWindowScene::Options{controller, settings, loop, [this] { ++quitRequests; }});
    // ASSERT_* inside a void helper returns only from this helper, not from the test. The error
    // text is built only when the assertion fails.
    const auto error = scene->load();
    ASSERT_FALSE(error.has_value()) << error->toStdString();
    window()->resize(width, height);
    window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    settle();
}

QQuickWindow* UiTest::window() const {
    // Null when there is no scene. bridge() and root() dereference the scene without checking.
    return scene ? scene->window() : nullptr;
}
ui::ControllerBridge& UiTest::bridge() const {
    return scene->bridge();
}
QObject* UiTest::root() const {
    return scene->window();
}

void UiTest::settle() {
    // Several passes let events posted while handling earlier ones run as well. The grab's image
    // is thrown away; only the rendering it forces matters.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (window() != nullptr) {
        // A grab renders synchronously, so layouts and bindings are up to date afterwards.
        window()->grabWindow();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void UiTest::advance(double seconds) {
    // The virtual clock moves only when a test calls this or a scripted helper. settle() then lets
    // the window react to what the controller changed.
    loop.advance(seconds);
    settle();
}

namespace {

// Pre-order, depth-first: a parent is visited before its children, and children in childItems()
// order. A null root visits nothing.
void collect(QQuickItem* item, const std::function<void(QQuickItem*)>& visit) {
    if (item == nullptr)
        return;
    visit(item);
    for (QQuickItem* child : item->childItems())
        collect(child, visit);
}

bool isText(const QQuickItem* item) {
    // Matching on the C++ class catches QML Text and types derived from it. Editable text fields
    // are other classes and are skipped.
    return item->inherits("QQuickText");
}

}  // namespace

QQuickItem* UiTest::findItem(const QString& objectName) const {
    QQuickItem* found = nullptr;
    // Walks the whole tree even after a match and keeps the first one in pre-order. window() must
    // be non-null here.
    collect(window()->contentItem(), [&](QQuickItem* item) {
        if (found == nullptr && item->objectName() == objectName)
            found = item;
    });
    return found;
}

std::vector<QQuickItem*> UiTest::findTexts(const QString& text) const {
    std::vector<QQuickItem*> found;
    collect(window()->contentItem(), [&](QQuickItem* item) {
        // isVisible() is false when any ancestor is hidden, so texts inside hidden pages never
        // match. Text is compared exactly.
        if (item->isVisible() && isText(item) && item->property("text").toString() == text)
            found.push_back(item);
    });
    return found;
}

QStringList UiTest::visibleTexts() const {
    QStringList texts;
    collect(window()->contentItem(), [&](QQuickItem* item) {
        if (item->isVisible() && isText(item))
            texts.append(item->property("text").toString());
    });
    return texts;
}

void UiTest::scrollIntoView(QQuickItem* item) {
    auto* scroller = findItem(QStringLiteral("tabScroller"));
    if (scroller == nullptr || item == nullptr)
        return;
    // The scroller's contentItem is taken as the Flickable. The contentY check returns early when
    // it has no such property.
    auto* flickable = qvariant_cast<QQuickItem*>(scroller->property("contentItem"));
    if (flickable == nullptr || !flickable->property("contentY").isValid())
        return;
    const QPointF top =
        item->mapToItem(flickable->property("contentItem").value<QQuickItem*>(), QPointF(0, 0));
    const double viewport = flickable->height();
    const double content = flickable->property("contentHeight").toDouble();
    double y = top.y() - 20;
    // Keeps a 20 px margin above the item, clamped to the scroll range. With the item at 500, a
    // content height of 1200 and a viewport of 400, contentY becomes 480. An item at 10 gives 0.
    // When the content is shorter than the viewport, the max() makes it 0.
    y = std::max(0.0, std::min(y, content - viewport));
    flickable->setProperty("contentY", y);
    settle();
}

void UiTest::click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    // Settling first ensures the item's geometry is current before its centre is mapped to window
    // coordinates.
    settle();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void UiTest::click(const QString& objectName) {
    auto* item = findItem(objectName);
    ASSERT_NE(item, nullptr) << objectName.toStdString();
    click(item);
}

void UiTest::typeText(const QString& text) {
    // QTest types into widgets only; a window gets one key event per character with its text.
    for (const QChar c : text) {
        // Qt::Key_A to Key_Z equal the uppercase ASCII codes, and Key_0 to Key_9 the digits. So
        // 'a' becomes Key_A with text "a". Any other character is sent as Key_unknown and relies
        // on its text alone.
        const auto key = c.isLetterOrNumber() && c.unicode() < 128 ? Qt::Key(c.toUpper().unicode())
                                                                   : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Press, window(), key, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, window(), key, QString(c), Qt::NoModifier);
    }
    settle();
}

void UiTest::pressKey(int key, Qt::KeyboardModifiers modifiers) {
    // keyClick sends a press and a release, with the modifiers on both.
    QTest::keyClick(window(), static_cast<Qt::Key>(key), modifiers);
    settle();
}

std::filesystem::path UiTest::grab(const std::string& name) {
    settle();
    // A file with the same name from an earlier grab is overwritten.
    const auto path = UiEnvironment::instance().artifacts / (name + ".png");
    const QImage image = window()->grabWindow();
    // EXPECT rather than ASSERT: a failure is recorded, but the path is still returned.
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
    return path;
}

// --- scripted state ------------------------------------------------------------------------------

std::string UiTest::idOf(const std::string& name) const {
    const auto* p = controller->peerNamed(name);
    // Empty when no peer has that name.
    return p != nullptr ? p->id : std::string();
}

std::shared_ptr<FakeLink> UiTest::discover(const std::string& name, protocol::PeerNodeRole role) {
    const std::size_t before = links->links.size();
    discovery->onDiscovered(
        {net::ServiceEndpoint{name, "_classroom-ctrl._tcp", "local", 2, "veth0"}, name, role});
    loop.runPending();
    // Counting links before and after detects whether discovery made the controller open a new
    // one. Without a new link the result is nullptr.
    return links->links.size() > before ? links->links.back() : nullptr;
}

std::shared_ptr<FakeLink> UiTest::online(const std::string& name, protocol::PeerNodeRole role) {
    if (role == protocol::PeerNodeRole::relay)
        controller->setRelayMachines(
            settings.string(app::SettingsKeys::relayMachines).value_or("") + name + "\n");
    auto link = discover(name, role);
    if (!link)
        return nullptr;
    // The address is derived from the link count; the first link gets 10.254.0.11. The hello
    // acknowledgement gives the node the id "node-" plus its name.
    link->ready("10.254.0." + std::to_string(links->links.size() + 10), 4477);
    link->reply(protocol::CommandMessage::helloAck(role, "node-" + name, name));
    loop.runPending();
    return link;
}

void UiTest::addClass(int count, int relays, bool selectAll) {
    // Relays come online first, then students.
    for (int i = 1; i <= relays; ++i)
        online("R-" + std::to_string(i), protocol::PeerNodeRole::relay);
    for (int i = 1; i <= count; ++i) {
        char name[16];
        // %02d pads to two digits: 7 gives PC-07 and 12 gives PC-12. From 100 on, three digits are
        // used, which still fit the buffer.
        std::snprintf(name, sizeof name, "PC-%02d", i);
        online(name);
    }
    if (selectAll)
        controller->selectAll(true);
    loop.runPending();
    settle();
}

void UiTest::setLatency(const std::string& name, int ms) {
    for (const auto& link : links->links) {
        const auto* p = controller->peerNamed(name);
        if (p == nullptr || !(link->endpoint == p->endpoint) || link->closed)
            continue;
        // The pong carries a send time ms + 0.5 ms in the past, so the round trip works out near
        // ms + 0.5. With ms = 20 at time 1000.0, the sent time is 999.9795.
        const double sent = loop.now() - (ms + 0.5) / 1000.0;
        link->reply(
            protocol::CommandMessage(protocol::CommandType::pong, "", "", std::to_string(sent)));
    }
    // Advancing 10 ms past the flush delay makes the pending latency flush fire. There is no
    // settle() here; a later advance or settle shows the result.
    loop.advance(app::TeacherViewModel::latencyFlushDelay + 0.01);
}

void UiTest::setLatencies(int baseMs, int stepMs) {
    int i = 0;
    for (const auto& p : controller->peers()) {
        // Only online peers advance i, in peers() order. A base of 8 and a step of 3 give about
        // 8.5, 11.5 and 14.5 ms.
        if (!p.isOnline)
            continue;
        for (const auto& link : links->links) {
            if (!(link->endpoint == p.endpoint) || link->closed)
                continue;
            const double sent = loop.now() - (baseMs + i * stepMs + 0.5) / 1000.0;
            link->reply(protocol::CommandMessage(protocol::CommandType::pong, "", "",
                                                 std::to_string(sent)));
        }
        ++i;
    }
    loop.advance(app::TeacherViewModel::latencyFlushDelay + 0.01);
    settle();
}

void UiTest::reportTelemetry(const std::string& relayName, std::int64_t downstream,
                             std::uint64_t videoFrames) {
    const auto* p = controller->peerNamed(relayName);
    // A failed ASSERT returns only from this helper.
    ASSERT_NE(p, nullptr);
    for (const auto& link : links->links) {
        if (!(link->endpoint == p->endpoint) || link->closed)
            continue;
        protocol::RelayTelemetryPayload t;
        t.relayID = "node-" + relayName;
        t.upstreamConnected = true;
        t.downstreamCount = downstream;
        t.forwardedVideoFrames = videoFrames;
        link->reply(protocol::CommandMessage::relayTelemetry(t, "node-" + relayName, relayName));
    }
    loop.runPending();
    settle();
}

void UiTest::reportState(const std::string& name, const protocol::StudentState& state) {
    const auto* p = controller->peerNamed(name);
    ASSERT_NE(p, nullptr);
    for (const auto& link : links->links) {
        if (!(link->endpoint == p->endpoint) || link->closed)
            continue;
        link->reply(protocol::CommandMessage(protocol::CommandType::studentState, "node-" + name,
                                             name, state.encoded()));
    }
    // Advances by exactly the state flush delay, without the extra 10 ms that the latency helpers
    // add.
    loop.advance(app::TeacherViewModel::stateFlushDelay);
    settle();
}

void UiTest::startBroadcast(int framesToDeliver) {
    controller->startBroadcast();
    loop.runPending();
    for (int i = 0; i < framesToDeliver; ++i) {
        // Each frame gets a different byte value, 60, 100 and 140 for three frames. From the sixth
        // frame the value wraps modulo 256. Frames are 0.5 s of virtual time apart.
        capture->deliver(static_cast<std::uint8_t>(60 + 40 * i), loop.now());
        loop.advance(0.5);
    }
    settle();
}

}  // namespace kalvora::testing
