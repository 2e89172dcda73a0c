#pragma once

#include "runtime/Bytes.hpp"

namespace kalvora::admin::SHA256Digest {

inline constexpr std::size_t digestLength = 32;

// FIPS 180-4 SHA-256 of the whole buffer: 32 bytes, or an empty buffer in the (not expected)
// case that OpenSSL cannot compute it, so a caller comparing digests fails closed.
runtime::Bytes hash(runtime::ByteView data);

}  // namespace kalvora::admin::SHA256Digest
