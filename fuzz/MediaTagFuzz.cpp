// Tag messages arrive on peer links and tag datagrams from anyone on the classroom network.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "protocol/MediaAuth.hpp"

namespace MediaAuth = kalvora::protocol::MediaAuth;
using kalvora::runtime::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    // Both forms have a fixed size and every field is kept, so what reads writes back exactly.
    if (const auto tag = MediaAuth::unpackFrameTag(input)) {
        const auto back = MediaAuth::packFrameTag(*tag);
        if (!std::equal(back.begin(), back.end(), input.begin(), input.end()))
            __builtin_trap();
    }
    if (const auto tag = MediaAuth::unpackMessageTag(input)) {
        const auto back = MediaAuth::packMessageTag(*tag);
        if (!std::equal(back.begin(), back.end(), input.begin(), input.end()))
            __builtin_trap();
    }
    static_cast<void>(MediaAuth::taggedBytesOf(input));
    return 0;
}
