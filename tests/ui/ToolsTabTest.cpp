// The tools tab: its rules on SettingsBridge against the real controller with links the test
// drives, then the controls a teacher touches in the real window.
#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <string>

#include "app/ControllerFixture.hpp"
#include "protocol/ClassroomTools.hpp"
#include "ui/SettingsBridge.hpp"
#include "ui/ToolsBridge.hpp"
#include "ui/UiFixture.hpp"

namespace kalvora::testing {
namespace {

using protocol::CommandType;

// One online peer, PC-1, is selected and the loop is run before the bridge is built, so the bridge
// starts out with that selection.
class ToolsTab : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        link = online("PC-1");
        controller->setSelected(idOf("PC-1"), true);
        loop.runPending();
        bridge = std::make_unique<ui::SettingsBridge>(controller, settings, loop);
    }

    // The fake link to PC-1, from which the tests count and read the commands that were sent.
    std::shared_ptr<FakeLink> link;
    std::unique_ptr<ui::SettingsBridge> bridge;
};

// The percentage is truncated, not rounded: 0.999 gives 99 rather than 100, and 0.105 gives 10
// rather than 11.
TEST(ToolsTabText, BrightnessLabelIsTheTruncatedPercentage) {
    struct Case {
        double level;
        const char* text;
    };
    const Case cases[] = {{1.0, "100%"}, {0.999, "99%"}, {0.4, "40%"},
                          {0.29, "29%"}, {0.1, "10%"},   {0.105, "10%"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ui::SettingsBridge::percentText(c.level).toStdString(), c.text) << c.level;
    }
}

// Setting the level only moves the value. The release sends the last level once, with two
// decimals: 0.4 becomes "0.40".
TEST_F(ToolsTab, MovingTheBrightnessSendsNothingUntilReleased) {
    EXPECT_EQ(bridge->brightnessText(), "100%");
    bridge->setBrightness(0.8);
    bridge->setBrightness(0.4);
    EXPECT_EQ(link->count(CommandType::setBrightness), 0u);
    bridge->releaseBrightness();
    ASSERT_EQ(link->count(CommandType::setBrightness), 1u);
    EXPECT_EQ(link->last(CommandType::setBrightness)->payload, "0.40");
    EXPECT_EQ(bridge->brightnessText(), "40%");
}

// Unlike the slider, a preset sends at once, with no release step.
TEST_F(ToolsTab, BrightnessPresetSetsAndSendsItsLevel) {
    bridge->chooseBrightnessPreset(0.75);
    EXPECT_DOUBLE_EQ(bridge->brightness(), 0.75);
    ASSERT_EQ(link->count(CommandType::setBrightness), 1u);
    EXPECT_EQ(link->last(CommandType::setBrightness)->payload, "0.75");
}

// The field is sent as typed, with its spaces kept. A preset both replaces the field and sends,
// which brings the total to two launches.
TEST_F(ToolsTab, LaunchSendsTheFieldUnchangedAndAPresetStaysInTheField) {
    EXPECT_EQ(bridge->launchBundleID(), "firefox-esr");
    bridge->setLaunchBundleID(" code ");
    bridge->pushLaunch();
    EXPECT_EQ(link->last(CommandType::launchApp)->payload, " code ");

    bridge->chooseLaunchPreset("libreoffice-impress");
    EXPECT_EQ(bridge->launchBundleID(), "libreoffice-impress");
    EXPECT_EQ(link->last(CommandType::launchApp)->payload, "libreoffice-impress");
    EXPECT_EQ(link->count(CommandType::launchApp), 2u);
}

// Only "DELETE" in exact case with no spaces is accepted. Confirming with the wrong text sends
// nothing and leaves the sheet open. The right text sends once, closes the sheet and empties the
// field, and a cancel empties it too, so every wipe starts from a fresh entry.
TEST_F(ToolsTab, WipeNeedsTheExactWordAndAFreshEntryEachTime) {
    struct Case {
        const char* typed;
        bool allowed;
    };
    const Case cases[] = {{"delete", false},
                          {"DELETE ", false},
                          {" DELETE", false},
                          {"DELET", false},
                          {"DELETE", true}};
    bridge->askWipe();
    for (const auto& c : cases) {
        bridge->setWipeConfirmText(QString::fromUtf8(c.typed));
        EXPECT_EQ(bridge->canConfirmWipe(), c.allowed) << '"' << c.typed << '"';
    }
    bridge->setWipeConfirmText("delete");
    bridge->confirmWipe();
    EXPECT_EQ(link->count(CommandType::deleteAllFiles), 0u);
    EXPECT_TRUE(bridge->showingWipeConfirm());

    bridge->setWipeConfirmText("DELETE");
    bridge->confirmWipe();
    EXPECT_EQ(link->count(CommandType::deleteAllFiles), 1u);
    EXPECT_FALSE(bridge->showingWipeConfirm());
    EXPECT_TRUE(bridge->wipeConfirmText().isEmpty());

    bridge->askWipe();
    bridge->setWipeConfirmText("DELETE");
    bridge->cancelWipe();
    EXPECT_TRUE(bridge->wipeConfirmText().isEmpty());
    EXPECT_EQ(link->count(CommandType::deleteAllFiles), 1u);
}

// Answering no closes the alert without sending. An answer after the alert has closed sends
// nothing, so one confirmation gives exactly one shutdown. Restart follows the same rule.
TEST_F(ToolsTab, PowerAlertsSendOnlyWhenConfirmed) {
    bridge->askShutdown();
    EXPECT_TRUE(bridge->showingShutdownAlert());
    bridge->answerShutdown(false);
    EXPECT_FALSE(bridge->showingShutdownAlert());
    EXPECT_EQ(link->count(CommandType::shutdown), 0u);
    bridge->askShutdown();
    bridge->answerShutdown(true);
    EXPECT_EQ(link->count(CommandType::shutdown), 1u);
    // An answer with no alert open (a second click, a late Escape) sends nothing more.
    bridge->answerShutdown(true);
    EXPECT_EQ(link->count(CommandType::shutdown), 1u);

    bridge->askRestart();
    bridge->answerRestart(true);
    EXPECT_EQ(link->count(CommandType::restart), 1u);
    EXPECT_FALSE(bridge->showingRestartAlert());
}

TEST(ToolsTabText, TypedAddressesBecomeWhatTheStudentsGet) {
    struct Case {
        const char* typed;
        const char* sent;
    };
    const Case cases[] = {{"www.example.org", "https://www.example.org"},
                          {" https://example.org/a b ", "https://example.org/a%20b"},
                          {"https://example.org/中文", "https://example.org/%E4%B8%AD%E6%96%87"},
                          {"https://例子.測試/", "https://xn--fsqu00a.xn--g6w251d/"},
                          {"javascript:alert(1)", "javascript:alert(1)"},
                          {"file:///etc/passwd", "file:///etc/passwd"}};
    for (const auto& c : cases)
        EXPECT_EQ(ui::ToolsBridge::normalisedUrl(QString::fromUtf8(c.typed)).toStdString(), c.sent)
            << c.typed;
}

// Fifteen minutes lock for 900 s. After 61 s of loop time, 900 − 61 = 839 s remain, shown as
// 13:59. A second toggle unlocks and empties the label.
TEST_F(ToolsTab, TheNewToolsSendWhatTheTeacherChoseAndLogOffAsksFirst) {
    ui::ToolsBridge tools(controller);
    tools.setLockMinutes(15);
    tools.toggleLock();
    EXPECT_EQ(protocol::timedLockSeconds(link->last(CommandType::lock)->payload), 900);
    EXPECT_EQ(tools.lockLeftText(), QStringLiteral("剩餘 15:00"));
    loop.advance(61);
    EXPECT_EQ(tools.lockLeftText(), QStringLiteral("剩餘 13:59"));
    tools.toggleLock();
    EXPECT_EQ(link->count(CommandType::unlock), 1u);
    EXPECT_TRUE(tools.lockLeftText().isEmpty());

    // 501 characters is one over the limit, so sending is refused and the status names the limit.
    tools.setMessageText(QStringLiteral("x").repeated(501));
    EXPECT_FALSE(tools.canSendMessage());
    EXPECT_EQ(tools.messageStatus(), QStringLiteral("訊息超過 500 個字"));
    tools.setMessageText(QStringLiteral("下課前記得存檔"));
    // The count is in characters: the seven-character message is 21 bytes in UTF-8 but reads 7.
    EXPECT_EQ(tools.messageStatus(), QStringLiteral("7 / 500"));
    tools.sendMessage();
    EXPECT_EQ(link->count(CommandType::showMessage), 1u);
    EXPECT_TRUE(tools.messageText().isEmpty()) << "a sent message leaves the field";

    tools.setUrlText(QStringLiteral("file:///etc/passwd"));
    EXPECT_EQ(tools.urlProblem(), QStringLiteral("只能開啟 http 或 https 網址"));
    tools.setUrlText(QStringLiteral("www.example.org"));
    EXPECT_TRUE(tools.urlProblem().isEmpty());
    tools.openUrl();
    EXPECT_EQ(link->last(CommandType::openUrl)->payload, "https://www.example.org");

    // Log off follows the same ask-then-answer rule as shutdown: no sends nothing, yes sends once
    // and closes the alert.
    tools.askLogOff();
    EXPECT_TRUE(tools.showingLogOffAlert());
    tools.answerLogOff(false);
    EXPECT_EQ(link->count(CommandType::logOff), 0u);
    tools.askLogOff();
    tools.answerLogOff(true);
    EXPECT_EQ(link->count(CommandType::logOff), 1u);
    EXPECT_FALSE(tools.showingLogOffAlert());
}

// --- the real window
// ------------------------------------------------------------------------------

class ToolsWindow : public UiTest {
  protected:
    // UiTest may skip when there is no display, so setup stops there. addClass(2) brings two
    // machines online, and the test watches the first one's link.
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped())
            return;
        addClass(2);
        link = links->links.front();
        root()->setProperty("selectedTab", QStringLiteral("tools"));
        settle();
    }

    // A hidden item counts as not enabled, so this also tells whether a sheet has closed.
    bool enabled(const QString& objectName) const {
        auto* item = findItem(objectName);
        return item != nullptr && item->isEnabled() && item->isVisible();
    }
    // An absent item gives an empty string, so comparisons fail instead of dereferencing null.
    QString textOf(const QString& objectName) const {
        auto* item = findItem(objectName);
        return item != nullptr ? item->property("text").toString() : QString();
    }
    // Selects everything in the focused field and replaces it by typing.
    void retype(const QString& text) {
        // Ctrl+A and Backspace act on whichever field has focus, so a field must have been clicked
        // first.
        pressKey(Qt::Key_A, Qt::ControlModifier);
        pressKey(Qt::Key_Backspace);
        typeText(text);
    }

    std::shared_ptr<FakeLink> link;
};

// The same exact-word rule as the bridge test, through the real sheet. After a wipe, reopening
// shows an empty field with the button disabled, and Escape closes the sheet without sending. No
// QML warnings may be logged.
TEST_F(ToolsWindow, WipeConfirmEnablesOnlyForExactlyDelete) {
    scrollIntoView(findItem(QStringLiteral("wipeButton")));
    click(QStringLiteral("wipeButton"));
    ASSERT_TRUE(enabled(QStringLiteral("wipeConfirmField")));
    EXPECT_TRUE(showsText(QStringLiteral("清空所選學生端的文件")));
    struct Case {
        const char* typed;
        bool allowed;
    };
    const Case cases[] = {{"delete", false}, {"DELETE ", false}, {"DELETE", true}};
    for (const auto& c : cases) {
        retype(QString::fromUtf8(c.typed));
        EXPECT_EQ(enabled(QStringLiteral("wipeConfirmButton")), c.allowed) << '"' << c.typed << '"';
    }
    grab("tools-wipe-sheet");
    click(QStringLiteral("wipeConfirmButton"));
    EXPECT_EQ(link->count(protocol::CommandType::deleteAllFiles), 1u);
    EXPECT_FALSE(enabled(QStringLiteral("wipeConfirmField")));

    // The next wipe starts from an empty field.
    click(QStringLiteral("wipeButton"));
    EXPECT_TRUE(textOf(QStringLiteral("wipeConfirmField")).isEmpty());
    EXPECT_FALSE(enabled(QStringLiteral("wipeConfirmButton")));
    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(enabled(QStringLiteral("wipeConfirmField")));
    EXPECT_EQ(link->count(protocol::CommandType::deleteAllFiles), 1u);
    EXPECT_TRUE(qmlMessages().isEmpty());
}

TEST_F(ToolsWindow, DraggingTheBrightnessSliderSendsOneCommandOnRelease) {
    auto* slider = findItem(QStringLiteral("brightnessSlider"));
    ASSERT_NE(slider, nullptr);
    scrollIntoView(slider);
    auto* handle = qvariant_cast<QQuickItem*>(slider->property("handle"));
    ASSERT_NE(handle, nullptr);
    // The handle's centre travels the available width minus the handle's own width.
    const double left = slider->property("leftPadding").toDouble();
    const double track = slider->property("availableWidth").toDouble() - handle->width();
    const double y = slider->height() / 2;
    // Where the slider reads a level: from 0.1 at the left to 1.0 at the right.
    const auto at = [&](double level) {
        return slider
            ->mapToScene(QPointF(left + handle->width() / 2 + track * (level - 0.1) / 0.9, y))
            .toPoint();
    };
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, at(1.0));
    // The steps go 0.95, 0.90 and so on down to about 0.40. Repeated subtraction can land just
    // under 0.4, so max clamps the position, and the explicit move below makes sure the drag ends
    // at 0.4 exactly.
    for (double level = 0.95; level > 0.39; level -= 0.05) {
        QTest::mouseMove(window(), at(std::max(level, 0.4)));
        settle();
    }
    QTest::mouseMove(window(), at(0.4));
    settle();
    // Many moves during the drag, yet nothing has been sent before the release.
    EXPECT_EQ(link->count(protocol::CommandType::setBrightness), 0u);
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, at(0.4));
    settle();

    ASSERT_EQ(link->count(protocol::CommandType::setBrightness), 1u);
    EXPECT_EQ(link->last(protocol::CommandType::setBrightness)->payload, "0.40");
    EXPECT_EQ(textOf(QStringLiteral("brightnessLabel")), QStringLiteral("40%"));
}

// Cancel closes the alert and sends nothing. Confirm sends exactly one shutdown and no restart.
TEST_F(ToolsWindow, ShutdownAlertSendsOnlyWhenConfirmed) {
    scrollIntoView(findItem(QStringLiteral("shutdownButton")));
    click(QStringLiteral("shutdownButton"));
    EXPECT_TRUE(showsText(QStringLiteral("確認遠端關機")));
    grab("tools-shutdown-alert");
    click(QStringLiteral("shutdownCancelButton"));
    EXPECT_FALSE(showsText(QStringLiteral("確認遠端關機")));
    EXPECT_EQ(link->count(protocol::CommandType::shutdown), 0u);

    click(QStringLiteral("shutdownButton"));
    click(QStringLiteral("shutdownConfirmButton"));
    EXPECT_FALSE(showsText(QStringLiteral("確認遠端關機")));
    EXPECT_EQ(link->count(protocol::CommandType::shutdown), 1u);
    EXPECT_EQ(link->count(protocol::CommandType::restart), 0u);
}

TEST_F(ToolsWindow, AMessageAndAWebPageGoOutFromTheirCardsAndLogOffAsksFirst) {
    auto* field = findItem(QStringLiteral("messageField"));
    ASSERT_NE(field, nullptr);
    scrollIntoView(field);
    click(field);
    typeText(QStringLiteral("Open page 12"));
    settle();
    // "Open page 12" is 12 characters, which gives 12 / 500.
    EXPECT_EQ(textOf(QStringLiteral("messageStatus")), QStringLiteral("12 / 500"));
    click(QStringLiteral("sendMessageButton"));
    ASSERT_NE(link->last(protocol::CommandType::showMessage), nullptr);
    // A message payload is encoded, so it is decoded with ClassMessage, while openUrl carries the
    // plain URL.
    EXPECT_EQ(
        protocol::ClassMessage::decode(*link->last(protocol::CommandType::showMessage)->payload)
            ->text,
        "Open page 12");

    auto* url = findItem(QStringLiteral("urlField"));
    ASSERT_NE(url, nullptr);
    scrollIntoView(url);
    click(url);
    typeText(QStringLiteral("file:///etc"));
    settle();
    EXPECT_FALSE(enabled(QStringLiteral("openUrlButton")));
    EXPECT_TRUE(enabled(QStringLiteral("urlProblem")));
    retype(QStringLiteral("example.org/lesson"));
    settle();
    click(QStringLiteral("openUrlButton"));
    ASSERT_NE(link->last(protocol::CommandType::openUrl), nullptr);
    EXPECT_EQ(link->last(protocol::CommandType::openUrl)->payload, "https://example.org/lesson");

    scrollIntoView(findItem(QStringLiteral("logOffButton")));
    click(QStringLiteral("logOffButton"));
    EXPECT_TRUE(showsText(QStringLiteral("確認登出學生帳號")));
    grab("tools-logoff-alert");
    click(QStringLiteral("logOffConfirmButton"));
    EXPECT_EQ(link->count(protocol::CommandType::logOff), 1u);
    EXPECT_TRUE(qmlMessages().isEmpty());
}

// The next lesson: the machines of the last one are in the class before they are switched on,
// greyed as 離線 and selectable, and waking them from the tools tab says what it can and cannot do.
TEST_F(ToolsWindow, MachinesOfTheLastLessonAreGreyedAsOffAndCanBeWoken) {
    // After the restart, the two machines added in setup are expected back as remembered and
    // offline, with greyed cards.
    restartConsole();
    root()->setProperty("selectedTab", QStringLiteral("studio"));
    settle();
    ASSERT_EQ(controller->peers().size(), 2u);
    for (const auto& p : controller->peers())
        EXPECT_TRUE(p.remembered && !p.isOnline) << p.name;
    auto* card = findItem(QStringLiteral("studentCard_PC-01"));
    ASSERT_NE(card, nullptr);
    EXPECT_LT(card->property("opacity").toDouble(), 1.0);
    EXPECT_TRUE(showsText(QStringLiteral("離線")));
    grab("studio-machines-off");

    // selectAll takes offline machines too, and loop.advance(1) lets the wake run before its log
    // line is checked.
    controller->selectAll(true);
    root()->setProperty("selectedTab", QStringLiteral("tools"));
    settle();
    scrollIntoView(findItem(QStringLiteral("wakeButton")));
    click(QStringLiteral("wakeButton"));
    loop.advance(1);
    const auto& log = controller->log();
    EXPECT_TRUE(std::find(log.begin(), log.end(),
                          "⚠️ PC-01 從未回報網路卡位址，無法遠端開機（請先讓它開機連線一次）") != log.end());
    EXPECT_TRUE(qmlMessages().isEmpty());
}

TEST_F(ToolsWindow, APresetPillSendsItsDesktopIdAndLeavesItInTheField) {
    click(QStringLiteral("launchPreset_Impress"));
    // The card says what went out, and then what the machines answered.
    EXPECT_EQ(textOf(QStringLiteral("launchResult")), QStringLiteral("已傳送給 2 台 · 0 台完成"));
    for (const auto& l : links->links) {
        // Matches each fake link to its peer by endpoint. If no peer matches, the reply carries an
        // empty name and reports failure.
        const auto* p = [&]() -> const app::StudentPeer* {
            for (const auto& peer : controller->peers())
                if (peer.endpoint == l->endpoint)
                    return &peer;
            return nullptr;
        }();
        const bool ok = p && p->name == "PC-01";
        l->reply(protocol::CommandMessage(
            protocol::CommandType::commandResult, "", p ? p->name : "",
            protocol::CommandResult{protocol::CommandType::launchApp, ok,
                                    ok ? "已開啟「Impress」" : "找不到符合的應用程式"}
                .encoded()));
    }
    // runPending delivers the replies and settle lets QML redraw. The card then reports one done
    // and one failed, naming PC-02 and its message.
    loop.runPending();
    settle();
    EXPECT_EQ(textOf(QStringLiteral("launchResult")),
              QStringLiteral("已傳送給 2 台 · 1 台完成 · 1 台失敗：PC-02：找不到符合的應用程式"));
    ASSERT_NE(link->last(protocol::CommandType::launchApp), nullptr);
    EXPECT_EQ(link->last(protocol::CommandType::launchApp)->payload, "libreoffice-impress");
    EXPECT_EQ(textOf(QStringLiteral("launchField")), QStringLiteral("libreoffice-impress"));
    grab("tools-tab");
    EXPECT_TRUE(qmlMessages().isEmpty());
}

}  // namespace
}  // namespace kalvora::testing
