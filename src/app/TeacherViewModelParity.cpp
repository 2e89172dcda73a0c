// The multicast stream's parity: the teacher's choice in the settings, and, when it is automatic,
// the strength the class's reports call for, handed to the multicast sender as it changes.
#include <cstdio>

#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "distribution/BroadcastRouter.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::app {

using distribution::ParityChoice;
namespace ParitySetting = distribution::ParitySetting;

ParityChoice TeacherViewModel::parityChoice() const {
    return ParitySetting::fromStored(settings_.string(ParitySetting::settingKey));
}

void TeacherViewModel::setParityChoice(ParityChoice choice) {
    const bool stored = settings_.string(ParitySetting::settingKey).has_value();
    if (stored && parityChoice() == choice)
        return;
    settings_.setString(ParitySetting::settingKey, ParitySetting::word(choice));
    appendLog("多播 FEC 設定為「" + std::string(ParitySetting::label(choice)) + "」");
    parityPolicy_.setChoice(choice);
    applyParity();
}

distribution::ParityPolicy::Stream TeacherViewModel::parityStream() const {
    distribution::ParityPolicy::Stream stream;
    stream.receivers = activeStreamingIDs_.size();
    if (broadcaster_) {
        stream.framesPerSecond = broadcaster_->activeFPS();
        stream.bitsPerSecond = broadcaster_->activeBitrateMbps() * 1e6;
    }
    return stream;
}

// Called once the targets of a starting broadcast are known, whatever its transport: the
// transport may turn to multicast while it runs (a relay goes away).
void TeacherViewModel::startParity() {
    parityPolicy_.streamEnded();
    if (effectiveUseMulticast()) {
        parityPolicy_.streamRunning(parityStream());
        for (const auto& id : activeStreamingIDs_)
            parityPolicy_.receiverJoined(id);
    }
    parityTimer_.cancel();
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    parityTimer_ = loop_.repeatEvery(parityTick, [weak] {
        if (auto self = weak.lock())
            self->refreshParity();
    });
    refreshParity();
}

void TeacherViewModel::refreshParity() {
    // Read on every tick: a choice stored by another window of this console reaches the running
    // stream too.
    parityPolicy_.setChoice(parityChoice());
    if (!activeStreamingIDs_.empty() && effectiveUseMulticast())
        parityPolicy_.streamRunning(parityStream());
    else
        parityPolicy_.streamEnded();
    parityPolicy_.tick();
    applyParity();
}

void TeacherViewModel::applyParity() {
    const auto layout = parityPolicy_.layout();
    // The sender takes the layout for the next message it cuts; a message is always whole
    // groups, so nothing already sent changes.
    auto& transport = router_->multicastVideo();
    const bool changed = !(transport.parityLayout() == layout);
    if (changed)
        transport.setParityLayout(layout);

    const auto automatic = parityPolicy_.automaticLayout();
    const double now = loop_.now();
    if (parityPolicy_.choice() == ParityChoice::automatic && !(automatic == lastLoggedParity_) &&
        (!lastParityLogAt_ || now - *lastParityLogAt_ >= parityLogThrottle)) {
        char loss[32];
        std::snprintf(loss, sizeof loss, "%.1f%%", parityPolicy_.estimatedLoss() * 100);
        appendLog("多播 FEC 已調整為 " + ParitySetting::layoutText(automatic) + "（估計遺失率 " +
                  loss + "）");
        lastLoggedParity_ = automatic;
        lastParityLogAt_ = now;
    }
    const ParityShown shown{parityPolicy_.choice(), layout, parityPolicy_.estimatedLoss()};
    if (!(shown == parityShown_)) {
        parityShown_ = shown;
        parityChanged.emit();
    }
}

}  // namespace kalvora::app
