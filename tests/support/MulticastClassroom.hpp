// A multicast class in miniature, for the loss test and the delivery benchmark: a stream of
// numbered frames sent with the parity the automatic policy chooses, and one receiver that
// reports as a student node does. Real sockets: only inside scripts/netns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "distribution/MulticastFec.hpp"
#include "distribution/MulticastProbeStats.hpp"
#include "distribution/MulticastTransport.hpp"
#include "distribution/ParityPolicy.hpp"

namespace kalvora::testing {

// A keyframe-flagged video message of `size` bytes whose bytes 5...8 carry its number.
inline runtime::Bytes numberedFrame(std::size_t size, std::uint32_t number) {
    runtime::Bytes out = {'K', 'V', 'H', 'V', 1};
    out.push_back(static_cast<std::uint8_t>(number >> 24));
    out.push_back(static_cast<std::uint8_t>(number >> 16));
    out.push_back(static_cast<std::uint8_t>(number >> 8));
    out.push_back(static_cast<std::uint8_t>(number));
    out.resize(size);
    for (std::size_t i = 9; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 131 + number);
    return out;
}

inline double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One probe stage at `mbps` for `seconds`, counted as a student node counts it; its report in
// the words our student nodes send.
inline std::string probeStageReport(const std::string& address, double mbps, double seconds,
                                    runtime::SettingsStore* settings = nullptr) {
    using distribution::MulticastProbeStats;
    using distribution::MulticastTransport;
    MulticastProbeStats stats;
    auto receiver = MulticastTransport::create(settings);
    auto sender = MulticastTransport::create(settings);
    receiver->startReceiver(MulticastTransport::probePort, address,
                            [&stats](runtime::Bytes datagram) { stats.record(datagram); });
    sender->startSender(MulticastTransport::probePort, std::nullopt, address);
    stats.resetForProbe();
    const std::chrono::duration<double> interval(
        static_cast<double>(MulticastProbeStats::maxUDPPayload) / (mbps * 1e6 / 8));
    const auto packets = static_cast<std::uint32_t>(seconds / interval.count());
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 0; seq < packets; ++seq) {
        sender->send(MulticastProbeStats::makeProbePacket(seq, static_cast<std::uint16_t>(mbps)));
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        std::this_thread::sleep_until(next);
    }
    sender->sendQueue().sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto window = stats.windowStats();
    receiver->stop();
    sender->stop();
    char text[160];
    std::snprintf(text, sizeof text, "階段 %g Mbps：收到 %.2f Mbps，遺失 %.1f%%（%d 包）", mbps,
                  window.mbps, window.lossPercent, window.packets);
    return text;
}

struct Delivery {
    bool started = false;
    double ratio = 0;  // frames that arrived whole, of those sent
    double parityBytes = 0;
    double chunkBytes = 0;
    distribution::MulticastFec::ParityLayout finalLayout;
    int keyframeRequests = 0;
};

// Sends `frames` frames of `frameSize` bytes, one every `interval`, with the layout `policy`
// chooses at each frame. The receiver asks for a keyframe when its transport reports frames that
// never came, at most once every 1.5 s (the console's throttle per student); the request reaches
// the policy at once. `policy` is confined by `policyLock`, as the console confines it to its
// main loop. `settings` holds the multicast group (the user's store when none is given).
inline Delivery deliverWithPolicy(const std::string& address, std::uint32_t frames,
                                  std::size_t frameSize, std::chrono::microseconds interval,
                                  distribution::ParityPolicy& policy, std::mutex& policyLock,
                                  runtime::SettingsStore* settings = nullptr) {
    using distribution::MulticastTransport;
    namespace fec = distribution::MulticastFec;
    constexpr double requestSpacing = 1.5;
    Delivery out;
    auto receiver = MulticastTransport::create(settings);
    auto sender = MulticastTransport::create(settings);
    std::mutex arrivalsLock;
    std::condition_variable arrived;
    std::uint32_t whole = 0;
    int requests = 0;
    std::optional<double> lastRequest;
    // The receiver's own account of frames that never came, as a student node uses it.
    auto onLoss = [&](std::uint64_t) {
        const double now = steadySeconds();
        if (lastRequest && now - *lastRequest < requestSpacing)
            return;
        lastRequest = now;
        {
            std::lock_guard lock(policyLock);
            policy.keyframeRequested("student");
            sender->setParityLayout(policy.layout());
        }
        std::lock_guard lock(arrivalsLock);
        ++requests;
    };
    receiver->startReceiver(
        MulticastTransport::videoPort, address,
        [&](runtime::Bytes message) {
            if (message.size() != frameSize)
                return;
            const std::uint32_t number = static_cast<std::uint32_t>(message[5]) << 24 |
                                         static_cast<std::uint32_t>(message[6]) << 16 |
                                         static_cast<std::uint32_t>(message[7]) << 8 | message[8];
            if (message != numberedFrame(frameSize, number))
                return;
            std::lock_guard lock(arrivalsLock);
            ++whole;
            arrived.notify_all();
        },
        std::nullopt, onLoss);
    sender->startSender(MulticastTransport::videoPort, std::nullopt, address);
    if (!receiver->isReceiving() || !sender->isSending())
        return out;
    out.started = true;
    const double fps = 1e6 / static_cast<double>(interval.count());
    {
        std::lock_guard lock(policyLock);
        policy.streamRunning({1, fps, static_cast<double>(frameSize) * 8 * fps});
    }
    // Parity bytes and chunk bytes of one frame under each layout used.
    std::map<std::pair<std::size_t, std::size_t>, std::pair<double, double>> costs;
    for (std::uint32_t n = 0; n < frames; ++n) {
        fec::ParityLayout layout;
        {
            std::lock_guard lock(policyLock);
            policy.tick();
            layout = policy.layout();
            sender->setParityLayout(layout);
        }
        auto& cost = costs[{layout.runLength, layout.step}];
        if (cost.second == 0)
            for (const auto& d : fec::encodeToDatagrams(1, numberedFrame(frameSize, 0), layout))
                (d[2] == 'F' ? cost.first : cost.second) += static_cast<double>(d.size());
        out.parityBytes += cost.first;
        out.chunkBytes += cost.second;
        sender->send(numberedFrame(frameSize, n));
        std::this_thread::sleep_for(interval);
    }
    sender->sendQueue().sync([] {});
    {
        std::unique_lock lock(arrivalsLock);
        arrived.wait_for(lock, std::chrono::seconds(1), [&] { return whole >= frames; });
        out.ratio = static_cast<double>(whole) / frames;
        out.keyframeRequests = requests;
    }
    receiver->stop();
    sender->stop();
    std::lock_guard lock(policyLock);
    policy.streamEnded();
    out.finalLayout = policy.layout();
    return out;
}

}  // namespace kalvora::testing
