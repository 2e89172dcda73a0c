#pragma once

#include <optional>

#include "runtime/Bytes.hpp"

namespace kalvora::relay {

// What a relay needs to know of one KVHV access unit to forward, cache and repair it. Read
// leniently: the relay forwards whatever it cannot understand rather than dropping it.
struct ParsedKVHVMetadata {
    bool isH264 = false;
    bool isKeyframe = true;
    std::optional<runtime::Bytes> sps;
    std::optional<runtime::Bytes> pps;
    std::optional<runtime::Bytes> avccPayload;
    // The wrapper declared no SPS or no PPS, so a student that starts decoding from this
    // keyframe could not configure its decoder unless the relay puts them in.
    bool needsParamInjection = false;

    bool operator==(const ParsedKVHVMetadata&) const = default;
};

// Anything that is not a KVHV wrapper counts as a non-H.264 keyframe; a KVHV delta is read no
// further. For a keyframe, parameter sets missing from the header are looked for in the payload.
ParsedKVHVMetadata parseKVHVMetadata(runtime::ByteView data);

}  // namespace kalvora::relay
