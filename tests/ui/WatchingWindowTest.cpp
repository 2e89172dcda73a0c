// Watching the class in the real window: each card shows its student's own screen or says why
// it cannot, a double click opens one student's screen in full, and the grid's switch stops it.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "UiFixture.hpp"
#include "app/TeacherViewModel.hpp"
#include "protocol/H264Frame.hpp"
#include "protocol/RemoteInput.hpp"
#include "support/EncodedFrames.hpp"
#include "ui/ControllerBridge.hpp"

namespace kalvora::testing {
namespace {

using protocol::StudentScreenPacket;
using protocol::WatchMode;

// A desktop as a student might have it: a coloured background, a window with lines of "text".
std::vector<std::uint8_t> desktopPicture(int width, int height, std::uint32_t background) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint32_t rgb = background;
            const bool inWindow = x > width / 8 && x < width * 7 / 8 && y > height / 6 && y < height * 5 / 6;
            if (inWindow)
                rgb = 0xf4f4f4;
            if (inWindow && y < height / 6 + height / 14)
                rgb = 0x3a3f4b;  // the title bar
            else if (inWindow && (y / (height / 24)) % 2 == 0 && x < width * (5 + (y % 3)) / 8)
                rgb = 0x9aa0a8;  // lines of text
            auto* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = rgb & 0xff;
            p[1] = (rgb >> 8) & 0xff;
            p[2] = (rgb >> 16) & 0xff;
            p[3] = 0xff;
        }
    return bgra;
}

// One keyframe of the picture as the student's monitor sends it.
runtime::SharedBytes screenMessage(WatchMode kind, int width, int height, std::uint32_t background) {
    const auto bgra = desktopPicture(width, height, background);
    const auto frames = encodeFrames(width, height, 1, kind == WatchMode::view ? 4'000'000 : 400'000,
                                     [&](int, capture::RawFrame& raw) {
                                         raw.format = capture::PixelFormat::bgra;
                                         raw.planes = {bgra.data(), nullptr, nullptr};
                                         raw.strides = {width * 4, 0, 0};
                                     });
    if (frames.empty())
        return nullptr;
    return std::make_shared<const runtime::Bytes>(
        *StudentScreenPacket::pack(kind, 0, 0, width, height, frames.front().kvhv()));
}

class WatchingWindow : public UiTest {
  protected:
    void send(const std::string& name, const runtime::SharedBytes& message) {
        ASSERT_NE(message, nullptr);
        controller->screenWall()->submit(idOf(name), message);
        controller->screenWall()->drain();
        advance(app::TeacherViewModel::screenFlushDelay);
    }
};

TEST_F(WatchingWindow, EachCardShowsItsStudentsScreenAndOneOpensInFull) {
    addClass(4);
    send("PC-01", screenMessage(WatchMode::thumbnail, 384, 216, 0x2d6cdf));
    send("PC-02", screenMessage(WatchMode::thumbnail, 384, 216, 0xd9822b));
    protocol::StudentState wayland;
    wayland.screen = protocol::StudentState::Screen::wayland;
    reportState("PC-03", wayland);
    // PC-04 sends nothing and says nothing: after 10 s it is taken for an older program.
    for (double waited = 0; waited <= app::screenSilence + 1; waited += 1) {
        setLatencies(8, 3);  // every machine keeps answering
        advance(1);
    }

    for (const auto& [name, shown] : {std::pair{"PC-01", true}, {"PC-02", true}, {"PC-03", false},
                                      {"PC-04", false}}) {
        auto* card = findItem(QStringLiteral("studentCard_") + QString::fromUtf8(name));
        ASSERT_NE(card, nullptr) << name;
        EXPECT_EQ(card->property("ownScreenShown").toBool(), shown) << name;
    }
    EXPECT_TRUE(showsText(QString::fromUtf8(app::screenWaylandText))) << visibleTexts().join(u'|').toStdString();
    EXPECT_TRUE(showsText(QString::fromUtf8(app::screenOldProgramText)));
    grab("studio-watching");

    // The full view of PC-01: the console asks it for its whole screen.
    bridge().openScreenView(QString::fromStdString(idOf("PC-01")));
    advance();
    auto* page = findItem(QStringLiteral("screenViewPage"));
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(showsText(QStringLiteral("正在等待學生的畫面…")));
    send("PC-01", screenMessage(WatchMode::view, 1280, 720, 0x2d6cdf));
    advance();
    EXPECT_TRUE(showsText(QStringLiteral("1280 × 720"))) << visibleTexts().join(u'|').toStdString();
    EXPECT_FALSE(findItem(QStringLiteral("screenViewPicture"))->property("source").toString().isEmpty());
    grab("screen-view");

    // Remote help: a click on the picture reaches PC-01 as its own pointer and button.
    auto* link = links->links.at(0).get();
    const std::size_t before = link->count(protocol::CommandType::remoteInput);
    click(QStringLiteral("remoteControlSwitch"));
    EXPECT_TRUE(bridge().remoteControl());
    click(QStringLiteral("remoteArea"));
    advance();
    EXPECT_GT(link->count(protocol::CommandType::remoteInput), before);
    const auto input = protocol::RemoteInput::decode(link->last(protocol::CommandType::remoteInput)->payload);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->events.back(), protocol::InputEvent::button(1, false));
    click(QStringLiteral("screenViewClose"));
    advance();
    EXPECT_FALSE(page->isVisible());
    EXPECT_FALSE(bridge().remoteControl()) << "remote control outlived the view";

    // The grid's switch: no student's screen on any card.
    click(QStringLiteral("monitoringSwitch"));
    advance();
    EXPECT_FALSE(bridge().monitoring());
    EXPECT_FALSE(findItem(QStringLiteral("studentCard_PC-01"))->property("ownScreenShown").toBool());
    EXPECT_TRUE(qmlMessages().isEmpty()) << qmlMessages().join(u'\n').toStdString();
}

TEST_F(WatchingWindow, TheBroadcastsReceiversStopSendingThumbnailsUntilItEnds) {
    addClass(2);
    protocol::StudentState idle;
    idle.screen = protocol::StudentState::Screen::idle;
    reportState("PC-01", idle);
    reportState("PC-02", idle);
    controller->setSelected(idOf("PC-02"), false);
    auto* receiver = links->links.at(0).get();
    auto* bystander = links->links.at(1).get();
    const auto lastMode = [](const FakeLink& link) {
        return protocol::ScreenWatchRequest::decode(link.last(protocol::CommandType::watchScreen)->payload)->mode;
    };
    ASSERT_EQ(lastMode(*receiver), WatchMode::thumbnail);
    startBroadcast();
    // Its screen shows the teacher's picture: nothing to watch there.
    EXPECT_EQ(lastMode(*receiver), WatchMode::off);
    EXPECT_EQ(lastMode(*bystander), WatchMode::thumbnail);
    EXPECT_EQ(bystander->count(protocol::CommandType::watchScreen), 1u);
    controller->stopBroadcast();
    advance();
    EXPECT_EQ(lastMode(*receiver), WatchMode::thumbnail);
}

}  // namespace
}  // namespace kalvora::testing
