#include "node/MulticastReceivers.hpp"

#include "distribution/MulticastTransport.hpp"

namespace kalvora::node {

using distribution::MulticastTransport;

std::shared_ptr<MulticastTransport> startMulticastVideo(
    const std::shared_ptr<StreamReceiver>& receiver, std::optional<std::string> ifaceIP,
    std::function<void()> askForKeyframe, runtime::SettingsStore* settings,
    std::optional<std::string> teacherIP, MulticastDestination destination) {
    auto transport = MulticastTransport::create(settings);
    if (destination.group)
        transport->setGroup(destination.group);
    std::weak_ptr<StreamReceiver> weak = receiver;
    // The receiver's key proves multicast messages too; the transport counts what it drops.
    transport->setMediaKey(receiver->mediaKey());
    transport->setOnTagDrop([weak](std::uint64_t dropped) {
        if (auto r = weak.lock())
            r->countTagDrops(dropped);
    });
    // A frame lost beyond what parity rebuilds is noticed by the gap it leaves; asking for a
    // keyframe then both mends the picture and tells the console's automatic parity.
    transport->startReceiver(
        destination.port.value_or(MulticastTransport::videoPort), std::move(ifaceIP),
        [weak, ask = askForKeyframe](runtime::Bytes message) {
            if (auto r = weak.lock())
                r->receive(message, VideoSource::multicast, ask);
        },
        std::move(teacherIP),
        [weak, ask = askForKeyframe](std::uint64_t) {
            if (auto r = weak.lock())
                r->missed(VideoSource::multicast, ask);
        });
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
