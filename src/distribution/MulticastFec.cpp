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

namespace {

// The XOR of a run of consecutive chunks, padded to the longest, and the XOR of their lengths.
struct ParityRun {
    // Written by the first add, so never cleared beforehand: eight runs of zeros per message
    // would cost more than their parity.
    std::array<std::uint8_t, maxChunkPayload> bytes;
    std::size_t start = 0;
    std::size_t length = 0;
    std::size_t added = 0;
    std::size_t maxLen = 0;
    std::size_t xorLen = 0;
    bool open = false;  // begun and not yet sent

    void begin(std::size_t first, std::size_t chunks) {
        start = first;
        length = chunks;
        added = maxLen = xorLen = 0;
        open = true;
    }
    void add(ByteView payload) {
        if (added == 0) {
            // XOR into zeros is a copy: start from the first chunk.
            std::memcpy(bytes.data(), payload.data(), payload.size());
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(payload.size()), bytes.end(), 0);
        } else {
            xorInto(bytes.data(), payload);
        }
        maxLen = std::max(maxLen, payload.size());
        xorLen ^= payload.size();
        ++added;
    }
    void emitWith(std::array<std::uint8_t, fecHeaderSize>& header,
                  const std::function<void(const Datagram&)>& emit) const {
        putU16(header.data() + 8, start);
        putU16(header.data() + 10, length);
        putU16(header.data() + 14, xorLen);
        emit({ByteView(header), ByteView(bytes.data(), maxLen), false});
    }
};

}  // namespace

bool ParityLayout::operator==(const ParityLayout& other) const {
    return runLength == other.runLength && step == other.step;
}

bool encode(std::uint32_t messageID, ByteView message,
            const std::function<void(const Datagram&)>& emit, ParityLayout layout) {
    const std::size_t count = chunkCountFor(message.size());
    if (count == 0 || count > maxChunkCount)
        return false;
    const std::size_t runLength = std::clamp<std::size_t>(layout.runLength, 2, fecGroupSize);
    const std::size_t step = std::clamp<std::size_t>(layout.step, 1, runLength);
    const bool standard = runLength == fecGroupSize && step == fecGroupSize;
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

    // The runs that overlap at any one chunk, taking the slots in turn. Counters rather than
    // divisions by the layout: this runs for every chunk sent.
    const std::size_t slots = (runLength + step - 1) / step;
    std::array<ParityRun, fecGroupSize> runs;
    std::size_t nextRun = 0, nextSlot = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (withParity && i == nextRun) {
            runs[nextSlot].begin(i, std::min(runLength, count - i));
            nextRun += step;
            nextSlot = nextSlot + 1 == slots ? 0 : nextSlot + 1;
        }
        const std::size_t offset = i * maxChunkPayload;
        const ByteView payload =
            message.subspan(offset, std::min(maxChunkPayload, message.size() - offset));
        putU16(chunkHeader.data() + 8, i);
        // In the standard layout groups start at multiples of 8, so a chunk that pauses never
        // has a parity right behind it; in others the parity simply follows the pause.
        const bool pause = paced && i % paceEveryChunks == 0 && i != 0 && i + 1 < count;
        emit({ByteView(chunkHeader), payload, pause});
        if (!withParity)
            continue;

        // Every open run holds chunk i: runs are consecutive and close at their last chunk.
        for (std::size_t slot = 0; slot < slots; ++slot) {
            ParityRun& run = runs[slot];
            if (!run.open)
                continue;
            run.add(payload);
            if (run.added < run.length)
                continue;
            run.open = false;
            if (run.length >= 2) {
                run.emitWith(fecHeader, emit);
            } else if (!standard && step == runLength) {
                // A last chunk alone in its run and in no other: a parity over it and the chunk
                // before (a run that overlaps the one before, which the format allows) covers
                // it. The standard layout leaves it bare, as it always has.
                ParityRun tail;
                tail.begin(i - 1, 2);
                tail.add(message.subspan((i - 1) * maxChunkPayload, maxChunkPayload));
                tail.add(payload);
                tail.emitWith(fecHeader, emit);
            }
        }
    }
    return true;
}

ParityLayout layoutForLoss(double datagramLoss) {
    if (!(datagramLoss >= 0.002))  // also NaN: nothing known is nothing lost
        return {};
    // Runs of 4 every 2 lose a message whenever both chunks of one pair are lost: about 37 p²
    // for a 100 kB frame, under 0.2 % up to 0.7 % loss but near the 0.5 % allowed at 1 %.
    if (datagramLoss < 0.007)
        return {4, 2};
    return {2, 1};
}

std::vector<runtime::Bytes> encodeToDatagrams(std::uint32_t messageID, ByteView message,
                                              ParityLayout layout) {
    std::vector<runtime::Bytes> out;
    encode(
        messageID, message,
        [&](const Datagram& datagram) {
            runtime::Bytes bytes(datagram.header.begin(), datagram.header.end());
            runtime::appendBytes(bytes, datagram.payload);
            out.push_back(std::move(bytes));
        },
        layout);
    return out;
}

}  // namespace kalvora::distribution::MulticastFec
