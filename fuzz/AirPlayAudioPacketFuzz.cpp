// APAU packets arrive from a peer connection or the multicast group.
#include <cstddef>
#include <cstdint>

#include "protocol/AirPlayAudioPacket.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packet = AirPlayAudioPacket::unpack(ByteView(data, size));
    if (!packet)
        return 0;
    if (packet->sampleRate <= 0 || packet->channels == 0 || packet->channels > 255 ||
        packet->bits == 0) {
        __builtin_trap();
    }
    // Any rate that was read fits the field again.
    const auto repacked = packet->pack();
    if (!repacked || repacked->size() != size)
        __builtin_trap();
    if (AirPlayAudioPacket::unpack(*repacked) != packet)
        __builtin_trap();
    return 0;
}
