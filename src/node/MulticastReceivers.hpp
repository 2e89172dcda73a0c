#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/ProbeReceiver.hpp"
#include "node/StreamReceiver.hpp"

namespace kalvora::runtime {
class SettingsStore;
}
namespace kalvora::distribution {
class MulticastTransport;
}

namespace kalvora::node {

// Joins the group (the setting "kalvora.multicast.group", else the default) on the video port
// and feeds every message to `receiver`; `askForKeyframe` reaches the teacher. The receiver is
// held weakly: the transport's thread may deliver one last message while it is being stopped.
// Stop the returned transport to leave the group. `settings`: the user's store when none.
// `teacherIP`: the sender's address where the control link tells it; the join then takes the
// group's datagrams from that sender only. The receiver's media key at this moment (if any) is
// the transport's too: set it on the receiver first, or call setMediaKey on the transport.
// `group` and `port`: where the teacher said it sends (its multicastGroup message), instead
// of the setting's group and the standard video port.
struct MulticastDestination {
    std::optional<std::string> group;
    std::optional<std::uint16_t> port;
};
std::shared_ptr<distribution::MulticastTransport> startMulticastVideo(
    const std::shared_ptr<StreamReceiver>& receiver, std::optional<std::string> ifaceIP,
    std::function<void()> askForKeyframe, runtime::SettingsStore* settings = nullptr,
    std::optional<std::string> teacherIP = std::nullopt, MulticastDestination destination = {});

// Opens the probe port's receiver for a ProbeReceiver, joined on the same interface.
ProbeReceiver::ReceiverFactory multicastProbeSource(
    std::optional<std::string> ifaceIP, runtime::SettingsStore* settings = nullptr,
    std::optional<std::string> teacherIP = std::nullopt);

}  // namespace kalvora::node
