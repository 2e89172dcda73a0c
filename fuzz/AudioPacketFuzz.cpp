// KVAU packets arrive from a peer connection.
#include <cstddef>
#include <cstdint>

#include "protocol/AudioPacket.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::ByteView;

// Refused input just ends the run. An accepted packet must have PCM, a positive rate, 1 to 255
// channels and nonzero bits, and packing it again must give the same size and unpack equal.
// Otherwise the run traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packet = unpackAudio(ByteView(data, size));
    if (!packet)
        return 0;
    if (packet->pcm.empty() || packet->format.sampleRate <= 0 || packet->format.channels == 0 ||
        packet->format.channels > 255 || packet->format.bits == 0) {
        __builtin_trap();
    }
    // Requiring the same size means an accepted input holds no bytes that the packet fails to
    // keep.
    const auto repacked = packAudio(packet->pcm, packet->format);
    if (!repacked || repacked->size() != size)
        __builtin_trap();
    if (unpackAudio(*repacked) != packet)
        __builtin_trap();
    return 0;
}
