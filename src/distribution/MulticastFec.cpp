#include "distribution/MulticastFec.hpp"

#include <algorithm>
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

// Plain byte loops, which the compiler turns into vector instructions; built once more for AVX2
// so that the parity pass, the one real computation per byte sent, runs at memory speed where
// the processor allows. Chosen by a flag rather than an ifunc: resolvers run before the
// sanitizer runtimes are ready.
void xorBytes(std::uint8_t* target, const std::uint8_t* source, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        target[i] ^= source[i];
}

__attribute__((target("avx2"))) void xorBytesAvx2(std::uint8_t* target, const std::uint8_t* source,
                                                  std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        target[i] ^= source[i];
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
        xorBytesAvx2(target, source.data(), source.size());
    else
        xorBytes(target, source.data(), source.size());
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
