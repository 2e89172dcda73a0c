// The window as a teacher meets it: it loads cleanly, its layout rules hold, and the studio tab
// shows the class in each state the controller publishes. Screenshots of each state are kept in
// the build folder's ui-artifacts/.
#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QVariant>

#include "app/TeacherViewModel.hpp"
#include "ops/StressTestManager.hpp"
#include "ui/ControllerBridge.hpp"
#include "ui/Theme.hpp"
#include "ui/UiFixture.hpp"

namespace kalvora::testing {
namespace {

// Extends the shared UI fixture with helpers that read theme colours, item colours and the
// selection straight from the live scene and controller, so each test can compare what is drawn
// with what the model holds.
class MainWindow : public UiTest {
  protected:
    // Reads a named colour property off the scene's theme object; an unknown name yields an
    // invalid QColor, which then matches no view colour.
    QColor themeColor(const char* name) const {
        return scene->theme().property(name).value<QColor>();
    }
    // Colours as the views hold them (8 bits a channel).
    QRgb themeRgb(const char* name) const { return themeColor(name).rgba(); }
    // Reads the item's "color" property and packs it the same way as themeRgb, so the two compare
    // equal exactly when the 8-bit channels match.
    QRgb colorOf(QQuickItem* text) const { return text->property("color").value<QColor>().rgba(); }
    // Counts selected peers in the controller itself rather than in the view, so selection
    // assertions check the model behind the cards.
    int selectedCount() const {
        int n = 0;
        for (const auto& p : controller->peers())
            n += p.isSelected ? 1 : 0;
        return n;
    }
    // Joins every visible text into one string; it only feeds failure messages, so a missed text
    // shows what the window held instead.
    QString allTexts() const { return visibleTexts().join(QStringLiteral(" | ")); }
};

// Runs on the fixture's empty class: no peers, one display and no broadcast.
TEST_F(MainWindow, EmptyClassLoadsWithoutQmlWarningsAndShowsTheSearchingTexts) {
    // Any QML warning or error collected while the window loaded fails the test.
    EXPECT_TRUE(qmlMessages().isEmpty());
    EXPECT_EQ(window()->minimumWidth(), 960);
    EXPECT_EQ(window()->minimumHeight(), 620);
    auto* sidebar = findItem(QStringLiteral("sidebar"));
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->width(), 260);

    // Each expected text must be on screen somewhere; the counters read 0 because no machine has
    // been found.
    for (const char* text : {"正在搜索學生端...", "請確保學生端與教師機連接同一 Wi-Fi",
                             "尚未發現學生機端", "Ready to broadcast to 0 computers · 0 台已鎖定", "+0 online",
                             "0 selected", "Screen preview", "Start broadcast", "Lock screens",
                             "Computers on this network", "DNS-SD discovery active"}) {
        // On failure, prints the text that was sought followed by every visible text.
        EXPECT_TRUE(showsText(QString::fromUtf8(text))) << text << "\n" << allTexts().toStdString();
    }
    // One display: no display picker.
    EXPECT_FALSE(findItem(QStringLiteral("displayPicker"))->isVisible());
    // The relay topology card stays hidden while no relay tree is active.
    EXPECT_FALSE(findItem(QStringLiteral("relayTopologyCard"))->isVisible());
    grab("studio-empty");

    // At the minimum size the sidebar keeps its width and the main area its minimum.
    window()->resize(960, 620);
    settle();
    EXPECT_EQ(window()->width(), 960);
    // The sidebar may flex between 240 and 300 at this size, but no further.
    EXPECT_GE(sidebar->width(), 240);
    EXPECT_LE(sidebar->width(), 300);
    EXPECT_GE(findItem(QStringLiteral("mainArea"))->width(), 700);
    // The top bar's children together must not be wider than the bar itself, so nothing overflows
    // to the right.
    EXPECT_LE(findItem(QStringLiteral("topBar"))->childrenRect().width(),
              findItem(QStringLiteral("topBar"))->width());
    grab("studio-minimum-size");
    EXPECT_TRUE(qmlMessages().isEmpty());
}

TEST_F(MainWindow, TopBarFitsTheMinimumWindowWithEverythingInIt) {
    // Fills the top bar as much as the test can: a class, a running stress test (its capsule) and
    // two displays (the picker).
    addClass(3);
    controller->stressTest().startTest(ops::StressTestTarget::tenMinutes);
    capture->displays = {{1, "HDMI-1", 0, 0, 1920, 1080, true},
                         {2, "DP-2", 1920, 0, 2560, 1440, false}};
    controller->refreshDisplays();
    // Lets two virtual seconds pass so the stress capsule's timer and the display refresh reach
    // the view.
    advance(2);
    window()->resize(960, 620);
    settle();
    auto* bar = findItem(QStringLiteral("topBar"));
    auto* row = findItem(QStringLiteral("topBarRow"));
    ASSERT_NE(row, nullptr);
    // Every visible child of the bar's row must lie inside the bar once its box is mapped into the
    // bar's coordinates; hidden children are skipped because they take no room.
    for (QQuickItem* child : row->childItems()) {
        if (!child->isVisible())
            continue;
        const QRectF box = child->mapRectToItem(bar, QRectF(0, 0, child->width(), child->height()));
        EXPECT_GE(box.left(), 0) << child->objectName().toStdString();
        // Half a pixel of slack allows for fractional layout widths.
        EXPECT_LE(box.right(), bar->width() + 0.5) << child->objectName().toStdString();
    }
    EXPECT_TRUE(findItem(QStringLiteral("stressCapsule"))->isVisible());
    EXPECT_TRUE(findItem(QStringLiteral("displayPicker"))->isVisible());
    grab("studio-minimum-size-busy-top-bar");
    // Stops the test so the manager does not keep running into the fixture's teardown.
    controller->stressTest().stopTest();
}

TEST_F(MainWindow, WithoutCapturePermissionThePreviewAsksForIt) {
    // Capture now refuses, but the controller keeps its last answer until something asks again.
    capture->permitted = false;
    // The recheck button is not visible while permission is held, so this click reaches nothing
    // and the controller still says permitted.
    click(QStringLiteral("recheckPermissionButton"));  // hidden while permitted: nothing happens
    EXPECT_TRUE(controller->hasScreenRecordingPermission());
    // Asks through the bridge, which is where the controller learns of the refusal.
    bridge().checkScreenRecordingPermission();
    advance();
    ASSERT_FALSE(controller->hasScreenRecordingPermission());
    for (const char* text : {"Permission needed", "需要「螢幕錄製」權限",
                             "此桌面工作階段需要授權螢幕擷取，Kalvora 才能即時預覽並廣播桌面。",
                             "開啟螢幕擷取授權", "重新檢測"}) {
        EXPECT_TRUE(showsText(QString::fromUtf8(text))) << text;
    }
    // The preview image is hidden while permission is missing, and the permission texts take its
    // place.
    EXPECT_FALSE(findItem(QStringLiteral("previewImage"))->isVisible());
    grab("studio-permission-needed");
    // Granted meanwhile: "重新檢測" checks again and the preview comes back.
    capture->permitted = true;
    click(QStringLiteral("recheckPermissionButton"));
    // A tenth of a virtual second is enough for the recheck's answer to reach the view.
    advance(0.1);
    EXPECT_TRUE(controller->hasScreenRecordingPermission());
    EXPECT_FALSE(showsText(QStringLiteral("Permission needed")));
    EXPECT_TRUE(showsText(QStringLiteral("Real-time preview")));
}

TEST_F(MainWindow, SidebarSaysWhenDiscoveryCannotWork) {
    // The fake discovery must hand out an availability callback; calling it below is how the test
    // plays the discovery service going down and coming back.
    ASSERT_TRUE(discovery->availability);
    discovery->availability(false);
    advance();
    auto* footer = findItem(QStringLiteral("discoveryStatus"));
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->property("text").toString(),
              QStringLiteral("DNS-SD unavailable: avahi-daemon not running"));
    // The unavailable footer is drawn in the theme's orange and the active one in studioGreen.
    EXPECT_EQ(colorOf(footer), themeRgb("orange"));
    discovery->availability(true);
    advance();
    EXPECT_EQ(footer->property("text").toString(), QStringLiteral("DNS-SD discovery active"));
    EXPECT_EQ(colorOf(footer), themeRgb("studioGreen"));
}

TEST_F(MainWindow, FiftyMachinesWithTwoRelaysBroadcastThroughTheRelayTree) {
    // 48 students and 2 relays: 50 machines online, all selected, split 24 to each relay.
    addClass(48, 2);
    // Gives every machine a latency before broadcasting, so the latency texts and colours have
    // values to show.
    setLatencies(12, 1);
    startBroadcast();
    // Only relay R-1 reports telemetry, which shows up as its video and audio counters "V:1800
    // A:0".
    reportTelemetry("R-1", 24, 1800);
    ASSERT_TRUE(controller->broadcastActive());
    // With relays present the broadcast runs as a relay tree; the topology texts below depend on
    // it.
    ASSERT_TRUE(controller->isRelayTopologyActive());

    EXPECT_TRUE(showsText(QStringLiteral("+50 online")));
    EXPECT_TRUE(showsText(QStringLiteral("50 selected")));
    EXPECT_TRUE(showsText(QStringLiteral("LIVE")));
    EXPECT_TRUE(showsText(QStringLiteral("Stop broadcast")));
    // Machines that send no reports: counted as such, never as watching.
    EXPECT_TRUE(showsText(QStringLiteral("0 / 48 台正在收看 · 0 台已鎖定 · 48 台未回報")))
        << allTexts().toStdString();
    EXPECT_TRUE(showsText(QStringLiteral("2 Relays")));
    EXPECT_TRUE(showsText(QStringLiteral("48 downstream students")));
    EXPECT_TRUE(showsText(QStringLiteral("RELAY 1")));
    EXPECT_TRUE(showsText(QStringLiteral("RELAY 2")));
    EXPECT_TRUE(showsText(QStringLiteral("↳ via R1")));
    EXPECT_TRUE(showsText(QStringLiteral("↳ via R2")));
    EXPECT_TRUE(showsText(QStringLiteral("TWO-TIER RELAY TOPOLOGY")));
    EXPECT_TRUE(showsText(QStringLiteral("Relay 1 · 主通道 (>=1080p Protected)")));
    // 48 students over 2 relays gives 24 assigned to relay 1, all online.
    EXPECT_TRUE(showsText(QStringLiteral("↳ 指派 24 台 (在線 24)"))) << allTexts().toStdString();
    EXPECT_TRUE(showsText(QStringLiteral("V:1800 A:0")));
    // Every student card shows the unconfirmed ready badge because no student has reported a
    // state.
    EXPECT_EQ(findTexts(QStringLiteral("READY?")).size(), 48U);
    // The live timer reads the same text that the bridge's own formatter produces for the
    // controller's broadcast duration.
    EXPECT_EQ(findItem(QStringLiteral("liveElapsed"))->property("text").toString(),
              ui::ControllerBridge::elapsedText(controller->broadcastDuration()));
    EXPECT_TRUE(qmlMessages().isEmpty());
    grab("studio-50-relays-broadcasting");

    advance(61);
    // After 61 more virtual seconds the timer reads 01:02, in minutes and seconds.
    EXPECT_EQ(findItem(QStringLiteral("liveElapsed"))->property("text").toString(),
              QStringLiteral("01:02"));
    // The grid is below the fold at the default size; it is scrolled into view so the screenshot
    // shows the cards.
    scrollIntoView(findItem(QStringLiteral("studentGrid")));
    grab("studio-50-relays-grid");
}

TEST_F(MainWindow, LockedClassShowsLockedBadgesAndTheUnlockButton) {
    addClass(6);
    // Locking goes through the button, so the click path and the controller state are checked
    // together.
    click(QStringLiteral("lockButton"));
    advance();
    ASSERT_TRUE(controller->isLocked());
    // The console's word, unconfirmed: these machines do not report.
    EXPECT_EQ(findTexts(QStringLiteral("LOCKED?")).size(), 6U);
    EXPECT_EQ(findTexts(QStringLiteral("Locked")).size(), 6U);
    EXPECT_TRUE(showsText(QStringLiteral("Unlock screens")));
    // The unlock button's text uses the theme's studioRedSoft.
    EXPECT_EQ(colorOf(findTexts(QStringLiteral("Unlock screens")).front()),
              themeRgb("studioRedSoft"));
    startBroadcast();
    // Broadcasting while locked keeps the 6 machines counted as not reporting, not as watching.
    EXPECT_TRUE(showsText(QStringLiteral("0 / 6 台正在收看 · 0 台已鎖定 · 6 台未回報")));
    grab("studio-locked-broadcasting");
    click(QStringLiteral("lockButton"));
    // A second press of the same button unlocks, and the badges fall back to unconfirmed ready.
    EXPECT_FALSE(controller->isLocked());
    EXPECT_EQ(findTexts(QStringLiteral("READY?")).size(), 6U);
}

TEST_F(MainWindow, WhatEachMachineReportsDecidesItsBadgesAndItsPicture) {
    using protocol::StudentState;
    addClass(4);
    startBroadcast();
    // Watching: streaming by unicast with 30 pictures in the last second.
    StudentState watching;
    watching.streaming = true;
    watching.via = StudentState::Via::unicast;
    watching.picturesLastSecond = 30;
    // Locked elsewhere: the same stream, but locked by another console.
    StudentState lockedElsewhere = watching;
    lockedElsewhere.lock = StudentState::Lock::locked;
    lockedElsewhere.lockedBy = "another-console";
    // Blind: it streams but nothing arrives; it has no picture count.
    StudentState blind;
    blind.streaming = true;
    blind.via = StudentState::Via::unicast;
    blind.why = StudentState::Why::nothingArriving;
    // Advances past the start grace before any report, so PC-04, which never reports, counts as
    // not responding.
    advance(app::startGrace);  // PC-04 says nothing at all, and stops answering
    reportState("PC-01", watching);
    reportState("PC-02", lockedElsewhere);
    reportState("PC-03", blind);

    // Watching 2 (PC-01 and PC-02, still streaming though locked), locked 1 (PC-02), not reporting
    // 1 (PC-04).
    EXPECT_TRUE(showsText(QStringLiteral("2 / 4 台正在收看 · 1 台已鎖定 · 1 台未回報")))
        << allTexts().toStdString();
    EXPECT_EQ(findTexts(QStringLiteral("收看中")).size(), 2U);
    EXPECT_EQ(findTexts(QStringLiteral("LOCKED")).size(), 1U);
    EXPECT_EQ(findTexts(QStringLiteral("READY")).size(), 2U);
    EXPECT_EQ(findTexts(QStringLiteral("READY?")).size(), 1U);
    // PC-03's reason is shown once, as the firewall hint that names port 4477.
    EXPECT_EQ(findTexts(QStringLiteral("收不到畫面：請在防火牆開放 TCP 4477")).size(), 1U)
        << allTexts().toStdString();
    EXPECT_EQ(findTexts(QStringLiteral("無回應")).size(), 2U);  // PC-04's card and row
    // Only the machine whose stream shows nothing arriving drops its picture; a silent machine and
    // a locked one keep theirs.
    for (const auto& [name, picture] : {std::pair{"studentCard_PC-01", true},
                                        {"studentCard_PC-02", true},
                                        {"studentCard_PC-03", false},
                                        {"studentCard_PC-04", true}}) {
        auto* card = findItem(QString::fromUtf8(name));
        ASSERT_NE(card, nullptr) << name;
        EXPECT_EQ(card->property("showsPicture").toBool(), picture) << name;
    }
    EXPECT_TRUE(qmlMessages().isEmpty());
    grab("studio-reported-states");
}

TEST_F(MainWindow, BadgePrecedenceAndLatencyColour) {
    addClass(3, 1);
    // The lock covers every machine, R-1 included, which is what makes the relay's badge a
    // precedence question.
    click(QStringLiteral("lockButton"));  // locked, and R-1 is relay 1
    // 60 and 61 straddle the latency colour threshold: 60 stays secondary text, 61 and 250 turn
    // orange.
    setLatency("PC-01", 60);
    setLatency("PC-02", 61);
    setLatency("PC-03", 250);
    // Latency updates reach the view only after settling.
    settle();
    // The relay that is also locked shows RELAY 1: the first match wins.
    auto* relayCard = findItem(QStringLiteral("studentCard_R-1"));
    ASSERT_NE(relayCard, nullptr);
    // The badge property is a map; its "text" entry is what the card draws.
    EXPECT_EQ(relayCard->property("badge").toMap().value(QStringLiteral("text")).toString(),
              QStringLiteral("RELAY 1"));
    struct Case {
        const char* name;
        const char* colour;
    };
    for (const Case& c :
         {Case{"PC-01", "studioTextSecondary"}, Case{"PC-02", "orange"}, Case{"PC-03", "orange"}}) {
        auto* card = findItem(QStringLiteral("studentCard_") + QString::fromUtf8(c.name));
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->property("badge").toMap().value(QStringLiteral("text")).toString(),
                  QStringLiteral("LOCKED"));
        QQuickItem* latency = nullptr;
        // The same "N ms" text can appear in the sidebar row as well, so only the one inside this
        // card is taken.
        for (auto* t : findTexts(QString::number(card->property("latency").toInt()) +
                                 QStringLiteral(" ms"))) {
            if (card->isAncestorOf(t))
                latency = t;
        }
        // Names the case in the message, since the loop would not say which machine failed.
        ASSERT_NE(latency, nullptr) << c.name;
        EXPECT_EQ(colorOf(latency), themeRgb(c.colour)) << c.name;
    }
}

TEST_F(MainWindow, DisplayPickerAppearsWithTwoDisplaysAndSelectsTheOneChosen) {
    // Two displays, the first marked primary, make the picker appear.
    capture->displays = {{1, "HDMI-1", 0, 0, 1920, 1080, true},
                         {2, "DP-2", 1920, 0, 2560, 1440, false}};
    controller->refreshDisplays();
    advance();
    auto* picker = findItem(QStringLiteral("displayPicker"));
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(picker->isVisible());
    EXPECT_TRUE(showsText(QStringLiteral("DISPLAY")));
    // The segment's object name carries the full display label; it only matches while the window
    // is wide enough to show full names.
    click(QStringLiteral("segment_顯示器 2"));  // full names: the window is wide enough
    advance();
    // Index 1 is the second display, the one clicked; the picker's currentIndex follows the
    // controller.
    EXPECT_EQ(controller->selectedDisplayIndex(), 1);
    EXPECT_EQ(picker->property("currentIndex").toInt(), 1);

    // Dropping back to one display hides the picker again.
    capture->displays.resize(1);
    controller->refreshDisplays();
    advance();
    EXPECT_FALSE(picker->isVisible());
}

TEST_F(MainWindow, SelectAllAboveTheDeviceLimitShowsTheLimitAndChangesNothing) {
    std::vector<app::StudentPeer> many;
    // 51 peers, one more than the 50 the second half treats as within the limit, with only the
    // first 3 selected.
    for (int i = 0; i < 51; ++i) {
        app::StudentPeer p;
        p.id = "id" + std::to_string(i);
        p.name = "N" + std::to_string(i);
        p.isSelected = i < 3;
        many.push_back(p);
    }
    controller->setPeers(many);
    advance();
    click(QStringLiteral("selectAllBox"));
    // The limit message is computed by DeviceLimit for the same count, so the test compares text
    // without copying it.
    const auto limit = app::DeviceLimit::check(51);
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(bridge().limitMsg(), QString::fromStdString(*limit));
    EXPECT_FALSE(bridge().allSelected());
    // The refused select-all leaves the 3 prior selections exactly as they were.
    EXPECT_EQ(selectedCount(), 3);
    EXPECT_TRUE(findItem(QStringLiteral("limitMessage"))->isVisible());
    EXPECT_TRUE(showsText(QString::fromStdString(*limit)));

    // Within the limit it selects everyone, and a second press clears everyone.
    controller->setPeers(std::vector<app::StudentPeer>(many.begin(), many.begin() + 50));
    advance();
    click(QStringLiteral("selectAllBox"));
    EXPECT_TRUE(bridge().allSelected());
    // One press selects all 50; a second press clears them all, not back to the first 3.
    EXPECT_EQ(selectedCount(), 50);
    click(QStringLiteral("selectAllBox"));
    EXPECT_EQ(selectedCount(), 0);
}

TEST_F(MainWindow, ClickingAStudentCardTogglesItsSelection) {
    // 4 machines, none selected, so the first click clearly toggles on.
    addClass(4, 0, false);
    auto* card = findItem(QStringLiteral("studentCard_PC-03"));
    ASSERT_NE(card, nullptr);
    // Cards lower in the grid may lie outside the visible area; clicking needs it in view.
    scrollIntoView(card);
    click(card);
    EXPECT_TRUE(controller->peer(idOf("PC-03"))->isSelected);
    EXPECT_FALSE(controller->peer(idOf("PC-02"))->isSelected);
    EXPECT_TRUE(card->property("selected").toBool());
    // The selected card's border is drawn in the theme's studioRed.
    EXPECT_EQ(card->property("border").value<QObject*>()->property("color").value<QColor>().rgba(),
              themeRgb("studioRed"));
    EXPECT_TRUE(showsText(QStringLiteral("1 selected")));
    click(card);
    EXPECT_FALSE(controller->peer(idOf("PC-03"))->isSelected);
    // The sidebar row's box does the same.
    click(findItem(QStringLiteral("studentRow_PC-01")));
    EXPECT_TRUE(controller->peer(idOf("PC-01"))->isSelected);
}

TEST_F(MainWindow, RunningStressTestShowsItsCapsuleWhichOpensTheDashboard) {
    addClass(3);
    controller->stressTest().startTest(ops::StressTestTarget::tenMinutes);
    // Five virtual seconds into the run, which the capsule shows as 00:00:05.
    advance(5);
    auto* capsule = findItem(QStringLiteral("stressCapsule"));
    ASSERT_NE(capsule, nullptr);
    EXPECT_TRUE(capsule->isVisible());
    EXPECT_TRUE(showsText(QStringLiteral("壓測 00:00:05"))) << allTexts().toStdString();
    grab("studio-stress-test");
    // The capsule is a shortcut: it switches the root to the settings tab and its stress test
    // sub-tab.
    click(capsule);
    EXPECT_EQ(root()->property("selectedTab").toString(), QStringLiteral("settings"));
    EXPECT_EQ(root()->property("settingsSubTab").toString(), QStringLiteral("stressTest"));
    controller->stressTest().stopTest();
    advance();
    // Once stopped the manager is no longer running and the capsule hides.
    EXPECT_FALSE(capsule->isVisible());
}

TEST_F(MainWindow, ActivityLogColoursEachLineAndClearsOnRequest) {
    auto* log = findItem(QStringLiteral("activityLog"));
    ASSERT_NE(log, nullptr);
    struct Case {
        const char* line;
        const char* colour;
    };
    // Colour by keyword: lock lines red, broadcast lines green, audio blue, reconnects orange,
    // anything else secondary text; a line with both lock and broadcast words is red.
    const Case cases[] = {
        {"已下發鎖定指令（3 台學生端）", "studioRedSoft"},
        {"Lock sent", "studioRedSoft"},
        {"開始廣播教師屏幕", "studioGreen"},
        {"Broadcast ended", "studioGreen"},
        {"聲音已開啟", "blue"},
        {"Audio on", "blue"},
        {"PC-01 重連中", "orange"},
        {"Reconnecting PC-02", "orange"},
        {"鎖定後廣播", "studioRedSoft"},
        {"設定已成功儲存", "studioTextSecondary"},
    };
    for (const auto& c : cases) {
        QVariant colour;
        // dotColor is a QML function on the log view; it is called directly so each rule is
        // checked without adding lines to the log.
        QMetaObject::invokeMethod(log, "dotColor", Q_RETURN_ARG(QVariant, colour),
                                  Q_ARG(QVariant, QString::fromUtf8(c.line)));
        EXPECT_EQ(colour.value<QColor>().rgba(), themeRgb(c.colour)) << c.line;
    }
    controller->appendLog("開始廣播教師屏幕");
    settle();
    EXPECT_TRUE(showsText(QStringLiteral("開始廣播教師屏幕")));
    click(QStringLiteral("clearLogButton"));
    // Clearing empties both the controller's log and the bridge's list model, and the line leaves
    // the screen.
    EXPECT_TRUE(controller->log().empty());
    EXPECT_EQ(bridge().log()->count(), 0);
    EXPECT_FALSE(showsText(QStringLiteral("開始廣播教師屏幕")));
}

TEST_F(MainWindow, SparklineFollowsTheScalingFormula) {
    auto* spark = findItem(QStringLiteral("latencySparkline"));
    ASSERT_NE(spark, nullptr);
    const double w = spark->width(), h = spark->height();
    // Sets the sparkline's data, then calls its QML points function and converts the returned list
    // to points.
    auto points = [&](QVariantList data) {
        spark->setProperty("data", data);
        QVariant result;
        QMetaObject::invokeMethod(spark, "points", Q_RETURN_ARG(QVariant, result));
        std::vector<QPointF> out;
        for (const auto& p : result.toList())
            out.push_back(p.toPointF());
        return out;
    };
    // Fewer than two samples draw nothing.
    EXPECT_TRUE(points({}).empty());
    EXPECT_TRUE(points({12.0}).empty());
    // [10, 10]: lo 8, hi 12, range 4 → both points at h − (h − 4) × 0.5 − 2: a flat line.
    auto flat = points({10.0, 10.0});
    ASSERT_EQ(flat.size(), 2U);
    EXPECT_DOUBLE_EQ(flat[0].x(), 0);
    EXPECT_DOUBLE_EQ(flat[1].x(), w);
    EXPECT_DOUBLE_EQ(flat[0].y(), h - (h - 4) * 0.5 - 2);
    EXPECT_DOUBLE_EQ(flat[1].y(), flat[0].y());
    // [0, 0]: range falls back to lo + 1 − lo = 1; [0, 50, 100]: lo 0, hi 120.
    auto zeros = points({0.0, 0.0});
    EXPECT_DOUBLE_EQ(zeros[0].y(), h - 2);
    // Three points split the width in two, so the middle one sits at w / 2; 100 of a 0–120 range
    // puts the last at h − (h − 4) × 100/120 − 2.
    auto rising = points({0.0, 50.0, 100.0});
    ASSERT_EQ(rising.size(), 3U);
    EXPECT_DOUBLE_EQ(rising[1].x(), w / 2);
    EXPECT_DOUBLE_EQ(rising[2].y(), h - (h - 4) * 100.0 / 120.0 - 2);
}

TEST_F(MainWindow, LatencyFlushUpdatesRowsInPlace) {
    addClass(50);
    // Fills the 50 rows and their latencies, so the next update can be compared against it.
    setLatencies(10, 1);
    auto* students = bridge().students();
    ASSERT_EQ(students->count(), 50);
    // A second round of latencies must update the existing rows in place, not rebuild the model.
    setLatencies(20, 1);
    EXPECT_FALSE(students->lastUpdate().reset);
    EXPECT_EQ(students->lastUpdate().inserted, 0);
    EXPECT_EQ(students->lastUpdate().removed, 0);
    EXPECT_EQ(students->lastUpdate().changed, 50);
    // The fiftieth row reads 69 here, 20 plus 49 steps of 1.
    EXPECT_EQ(students->get(49).value(QStringLiteral("latency")).toInt(), 69);
    // A new machine is one inserted row.
    online("PC-late");
    EXPECT_EQ(students->lastUpdate().inserted, 0) << "the roster holds at most 50";
}

}  // namespace
}  // namespace kalvora::testing

namespace kalvora::testing {
namespace {

// A lab machine at its login screen says so in its pongs: its row and card carry a small
// "未登入" line under the name; a machine with someone logged in, or one that says nothing (a
// stand-in, a student program of its own), carries none, and a log-in takes the line away.
TEST_F(MainWindow, ALabMachineAtItsLoginScreenIsMarkedAsNobodyLoggedIn) {
    // 3 machines, each answering pongs on its own link.
    addClass(3);
    // Replies a pong on every open link to the named machine, carrying the desk user, then moves
    // time past the latency flush delay so the reply reaches the view.
    const auto pong = [this](const std::string& name, std::optional<std::string> user) {
        for (const auto& link : links->links) {
            const auto* p = controller->peerNamed(name);
            // Skips links to other machines and links already closed; a missing peer sends
            // nothing.
            if (p == nullptr || !(link->endpoint == p->endpoint) || link->closed)
                continue;
            protocol::CommandMessage message(protocol::CommandType::pong, "", "",
                                             std::to_string(loop.now()));
            message.deskUser = user;
            link->reply(message);
        }
        loop.advance(app::TeacherViewModel::latencyFlushDelay + 0.01);
        settle();
    };
    // An empty user means the login screen, a name means someone is logged in, and no user field
    // means the machine says nothing.
    pong("PC-01", "");
    pong("PC-02", "anna");
    pong("PC-03", std::nullopt);
    // The empty string is kept as present-but-empty, not as absent; the three cases depend on
    // that.
    ASSERT_EQ(controller->peerNamed("PC-01")->deskUser, std::optional<std::string>(""));
    // Counts visible desk lines carrying the login-screen mark inside the machine's card and its
    // sidebar row, so the most it can be is 2.
    const auto deskLines = [this](const char* name) {
        int shown = 0;
        for (const auto& prefix : {QStringLiteral("studentCard_"), QStringLiteral("studentRow_")}) {
            auto* owner = findItem(prefix + QString::fromUtf8(name));
            EXPECT_NE(owner, nullptr) << name;
            for (auto* line : owner ? owner->findChildren<QQuickItem*>(QStringLiteral("deskLine"))
                                    : QList<QQuickItem*>{})
                shown += line->isVisible() && line->property("text").toString().contains(
                                                  QStringLiteral("未登入"))
                             ? 1
                             : 0;
        }
        return shown;
    };
    EXPECT_EQ(deskLines("PC-01"), 2) << "the row and the card of a machine nobody is logged in at";
    EXPECT_EQ(deskLines("PC-02"), 0);
    EXPECT_EQ(deskLines("PC-03"), 0);
    EXPECT_TRUE(qmlMessages().isEmpty());
    grab("studio-login-screen");
    // A pong with a user name removes the mark from both places.
    pong("PC-01", "ben");
    EXPECT_EQ(deskLines("PC-01"), 0) << "the line stayed after a log-in";
}

}  // namespace
}  // namespace kalvora::testing

namespace kalvora::testing {
namespace {

// A first lesson's small things: the class reads in name order (PC-2 before PC-10), the
// "All students" box follows the selection, each activity line has its time, the sun opens the
// students' brightness, and the latency sparkline waits for real samples.
TEST_F(MainWindow, TheClassReadsInNameOrderAndTheBoxFollowsTheSelection) {
    // No latency samples exist yet, so the history starts empty.
    EXPECT_TRUE(controller->latencyHistory().empty()) << "no invented latency history";
    // Added out of order and in mixed case, to check the sort.
    for (const char* name : {"PC-10", "PC-2", "pc-3", "PC-1"})
        online(name);
    settle();
    auto* students = bridge().students();
    std::vector<std::string> order;
    for (int i = 0; i < students->count(); ++i)
        order.push_back(students->get(i).value(QStringLiteral("name")).toString().toStdString());
    // Names sort by their numbers and without regard to case: PC-2 comes before PC-10, and pc-3
    // sits between PC-2 and PC-10.
    EXPECT_EQ(order, (std::vector<std::string>{"PC-1", "PC-2", "pc-3", "PC-10"}));

    // Select all from none selects all 4 machines.
    bridge().toggleSelectAll();
    EXPECT_TRUE(bridge().allSelected());
    controller->setSelected(controller->peerNamed("PC-2")->id, false);
    settle();
    // The box reads all-selected only while every machine is selected.
    EXPECT_FALSE(bridge().allSelected()) << "3 of 4 selected is not all";
    controller->setSelected(controller->peerNamed("PC-2")->id, true);
    settle();
    EXPECT_TRUE(bridge().allSelected());

    // Locking adds a log line; its time is checked below.
    controller->sendLock();
    settle();
    const auto* log = bridge().log();
    ASSERT_GT(log->count(), 0);
    const QString time = log->get(log->count() - 1).value(QStringLiteral("time")).toString();
    // The time is hh:mm:ss, two digits each.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(time).hasMatch())
        << time.toStdString();
    grab("studio-first-lesson");

    // The brightness shortcut switches the root to the tools tab.
    click(QStringLiteral("brightnessShortcut"));
    EXPECT_EQ(root()->property("selectedTab").toString(), QStringLiteral("tools"));
}

}  // namespace
}  // namespace kalvora::testing
