#include "net/WebSocketClientFrame.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace kalvora::net::WebSocketClientFrame {

namespace {

constexpr std::uint8_t finalBinary = 0x82;
constexpr std::uint8_t maskBit = 0x80;
constexpr std::size_t shortLengthLimit = 125;
constexpr std::uint8_t sixteenBitLength = 126;
constexpr std::uint8_t sixtyFourBitLength = 127;
constexpr std::size_t maskKeySize = 4;

}  // namespace

std::size_t headerSize(std::size_t payloadSize) {
    std::size_t size = 2 + maskKeySize;
    if (payloadSize > 0xFFFF)
        size += 8;
    else if (payloadSize > shortLengthLimit)
        size += 2;
    return size;
}

void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const MaskKey& key) {
    // The key repeats every 4 bytes, so a word of two copies of it masks 8 bytes at once; four
    // independent words per round let the compiler use vector registers.
    std::uint64_t word = 0;
    std::memcpy(&word, key.data(), 4);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&word) + 4, key.data(), 4);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        std::uint64_t v[4];
        std::memcpy(v, src + i, sizeof v);
        for (auto& part : v)
            part ^= word;
        std::memcpy(dst + i, v, sizeof v);
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, src + i, 8);
        v ^= word;
        std::memcpy(dst + i, &v, 8);
    }
    // i is a multiple of 8 here, so the key starts over at its first byte.
    for (std::size_t k = 0; i < size; ++i, ++k)
        dst[i] = src[i] ^ key[k % 4];
}

void build(runtime::ByteView payload, const MaskKey& key, runtime::Bytes& out) {
    const std::size_t size = payload.size();
    const std::size_t header = headerSize(size);
    out.resize(header + size);
    std::uint8_t* p = out.data();
    *p++ = finalBinary;
    if (size <= shortLengthLimit) {
        *p++ = static_cast<std::uint8_t>(maskBit | size);
    } else if (size <= 0xFFFF) {
        *p++ = maskBit | sixteenBitLength;
        *p++ = static_cast<std::uint8_t>(size >> 8);
        *p++ = static_cast<std::uint8_t>(size);
    } else {
        *p++ = maskBit | sixtyFourBitLength;
        for (int shift = 56; shift >= 0; shift -= 8)
            *p++ = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift);
    }
    std::memcpy(p, key.data(), maskKeySize);
    p += maskKeySize;
    if (size > 0)
        maskCopy(p, payload.data(), size, key);
}

MaskKey KeySource::next() {
    if (used_ + maskKeySize > pool_.size()) {
        if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
            // The generator failing is next to impossible once the process runs; the OS
            // entropy device still keeps the keys unpredictable.
            std::random_device device;
            for (std::size_t i = 0; i < pool_.size(); i += sizeof(unsigned)) {
                const unsigned value = device();
                std::memcpy(pool_.data() + i, &value, sizeof value);
            }
        }
        used_ = 0;
    }
    MaskKey key{};
    std::memcpy(key.data(), pool_.data() + used_, maskKeySize);
    used_ += maskKeySize;
    return key;
}

}  // namespace kalvora::net::WebSocketClientFrame
