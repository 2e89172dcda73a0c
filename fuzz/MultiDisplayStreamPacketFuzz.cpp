// APVD messages arrive from a peer connection.
#include <cstddef>
#include <cstdint>

#include "protocol/MultiDisplayStreamPacket.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::ByteView;

// A packet that unpacks must pack back to exactly as many bytes as the input, and those bytes must
// unpack equal. A refused input returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packet = MultiDisplayStreamPacket::unpack(ByteView(data, size));
    if (!packet)
        return 0;
    const auto repacked = packet->pack();
    if (repacked.size() != size)
        __builtin_trap();
    if (MultiDisplayStreamPacket::unpack(repacked) != packet)
        __builtin_trap();
    return 0;
}
