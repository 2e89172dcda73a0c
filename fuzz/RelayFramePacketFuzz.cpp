// KVT2 messages arrive from the teacher or an upstream relay.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "protocol/RelayFramePacket.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const auto packet = RelayFramePacket::unpack(input);
    if (!packet)
        return 0;
    if (packet->innerKVHV.empty())
        __builtin_trap();
    // Every byte of the format is meaningful, so an accepted message is rewritten exactly.
    const auto repacked = packet->pack();
    if (repacked.size() != size || !std::equal(repacked.begin(), repacked.end(), input.begin())) {
        __builtin_trap();
    }
    if (packet->asKVFRWireData().size() != 4 + packet->innerKVHV.size())
        __builtin_trap();
    return 0;
}
