// The packets between the student service and the session agent: every message survives its
// trip, and what a hostile agent (or a newer service) might send is refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "student/AgentMessages.hpp"

namespace kalvora::testing {
namespace {

using namespace student::agentwire;

TEST(AgentMessages, EveryMessageSurvivesItsTrip) {
    const std::vector<ServiceMessage> service = {
        ScreenState{true, "請專心聽老師講解", true, "畫面暫停", true, "老師的電腦", true, true},
        ScreenState{true, "x", false, "", true, "", false, false, false, 1'800'000'600},
        Ping{7},
        Picture{1280, 720, {1280, 640, 640}, {0, 921600, 1152000}, 1382400},
        Launch{3, "firefox-esr"},
        Launch{4, "https://example.org/?q=1", true},
        Notice{"王老師", "第一行\n<b>第二行</b>"},
        UnlockAnswer{false, "密碼錯誤，還可再試 4 次"},
        Watch{{protocol::WatchMode::view, true, true}},
        Input{{protocol::InputEvent::move(10, 20), protocol::InputEvent::key(0xff0d, true)}},
        Watch{{protocol::WatchMode::off, false}},
    };
    for (const auto& message : service) {
        const auto back = decodeServiceMessage(encode(message));
        ASSERT_TRUE(back) << encode(message);
        EXPECT_EQ(*back, message) << encode(message);
    }
    const std::vector<AgentMessage> agent = {
        Hello{version, "/home/a/.Xauthority", "wayland-0", "unix:path=/run/user/1000/bus"},
        Pong{7},
        UnlockRequest{"Desk-42"},
        Launched{3, true, "已開啟"},
        ScreenFrame{4321},
        WatchState{protocol::StudentState::Screen::wayland},
    };
    for (const auto& message : agent) {
        const auto back = decodeAgentMessage(encode(message));
        ASSERT_TRUE(back) << encode(message);
        EXPECT_EQ(*back, message) << encode(message);
    }
}

TEST(AgentMessages, WhatIsNotExactlyAMessageIsRefused) {
    const std::string longText(maxTextBytes + 1, 'x');
    const std::vector<std::string> fromAgent = {
        "",
        "not json",
        "[]",
        R"({"t":"pong"})",                                   // field missing
        R"({"t":"pong","seq":-1})",                          // negative
        R"({"t":"pong","seq":"7"})",                         // wrong type
        R"({"t":"unlock","password":")" + longText + "\"}",  // over its bound
        R"({"t":"state","locked":true})",                    // a service message from an agent
        R"({"t":"hello","version":1,"xauthority":"","waylandDisplay":"","sessionBus":1})",
        std::string(maxPacketBytes + 1, ' '),
        // A picture larger than the full view's cap, a state that is not one.
        R"({"t":"screenFrame","bytes":)" + std::to_string(protocol::StudentScreenPacket::maxViewBytes + 1) + "}",
        R"({"t":"watchState","screen":"everything"})",
    };
    for (const auto& packet : fromAgent)
        EXPECT_FALSE(decodeAgentMessage(packet)) << packet.substr(0, 80);

    const std::vector<std::string> fromService = {
        // Planes that leave the buffer, a stride shorter than a row, no size at all.
        R"({"t":"picture","w":1280,"h":720,"strides":[1280,640,640],"offsets":[0,921600,1152000],"bytes":1000})",
        R"({"t":"picture","w":1280,"h":720,"strides":[100,640,640],"offsets":[0,921600,1152000],"bytes":1382400})",
        R"({"t":"picture","w":0,"h":720,"strides":[1280,640,640],"offsets":[0,921600,1152000],"bytes":1382400})",
        R"({"t":"picture","w":1280,"h":720,"strides":[1280,640],"offsets":[0,921600,1152000],"bytes":1382400})",
        R"({"t":"launch","id":1})",
        R"({"t":"launch","id":1,"identifier":"https://example.org","web":"yes"})",
        R"({"t":"message","text":"hi"})",
        R"({"t":"message","from":"a","text":")" + longText + "\"}",
        R"({"t":"state","locked":true,"lockText":"","viewer":false,"viewerStatus":"","teacher":true,"teacherDetail":"","adminPassword":false,"lockEnds":-1})",
        R"({"t":"pong","seq":1})",
        R"({"t":"watch","mode":"zoom","keyframe":false})",
        R"({"t":"input","e":[["m",70000,0]]})",
        R"({"t":"state","locked":true,"lockText":"","viewer":false,"viewerStatus":"","teacher":true,"teacherDetail":"","adminPassword":false,"watched":"yes"})",
    };
    for (const auto& packet : fromService)
        EXPECT_FALSE(decodeServiceMessage(packet)) << packet;
}

TEST(AgentMessages, AServiceStateFromBeforeWatchingStillReads) {
    // An agent and a service of different releases meet after an upgrade: the older state has
    // no `watched`, which then reads as not watched.
    const auto old = decodeServiceMessage(
        R"({"t":"state","locked":true,"lockText":"x","viewer":false,"viewerStatus":"","teacher":true,"teacherDetail":"","adminPassword":false})");
    ASSERT_TRUE(old);
    EXPECT_FALSE(std::get<ScreenState>(*old).watched);
    EXPECT_TRUE(std::get<ScreenState>(*old).locked);
    EXPECT_EQ(std::get<ScreenState>(*old).lockEndsAt, 0u);
    // A launch from before web pages opens an application.
    const auto launch = decodeServiceMessage(R"({"t":"launch","id":2,"identifier":"gimp"})");
    ASSERT_TRUE(launch);
    EXPECT_FALSE(std::get<Launch>(*launch).webAddress);
}

}  // namespace
}  // namespace kalvora::testing
