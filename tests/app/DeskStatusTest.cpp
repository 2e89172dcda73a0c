// What a card shows of one machine, from its report and what the console knows: a table.
#include <gtest/gtest.h>

#include "app/DeskStatus.hpp"

namespace kalvora::app {
namespace {

using protocol::StudentState;
using Lock = DeskStatus::Lock;
using Delivery = DeskStatus::Delivery;

// A console that is broadcasting, with this machine a receiver since time 90 and `now` at 100. The
// multicast group, its port and the student port are the values that the expected fall-back and
// firewall texts quote. broadcasting(100, 98) gives the receiver only 2 s, which is the case used
// for the grace before a fall-back.
DeskContext broadcasting(double now = 100.0, double since = 90.0) {
    DeskContext c;
    c.teacherID = "console-A";
    c.teacherKey = "key-A";
    c.broadcasting = true;
    c.receiver = true;
    c.now = now;
    c.receiverSince = since;
    c.multicastGroup = "239.255.42.99";
    c.multicastPort = 7100;
    c.studentPort = 52110;
    return c;
}

// A report as the console keeps it: the state and when it came. The default of 99.5 is half a
// second before the default `now`. A report at 90.0 is 10 s old, past the six seconds the "long
// ago" case expects.
ReportedState said(StudentState s, double at = 99.5) {
    return {std::move(s), at};
}

// A machine that says it is streaming by the given path and got `fps` pictures in the last second.
StudentState watching(StudentState::Via via, int fps = 30) {
    StudentState s;
    s.streaming = true;
    s.via = via;
    s.picturesLastSecond = fps;
    return s;
}

// A machine that says it is streaming but gets nothing, with the reason it gives. No picture count
// is set.
StudentState nothing(StudentState::Via via, StudentState::Why why) {
    StudentState s;
    s.streaming = true;
    s.via = via;
    s.why = why;
    return s;
}

TEST(DeskStatus, TheLockIsWhatTheMachineSays) {
    struct Case {
        const char* what;
        std::optional<ReportedState> report;
        bool consoleLocked;
        Lock lock;
        std::string text;
        std::string detail;
    };
    // One state per lock case. lockedBy and refusedFrom are compared with the context's teacherKey
    // "key-A", so "key-B" and "key-C" are other consoles. In these cases a refusal shows as
    // refused just when the refused command is lock and it came from this key. Another console's
    // refusal and a refused wipe both read READY.
    StudentState byUs, byOther, restored, refusedUs, refusedOther, wipeRefused;
    byUs.lock = byOther.lock = restored.lock = StudentState::Lock::locked;
    byUs.lockedBy = "key-A";
    byOther.lockedBy = "key-B";
    restored.lockRestored = true;
    refusedUs.refusedCommand = refusedOther.refusedCommand = protocol::CommandType::lock;
    refusedUs.refusal = refusedOther.refusal = StudentState::Refusal::untrustedTeacher;
    refusedUs.refusedFrom = "key-A";
    refusedOther.refusedFrom = "key-C";
    wipeRefused.refusedCommand = protocol::CommandType::deleteAllFiles;
    wipeRefused.refusal = StudentState::Refusal::missingPIN;
    const Case cases[] = {
        {"a machine that does not report", std::nullopt, true, Lock::locked, "LOCKED",
         "未確認：此學生端不回報狀態"},
        {"locked by this console", said(byUs), false, Lock::locked, "LOCKED", "由這台教師機鎖定"},
        {"locked by another console", said(byOther), false, Lock::locked, "LOCKED",
         "由另一台教師機鎖定"},
        {"locked again after a restart", said(restored), false, Lock::locked, "LOCKED",
         "學生端重新啟動後恢復鎖定"},
        {"our lock refused", said(refusedUs), true, Lock::refused, "未接受指令",
         "學生端不信任這台教師機（教師金鑰不符）"},
        {"another console's lock refused", said(refusedOther), true, Lock::unlocked, "READY", ""},
        {"a wipe refused is no lock refusal", said(wipeRefused), true, Lock::unlocked, "READY", ""},
    };
    // The context never broadcasts, so every case must also leave delivery idle. consoleLocked
    // decides the lock only when there is no report, and the text then says it is unconfirmed.
    // Where a report exists it wins: the refused rows pass true yet read READY.
    for (const auto& c : cases) {
        DeskContext context;
        context.teacherID = "console-A";
        context.teacherKey = "key-A";
        context.consoleLocked = c.consoleLocked;
        const auto d = deskStatus(c.report, context);
        EXPECT_EQ(d.lock, c.lock) << c.what;
        EXPECT_EQ(d.lockText, c.text) << c.what;
        EXPECT_EQ(d.lockDetail, c.detail) << c.what;
        EXPECT_EQ(d.delivery, Delivery::idle) << c.what;
    }
}

TEST(DeskStatus, TheBroadcastBadgeAndPictureFollowTheReport) {
    using Via = StudentState::Via;
    using Why = StudentState::Why;
    struct Case {
        const char* what;
        std::optional<ReportedState> report;
        DeskContext context;
        Delivery delivery;
        std::string detail;
        bool picture;
    };
    // Variants of the broadcast context. fallbackGranted makes a multicast report show as
    // fall-back, meaning its first unicast pictures. `fresh` is only 2 s into receiving, so it is
    // still within the grace. pinMismatch is judged even without any report.
    DeskContext granted = broadcasting();
    granted.fallbackGranted = true;
    DeskContext fresh = broadcasting(100.0, 98.0);
    DeskContext pinMismatch = broadcasting();
    pinMismatch.pinMismatch = true;
    StudentState idle;
    const Case cases[] = {
        {"watching by multicast", said(watching(Via::multicast)), broadcasting(),
         Delivery::watching, "30 fps · 多播", true},
        {"on the fall-back", said(watching(Via::fallback, 25)), broadcasting(), Delivery::fallback,
         "收不到多播（UDP 7100（多播群組 239.255.42.99）），改用單播 · 25 fps", true},
        {"granted, its first unicast pictures", said(watching(Via::multicast)), granted,
         Delivery::fallback, "收不到多播（UDP 7100（多播群組 239.255.42.99）），改用單播 · 30 fps",
         true},
        {"within the grace", said(nothing(Via::multicast, Why::multicastSilent)), fresh,
         Delivery::waiting, "收不到多播（UDP 7100（多播群組 239.255.42.99）），正在改用單播",
         false},
        {"nothing by either path", said(nothing(Via::fallback, Why::nothingArriving)),
         broadcasting(), Delivery::none,
         "多播與單播都收不到畫面：請在防火牆開放 UDP 7100（多播群組 239.255.42.99）與 TCP 52110",
         false},
        {"nothing by unicast", said(nothing(Via::unicast, Why::nothingArriving)), broadcasting(),
         Delivery::none, "收不到畫面：請在防火牆開放 TCP 52110", false},
        {"never started", said(idle), broadcasting(), Delivery::none, "沒有收到開始廣播的指令",
         false},
        {"a report from long ago", said(watching(Via::unicast), 90.0), broadcasting(),
         Delivery::none, "學生端超過 6 秒沒有回報收看狀態", false},
        {"a machine that does not report", std::nullopt, broadcasting(), Delivery::unconfirmed,
         "此學生端不回報收看狀態", true},
        {"another classroom PIN", std::nullopt, pinMismatch, Delivery::none, "教室 PIN 不符",
         false},
    };
    // For each row the badge, its detail text and whether the card shows the picture must all
    // match. A machine that does not report still shows the picture, marked unconfirmed.
    for (const auto& c : cases) {
        const auto d = deskStatus(c.report, c.context);
        EXPECT_EQ(d.delivery, c.delivery) << c.what;
        EXPECT_EQ(d.deliveryDetail, c.detail) << c.what;
        EXPECT_EQ(d.showsPicture, c.picture) << c.what;
    }
    // Not a receiver, or no broadcast: no badge, and no picture on its card.
    DeskContext notReceiving = broadcasting();
    // Clearing receiver alone, with the broadcast still on, must blank the badge and hide the
    // picture, even though the report says the machine watches by unicast.
    notReceiving.receiver = false;
    const auto d = deskStatus(said(watching(Via::unicast)), notReceiving);
    EXPECT_EQ(d.delivery, Delivery::idle);
    EXPECT_TRUE(d.deliveryText.empty());
    EXPECT_FALSE(d.showsPicture);
}

}  // namespace
}  // namespace kalvora::app
