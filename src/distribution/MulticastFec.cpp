#include "distribution/MulticastFec.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kalvora::distribution::MulticastFec {

using runtime::ByteView;

namespace {

void putU16(std::uint8_t* out, std::size_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

void putU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Word-wide: eight bytes at a time (memcpy loads and stores, which compile to plain moves and
// are safe for any alignment), four words per step so the loads overlap; the AVX2 build takes
// 32 bytes at a time. Only the last few bytes of a chunk go one by one. The parity pass is the
// one real computation per byte sent. Chosen by a flag rather than an ifunc: resolvers run
// before the sanitizer runtimes are ready.
void xorTail(std::uint8_t* target, const std::uint8_t* source, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, target + i, 8);
        std::memcpy(&b, source + i, 8);
        a ^= b;
        std::memcpy(target + i, &a, 8);
    }
    for (; i < size; ++i)
        target[i] ^= source[i];
}

void xorWords(std::uint8_t* target, const std::uint8_t* source, std::size_t size) {
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        std::uint64_t a[4], b[4];
        std::memcpy(a, target + i, 32);
        std::memcpy(b, source + i, 32);
        for (int w = 0; w < 4; ++w)
            a[w] ^= b[w];
        std::memcpy(target + i, a, 32);
    }
    xorTail(target + i, source + i, size - i);
}

__attribute__((target("avx2"))) void xorWordsAvx2(std::uint8_t* target, const std::uint8_t* source,
                                                  std::size_t size) {
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + i));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + i + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i), _mm256_xor_si256(a0, b0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i + 32), _mm256_xor_si256(a1, b1));
    }
    for (; i + 32 <= size; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i), _mm256_xor_si256(a, b));
    }
    xorTail(target + i, source + i, size - i);
}

const bool haveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

std::size_t chunkCountFor(std::size_t messageSize) {
    return (messageSize + maxChunkPayload - 1) / maxChunkPayload;
}

void xorInto(std::uint8_t* target, ByteView source) {
    if (haveAvx2)
        xorWordsAvx2(target, source.data(), source.size());
    else
        xorWords(target, source.data(), source.size());
}

bool encode(std::uint32_t messageID, ByteView message,
            const std::function<void(const Datagram&)>& emit) {
    const std::size_t count = chunkCountFor(message.size());
    if (count == 0 || count > maxChunkCount)
        return false;
    const bool withParity = count >= 2;
    const bool paced = count > paceAboveChunks;

    std::array<std::uint8_t, chunkHeaderSize> chunkHeader{};
    std::memcpy(chunkHeader.data(), chunkMagic.data(), 4);
    putU32(chunkHeader.data() + 4, messageID);
    putU16(chunkHeader.data() + 10, count);
    std::array<std::uint8_t, fecHeaderSize> fecHeader{};
    std::memcpy(fecHeader.data(), fecMagic.data(), 4);
    putU32(fecHeader.data() + 4, messageID);
    putU16(fecHeader.data() + 12, count);

    std::array<std::uint8_t, maxChunkPayload> parity{};
    std::size_t groupStart = 0;
    std::size_t inGroup = 0;
    std::size_t maxLen = 0;
    std::size_t xorLen = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (inGroup == 0) {
            groupStart = i;
            maxLen = 0;
            xorLen = 0;
        }
        const std::size_t offset = i * maxChunkPayload;
        const ByteView payload =
            message.subspan(offset, std::min(maxChunkPayload, message.size() - offset));
        putU16(chunkHeader.data() + 8, i);
        // Groups start at multiples of 8, so a chunk that pauses never has a parity right
        // behind it: the pause can ride on the chunk itself.
        const bool pause = paced && i % paceEveryChunks == 0 && i != 0 && i + 1 < count;
        emit({ByteView(chunkHeader), payload, pause});

        if (withParity) {
            if (inGroup == 0) {
                // XOR into zeros is a copy: start the group's parity from its first chunk.
                std::memcpy(parity.data(), payload.data(), payload.size());
                std::fill(parity.begin() + static_cast<std::ptrdiff_t>(payload.size()),
                          parity.end(), 0);
            } else {
                xorInto(parity.data(), payload);
            }
            maxLen = std::max(maxLen, payload.size());
            xorLen ^= payload.size();
            ++inGroup;
            if (inGroup == fecGroupSize || (i + 1 == count && inGroup >= 2)) {
                putU16(fecHeader.data() + 8, groupStart);
                putU16(fecHeader.data() + 10, inGroup);
                putU16(fecHeader.data() + 14, xorLen);
                emit({ByteView(fecHeader), ByteView(parity.data(), maxLen), false});
                inGroup = 0;
            }
        }
    }
    return true;
}

std::vector<runtime::Bytes> encodeToDatagrams(std::uint32_t messageID, ByteView message) {
    std::vector<runtime::Bytes> out;
    encode(messageID, message, [&](const Datagram& datagram) {
        runtime::Bytes bytes(datagram.header.begin(), datagram.header.end());
        runtime::appendBytes(bytes, datagram.payload);
        out.push_back(std::move(bytes));
    });
    return out;
}

}  // namespace kalvora::distribution::MulticastFec
