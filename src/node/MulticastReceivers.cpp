#include "node/MulticastReceivers.hpp"

#include "distribution/MulticastTransport.hpp"

namespace kalvora::node {

using distribution::MulticastTransport;

std::shared_ptr<MulticastTransport> startMulticastVideo(
    const std::shared_ptr<StreamReceiver>& receiver, std::optional<std::string> ifaceIP,
    std::function<void()> askForKeyframe, runtime::SettingsStore* settings,
    std::optional<std::string> teacherIP) {
    auto transport = MulticastTransport::create(settings);
    std::weak_ptr<StreamReceiver> weak = receiver;
    transport->startReceiver(
        MulticastTransport::videoPort, std::move(ifaceIP),
        [weak, ask = std::move(askForKeyframe)](runtime::Bytes message) {
            if (auto r = weak.lock())
                r->receive(message, VideoSource::multicast, ask);
        },
        std::move(teacherIP));
    return transport;
}

ProbeReceiver::ReceiverFactory multicastProbeSource(std::optional<std::string> ifaceIP,
                                                    runtime::SettingsStore* settings,
                                                    std::optional<std::string> teacherIP) {
    return [ifaceIP, settings, teacherIP](std::function<void(runtime::ByteView)> record) {
        auto transport = MulticastTransport::create(settings);
        transport->startReceiver(
            MulticastTransport::probePort, ifaceIP,
            [record = std::move(record)](runtime::Bytes datagram) { record(datagram); }, teacherIP);
        return transport;
    };
}

}  // namespace kalvora::node
