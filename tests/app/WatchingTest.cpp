// What the console asks of each machine's screen, in virtual time over fake links: thumbnails
// for every greeted machine while watching is on, the full view for one, nothing when off, the
// switch remembered, and a keyframe asked for when the decoder needs one.
#include <gtest/gtest.h>

#include "ControllerFixture.hpp"
#include "app/SettingsKeys.hpp"
#include "protocol/H264Frame.hpp"
#include "protocol/StudentState.hpp"

namespace kalvora::testing {
namespace {

using protocol::CommandType;
using protocol::ScreenWatchRequest;
using protocol::WatchMode;

class Watching : public ControllerTest {
  protected:
    // Online, and saying in its report that its screen can be watched (a student program).
    std::shared_ptr<FakeLink> watchable(const std::string& name) {
        auto link = online(name);
        protocol::StudentState state;
        state.screen = protocol::StudentState::Screen::idle;
        link->reply(protocol::CommandMessage(CommandType::studentState, "node-" + name, name,
                                             state.encoded()));
        loop.runPending();
        return link;
    }
    static std::optional<ScreenWatchRequest> lastWatch(const FakeLink& link) {
        const auto* m = link.last(CommandType::watchScreen);
        return m ? ScreenWatchRequest::decode(m->payload) : std::nullopt;
    }
};

TEST_F(Watching, OnlyAMachineThatSaysItCanBeWatchedIsAsked) {
    // One that reads only the formats (no report), and a stand-in without a desktop.
    auto plain = online("PC-01");
    auto standIn = online("PC-02");
    protocol::StudentState noDesktop;
    noDesktop.screen = protocol::StudentState::Screen::noDesktop;
    standIn->reply(protocol::CommandMessage(CommandType::studentState, "node-PC-02", "PC-02",
                                            noDesktop.encoded()));
    loop.runPending();
    EXPECT_EQ(plain->count(CommandType::watchScreen), 0u);
    EXPECT_EQ(standIn->count(CommandType::watchScreen), 0u);
    // A lab machine whose student logs in says so: asked then, once.
    protocol::StudentState idle;
    idle.screen = protocol::StudentState::Screen::idle;
    for (int i = 0; i < 2; ++i)
        standIn->reply(protocol::CommandMessage(CommandType::studentState, "node-PC-02", "PC-02",
                                                idle.encoded()));
    loop.runPending();
    EXPECT_EQ(standIn->count(CommandType::watchScreen), 1u);
}

TEST_F(Watching, EveryGreetedMachineIsAskedForThumbnailsAndOneForItsFullView) {
    auto a = watchable("PC-01");
    auto b = watchable("PC-02");
    // Asked as soon as it says it can be watched, starting from a keyframe.
    EXPECT_EQ(lastWatch(*a), (ScreenWatchRequest{WatchMode::thumbnail, true}));
    EXPECT_EQ(lastWatch(*b), (ScreenWatchRequest{WatchMode::thumbnail, true}));

    controller->openScreenView(controller->peerNamed("PC-01")->id);
    loop.runPending();
    EXPECT_EQ(lastWatch(*a), (ScreenWatchRequest{WatchMode::view, true}));
    EXPECT_EQ(b->count(CommandType::watchScreen), 1u) << "the others keep their thumbnails";
    // Another machine in full view: the first goes back to its thumbnail.
    controller->openScreenView(controller->peerNamed("PC-02")->id);
    loop.runPending();
    EXPECT_EQ(lastWatch(*a)->mode, WatchMode::thumbnail);
    EXPECT_EQ(lastWatch(*b)->mode, WatchMode::view);
    controller->closeScreenView();
    loop.runPending();
    EXPECT_EQ(lastWatch(*b)->mode, WatchMode::thumbnail);
    EXPECT_FALSE(controller->viewedScreen());
}

TEST_F(Watching, OffStopsEveryMachineAndIsRememberedForTheNextStart) {
    auto a = watchable("PC-01");
    controller->setMonitoring(false);
    loop.runPending();
    EXPECT_EQ(lastWatch(*a)->mode, WatchMode::off);
    EXPECT_EQ(settings.boolean(app::SettingsKeys::monitoring), false);
    // A machine greeted while watching is off is not asked at all.
    auto b = watchable("PC-02");
    EXPECT_EQ(b->count(CommandType::watchScreen), 0u);

    create({"kalvora-teacher"});
    EXPECT_FALSE(controller->monitoring());
    auto c = watchable("PC-03");
    EXPECT_EQ(c->count(CommandType::watchScreen), 0u);
    controller->setMonitoring(true);
    loop.runPending();
    EXPECT_EQ(lastWatch(*c), (ScreenWatchRequest{WatchMode::thumbnail, true}));
}

TEST_F(Watching, APictureTheDecoderCannotUseBringsAKeyframeRequest) {
    auto a = watchable("PC-01");
    const std::size_t before = a->count(CommandType::watchScreen);
    // A delta with nothing before it: the decoder needs a keyframe.
    const auto kvhv = *protocol::packH264Frame(runtime::Bytes(50, 1), false, std::nullopt, std::nullopt);
    const auto message = protocol::StudentScreenPacket::pack(WatchMode::thumbnail, 5, 0, 384, 216, kvhv);
    a->events.onStudentScreen(std::make_shared<const runtime::Bytes>(*message));
    controller->screenWall()->drain();
    loop.runPending();
    ASSERT_EQ(a->count(CommandType::watchScreen), before + 1);
    EXPECT_EQ(lastWatch(*a), (ScreenWatchRequest{WatchMode::thumbnail, true}));
    EXPECT_EQ(controller->screenWall()->counts().waitingKeyframe, 1u);
}

}  // namespace
}  // namespace kalvora::testing
