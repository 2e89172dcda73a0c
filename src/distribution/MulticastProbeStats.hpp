#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "runtime/Bytes.hpp"

namespace kalvora::distribution {

// The multicast throughput probe: the packet the teacher sends at stepped rates, and the
// receiving side's counting of throughput and loss.
//
//   KVMP: magic(4) seq(4, big-endian) sendTime(8, IEEE 754 double, little-endian, Unix seconds)
//         stage(2, big-endian) zero padding
//
// Thread safety: record() runs on the multicast receive thread, windowStats() and
// resetForProbe() on whichever thread reports; one lock makes each call atomic.
class MulticastProbeStats {
  public:
    static constexpr std::size_t headerSize = 18;
    static constexpr std::size_t maxUDPPayload = 1472;
    // A default probe packet is exactly one unchunked datagram.
    static constexpr std::size_t defaultPayloadSize = maxUDPPayload - headerSize;

    struct ProbeHeader {
        std::uint32_t seq = 0;
        std::uint16_t stage = 0;
        bool operator==(const ProbeHeader&) const = default;
    };
    struct WindowStats {
        double mbps = 0;
        double lossPercent = 0;
        int packets = 0;
    };
    // Monotonic seconds; only differences are used.
    using Clock = std::function<double()>;

    explicit MulticastProbeStats(Clock now = {});

    static runtime::Bytes makeProbePacket(std::uint32_t seq, std::uint16_t stage,
                                          int payloadSize = static_cast<int>(defaultPayloadSize));
    static std::optional<ProbeHeader> parseProbePacket(runtime::ByteView packet);

    void resetForProbe();
    // Counts one received datagram; anything that is not a probe packet is ignored.
    void record(runtime::ByteView packet);
    // The window that just ended (loss is cumulative since the last reset); starts the next.
    WindowStats windowStats();

    int totalPackets() const;
    std::int64_t totalBytes() const;
    std::uint32_t gaps() const;

  private:
    const Clock now_;
    mutable std::mutex lock_;  // guards everything below
    int totalPackets_ = 0;
    std::int64_t totalBytes_ = 0;
    std::optional<std::uint32_t> lastSeq_;
    std::uint32_t gaps_ = 0;
    double windowStart_ = 0;
    int windowPackets_ = 0;
    std::int64_t windowBytes_ = 0;
};

}  // namespace kalvora::distribution
