#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::testing {

// A hand-written message: its ASCII magic followed by the given bytes.
inline runtime::Bytes wire(std::string_view text, std::initializer_list<std::uint8_t> rest = {}) {
    runtime::Bytes out = runtime::toBytes(text);
    out.insert(out.end(), rest);
    return out;
}

}  // namespace kalvora::testing
