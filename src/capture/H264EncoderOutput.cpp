#include <limits>

#include "capture/H264EncoderImpl.hpp"

namespace kalvora::capture {

using runtime::Bytes;
using runtime::ByteView;

namespace h264 {

namespace {

constexpr std::uint8_t nalTypeIdrSlice = 5;
constexpr std::uint8_t nalTypeSei = 6;
constexpr std::uint8_t nalTypeSps = 7;
constexpr std::uint8_t nalTypePps = 8;

// The NAL units of an Annex B packet, without start codes. Zero bytes before a start code are
// the leading zero of a 4-byte start code or trailing padding, never part of a unit (a unit ends
// in its stop bit).
std::vector<ByteView> annexBUnits(ByteView data) {
    std::vector<ByteView> units;
    auto add = [&](std::size_t begin, std::size_t end) {
        while (end > begin && data[end - 1] == 0)
            --end;
        if (end > begin)
            units.push_back(data.subspan(begin, end - begin));
    };
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t unitStart = none;
    std::size_t pos = 0;
    while (pos + 3 <= data.size()) {
        if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1) {
            if (unitStart != none)
                add(unitStart, pos);
            pos += 3;
            unitStart = pos;
        } else {
            ++pos;
        }
    }
    if (unitStart != none)
        add(unitStart, data.size());
    return units;
}

}  // namespace

std::optional<AccessUnit> makeAccessUnit(ByteView annexB, ParameterSetCache& cache) {
    if (annexB.size() < 5)
        return std::nullopt;
    AccessUnit unit;
    for (ByteView nal : annexBUnits(annexB)) {
        const std::uint8_t type = nal[0] & 0x1F;
        if (type == nalTypeSps) {
            cache.sps = Bytes(nal.begin(), nal.end());
        } else if (type == nalTypePps) {
            cache.pps = Bytes(nal.begin(), nal.end());
        } else if (type != nalTypeSei) {
            if (type == nalTypeIdrSlice)
                unit.isKeyframe = true;
            runtime::appendU32BE(unit.payload, static_cast<std::uint32_t>(nal.size()));
            runtime::appendBytes(unit.payload, nal);
        }
    }
    if (unit.payload.empty())
        return std::nullopt;
    if (unit.isKeyframe) {
        unit.sps = cache.sps;
        unit.pps = cache.pps;
    }
    return unit;
}

}  // namespace h264

void H264Encoder::Impl::deliver(std::uint64_t generation, std::vector<h264::PacketPtr>& packets,
                                bool holdsSlot,
                                const std::deque<std::pair<std::int64_t, double>>& stamps,
                                double fallbackPts, h264::ParameterSetCache& parameterSets) {
    // One slot per submitted frame, given back with its first packet, or without one when the
    // codec kept the frame or refused it, so that a codec that holds frames cannot wedge input.
    bool released = !holdsSlot;
    for (h264::PacketPtr& packet : packets) {
        OutputCallback callback;
        {
            std::lock_guard lock(stateMutex);
            if (generation == sessionGeneration && !isStopping) {
                if (!released)
                    inFlightCount = std::max(0, inFlightCount - 1);
                released = true;
                callback = onEncoded;
            }
        }
        if (!callback)
            continue;
        auto unit = h264::makeAccessUnit(
            ByteView(packet->data, static_cast<std::size_t>(packet->size)), parameterSets);
        if (!unit)
            continue;
        double pts = fallbackPts;
        for (const auto& [codecPts, seconds] : stamps) {
            if (codecPts == packet->pts)
                pts = seconds;
        }
        callback(std::move(unit->payload), unit->isKeyframe, std::move(unit->sps),
                 std::move(unit->pps), pts);
    }
    if (!released) {
        std::lock_guard lock(stateMutex);
        if (generation == sessionGeneration && !isStopping)
            inFlightCount = std::max(0, inFlightCount - 1);
    }
}

}  // namespace kalvora::capture
