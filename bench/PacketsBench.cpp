// Wrapping and unwrapping one 1080p keyframe the way it travels to a relay: KVHV around the
// access unit, KVT2 around that, and back. Every step copies the payload once, so this is the
// per-frame cost a relay tree adds on each hop.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "protocol/H264Frame.hpp"
#include "protocol/RelayFramePacket.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;

namespace {

constexpr std::size_t accessUnitSize = 150'000;

// One IDR slice as the encoder gives it: a 4-byte big-endian length, then the unit.
Bytes keyframeAccessUnit() {
    Bytes unit(accessUnitSize);
    const auto length = static_cast<std::uint32_t>(accessUnitSize - 4);
    unit[0] = static_cast<std::uint8_t>(length >> 24);
    unit[1] = static_cast<std::uint8_t>(length >> 16);
    unit[2] = static_cast<std::uint8_t>(length >> 8);
    unit[3] = static_cast<std::uint8_t>(length);
    unit[4] = 0x65;
    for (std::size_t i = 5; i < unit.size(); ++i)
        unit[i] = static_cast<std::uint8_t>(i * 131);
    return unit;
}

void BM_Kvt2RoundTrip(benchmark::State& state) {
    const Bytes accessUnit = keyframeAccessUnit();
    const Bytes sps{0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0xC0};
    const Bytes pps{0x68, 0xEE, 0x3C, 0xB0};
    std::uint32_t seq = 0;
    for (auto _ : state) {
        const auto kvhv = packH264Frame(accessUnit, true, sps, pps);
        const Bytes kvt2 = RelayFramePacket::pack(StreamTier::primary, ++seq,
                                                  RelayFramePacket::nowMicros(), *kvhv);
        const auto packet = RelayFramePacket::unpack(kvt2);
        auto frame = unpackH264Frame(packet->innerKVHV);
        if (!frame || frame->annexB.size() != accessUnit.size() || !frame->sps || !frame->pps) {
            state.SkipWithError("round trip lost the frame");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(accessUnit.size()));
    state.SetLabel("figure=packets.kvt2_roundtrip_gbps");
}
BENCHMARK(BM_Kvt2RoundTrip);

}  // namespace
