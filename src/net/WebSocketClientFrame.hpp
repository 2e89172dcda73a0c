#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/Bytes.hpp"

namespace kalvora::net {

// The frames a dialling (client) link sends, built in one pass: a client must mask every frame
// with a fresh key, so each receiver gets its own copy of a shared payload, and copying and
// masking together touch every byte once instead of twice.
namespace WebSocketClientFrame {

using MaskKey = std::array<std::uint8_t, 4>;

// Header bytes of a final, masked binary frame of `payloadSize` bytes (2 + extended length + 4).
std::size_t headerSize(std::size_t payloadSize);

// `out` becomes one complete final binary frame carrying `payload` masked with `key`. `out`
// keeps its capacity from call to call, so a link that reuses it allocates only when a larger
// message than any before comes along.
void build(runtime::ByteView payload, const MaskKey& key, runtime::Bytes& out);

// dst[i] = src[i] ^ key[i % 4], a machine word at a time. dst and src must not overlap.
void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const MaskKey& key);

// Fresh keys from the system's secure generator (a key must not be predictable to anything
// between the link's ends), drawn a batch at a time rather than with a call per frame.
class KeySource {
  public:
    MaskKey next();

  private:
    std::array<std::uint8_t, 1024> pool_{};
    std::size_t used_ = pool_.size();
};

}  // namespace WebSocketClientFrame

}  // namespace kalvora::net
