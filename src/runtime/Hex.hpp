#pragma once

#include <string>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::runtime {

// Two lower-case hex digits per byte, no separators.
std::string hexString(ByteView bytes);

// The bytes of a hex text, after trimming white space and line breaks at both ends; either letter
// case. An odd number of digits or any pair that is not hex yields an empty buffer, never a
// partial one, so a damaged stored value can only fail a comparison, not shorten a key.
Bytes bytesFromHex(std::string_view text);

}  // namespace kalvora::runtime
