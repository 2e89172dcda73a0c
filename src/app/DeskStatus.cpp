/*
 * Turns a machine's last report and the console's own view into the texts of a desk card: first
 * the lock badge and its detail, then the delivery badge, but only for a broadcast receiver.
 * Helpers build the transport phrases (UDP group, TCP port, relay) used in the reason texts. A
 * machine that does not report falls back to the console's intention and is marked unconfirmed.
 */
#include "app/DeskStatus.hpp"

#include <cstdio>

namespace kalvora::app {

using protocol::StudentState;

namespace {

std::string udpText(const DeskContext& c) {
    return "UDP " + std::to_string(c.multicastPort) + "（多播群組 " + c.multicastGroup + "）";
}

std::string tcpText(const DeskContext& c) {
    // Without a known listener port, the text names the TCP port only generically.
    return c.studentPort ? "TCP " + std::to_string(*c.studentPort) : std::string("TCP 連接埠");
}

std::string relayText(const StudentState& s, const DeskContext& c) {
    // The console's own knowledge of the relay wins over the name the machine reports; with
    // neither, the name is empty.
    if (!c.relayName.empty())
        return c.relayName;
    return s.relayName.value_or("");
}

std::string viaText(const StudentState& s, const DeskContext& c) {
    switch (s.via) {
        case StudentState::Via::multicast:
            return "多播";
        case StudentState::Via::relay:
            return "經由中繼 " + relayText(s, c);
        case StudentState::Via::fallback:
            return "單播備援";
        // Unicast, none and any unlisted value all read as plain unicast.
        case StudentState::Via::unicast:
        case StudentState::Via::none:
            break;
    }
    return "單播";
}

std::string watchingText(const StudentState& s, const DeskContext& c) {
    std::string text = std::to_string(s.picturesLastSecond) + " fps · " + viaText(s, c);
    // Loss figures appear only when something was lost or repaired, e.g. "30 fps · 多播 · 修復 2 / 遺失
    // 0".
    if (s.datagramsLost > 0 || s.datagramsRepaired > 0)
        text += " · 修復 " + std::to_string(s.datagramsRepaired) + " / 遺失 " +
                std::to_string(s.datagramsLost);
    return text;
}

}  // namespace

std::string refusalText(StudentState::Refusal refusal) {
    switch (refusal) {
        case StudentState::Refusal::untrustedTeacher:
            return "學生端不信任這台教師機（教師金鑰不符）";
        case StudentState::Refusal::badSignature:
            return "指令簽章過期、重複或不是給這台學生端的";
        case StudentState::Refusal::missingPIN:
            return "學生端未設定教室 PIN，拒絕高風險指令";
        case StudentState::Refusal::wrongPIN:
            return "教室 PIN 不符";
        case StudentState::Refusal::notAllowed:
            return "學生端的設定不允許此指令";
        case StudentState::Refusal::none:
            break;
    }
    return "學生端拒絕了指令";
}

std::string noPictureText(const StudentState& s, const DeskContext& c) {
    // A machine that is not streaming gets the same line as one saying it got no start command,
    // whatever reason it gives.
    if (!s.streaming)
        return "沒有收到開始廣播的指令";
    switch (s.why) {
        case StudentState::Why::noStreamStart:
            return "沒有收到開始廣播的指令";
        case StudentState::Why::nothingArriving:
            // With nothing arriving, the advice follows the transport: both ports under fallback,
            // UDP for multicast, the relay for a relay, and otherwise the TCP port.
            switch (s.via) {
                case StudentState::Via::fallback:
                    return "多播與單播都收不到畫面：請在防火牆開放 " + udpText(c) + "與 " +
                           tcpText(c);
                case StudentState::Via::multicast:
                    return "收不到多播畫面：請在防火牆開放 " + udpText(c);
                case StudentState::Via::relay:
                    return "中繼節點 " + relayText(s, c) + " 沒有送來畫面";
                case StudentState::Via::unicast:
                case StudentState::Via::none:
                    break;
            }
            return "收不到畫面：請在防火牆開放 " + tcpText(c);
        case StudentState::Why::multicastSilent:
            return "收不到多播（" + udpText(c) + "），正在改用單播";
        case StudentState::Why::waitingKeyframe:
            return "等待關鍵畫格";
        case StudentState::Why::decoderError:
            return "畫面無法解碼";
        case StudentState::Why::wrongMediaKey:
            return "畫面未通過驗證（不是這台教師機送出的畫面）";
        case StudentState::Why::viewerNotRunning:
            return "學生桌面沒有開啟播放視窗（沒有登入的學生，或桌面程式未執行）";
        case StudentState::Why::relayLost:
            return "與中繼節點 " + relayText(s, c) + " 的連線中斷";
        case StudentState::Why::none:
            break;
    }
    return "學生端沒有回報畫面";
}

DeskStatus deskStatus(const std::optional<ReportedState>& reported, const DeskContext& c) {
    DeskStatus d;
    d.confirmed = reported.has_value();
    // A PIN mismatch overrides everything the machine reports, and the delivery badge is set only
    // for a broadcast receiver.
    if (c.pinMismatch) {
        // Neither side reads the other: what the console asked is not done, and it knows why.
        d.lock = DeskStatus::Lock::refused;
        d.lockText = "未接受指令";
        d.lockDetail = refusalText(StudentState::Refusal::wrongPIN);
        if (c.broadcasting && c.receiver) {
            d.delivery = DeskStatus::Delivery::none;
            d.deliveryText = "沒有畫面";
            d.deliveryDetail = d.lockDetail;
        }
        return d;
    }
    if (!reported) {
        // Without a report, the lock badge mirrors the console's own intention.
        d.lock = c.consoleLocked ? DeskStatus::Lock::locked : DeskStatus::Lock::unlocked;
        d.lockText = c.consoleLocked ? "LOCKED" : "READY";
        d.lockDetail = "未確認：此學生端不回報狀態";
    } else {
        const StudentState& s = reported->state;
        // A refusal counts as this console's when it names no sender, an empty sender, or this
        // console's ID or key.
        const bool ours =
            !s.refusedFrom || s.refusedFrom->empty() || c.isThisConsole(*s.refusedFrom);
        const bool lockRefused = (s.refusedCommand == protocol::CommandType::lock ||
                                  s.refusedCommand == protocol::CommandType::unlock) &&
                                 ours;
        if (lockRefused) {
            d.lock = DeskStatus::Lock::refused;
            d.lockText = "未接受指令";
            d.lockDetail = refusalText(s.refusal);
        } else if (s.lock == StudentState::Lock::locked) {
            d.lock = DeskStatus::Lock::locked;
            d.lockText = "LOCKED";
            // A lock restored after the machine restarted is named before who locked it.
            d.lockDetail = s.lockRestored                 ? "學生端重新啟動後恢復鎖定"
                           : !s.lockedBy                  ? "學生端回報已鎖定"
                           : c.isThisConsole(*s.lockedBy) ? "由這台教師機鎖定"
                                                          : "由另一台教師機鎖定";
        } else {
            d.lockText = "READY";
        }
    }
    // When there is no broadcast, or the machine is not a receiver, delivery stays idle with empty
    // badge texts.
    if (!c.broadcasting || !c.receiver)
        return d;
    if (!reported) {
        d.delivery = DeskStatus::Delivery::unconfirmed;
        d.deliveryText = "未確認";
        d.deliveryDetail = "此學生端不回報收看狀態";
        // A receiver that does not report still shows the broadcast picture, since nothing says
        // otherwise.
        d.showsPicture = true;
        return d;
    }
    const StudentState& s = reported->state;
    // A report counts as current for 6.5 s: at now=20, one made at 14 is current and one made at
    // 13 is not.
    const bool current = c.now - reported->at <= reportStale;
    if (current && s.streaming && s.picturesLastSecond > 0) {
        d.fps = s.picturesLastSecond;
        d.showsPicture = true;
        // The console's grant of fallback is enough, even when the machine still reports
        // multicast.
        if (s.via == StudentState::Via::fallback || c.fallbackGranted) {
            d.delivery = DeskStatus::Delivery::fallback;
            d.deliveryText = "單播備援";
            d.deliveryDetail = "收不到多播（" + udpText(c) + "），改用單播 · " +
                               std::to_string(s.picturesLastSecond) + " fps";
        } else {
            d.delivery = DeskStatus::Delivery::watching;
            d.deliveryText = "收看中";
            d.deliveryDetail = watchingText(s, c);
        }
        return d;
    }
    // The grace window is measured from becoming a receiver: with receiverSince=10, now=14 gives
    // 等待畫面 and now=16 gives 沒有畫面.
    const bool inGrace = c.now - c.receiverSince < startGrace;
    d.delivery = inGrace ? DeskStatus::Delivery::waiting : DeskStatus::Delivery::none;
    d.deliveryText = inGrace ? "等待畫面" : "沒有畫面";
    // A stale report gives no reason from its content; instead the detail says how long it went
    // silent, and the cast truncates 6.5 to 6.
    d.deliveryDetail = current ? noPictureText(s, c)
                               : "學生端超過 " + std::to_string(static_cast<int>(reportStale)) +
                                     " 秒沒有回報收看狀態";
    return d;
}

}  // namespace kalvora::app
