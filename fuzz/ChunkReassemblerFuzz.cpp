// Multicast datagrams arrive from anyone on the classroom network. Two shapes of input:
//   first byte even: a sequence of raw datagrams, each a 2-byte big-endian length and its bytes,
//     fed to one reassembler (malformed, stale and conflicting chunks and parities);
//   first byte odd: a real message encoded by our sender, with datagrams dropped and swapped as
//     the input says. Whatever comes out must then be that message, byte for byte, and with
//     nothing dropped it must come out exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "distribution/ChunkReassembler.hpp"
#include "distribution/MulticastFec.hpp"

using kalvora::distribution::ChunkReassembler;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;
namespace fec = kalvora::distribution::MulticastFec;

namespace {

// Three parity groups and a short tail: every recovery path, at little cost per run.
constexpr std::size_t maxMessageSize = 24 * 1360 + 700;

void rawDatagrams(ByteView input) {
    ChunkReassembler reassembler;
    std::size_t pos = 0;
    while (pos + 2 <= input.size()) {
        const std::size_t length =
            std::min<std::size_t>(input[pos] << 8 | input[pos + 1], input.size() - pos - 2);
        const ByteView datagram = input.subspan(pos + 2, length);
        pos += 2 + length;
        const auto out = reassembler.handleDatagram(datagram);
        if (out && out->size() > ChunkReassembler::maxChunkCount * fec::maxChunkPayload &&
            out->size() != datagram.size())
            __builtin_trap();
    }
}

void encodedMessage(ByteView input) {
    if (input.size() < 5)
        return;
    const std::uint8_t dropSeed = input[1];
    const bool swapPairs = (input[2] & 1) != 0;
    const std::size_t size =
        static_cast<std::size_t>(input[3] << 8 | input[4]) % maxMessageSize + 1;
    const ByteView content = input.subspan(5);
    Bytes message(size, 0x5A);
    for (std::size_t at = 0; !content.empty() && at < size; at += content.size())
        std::copy_n(content.begin(), std::min(content.size(), size - at),
                    message.begin() + static_cast<std::ptrdiff_t>(at));

    auto datagrams = fec::encodeToDatagrams(0xFEEDF00D, message);
    std::vector<Bytes> kept;
    bool dropped = false;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const std::uint32_t h =
            static_cast<std::uint32_t>((i + 1) * 2654435761u) ^ dropSeed * 0x9E3779B9u;
        if (dropSeed != 0 && (h >> 7) % 9 == 0) {
            dropped = true;
            continue;
        }
        kept.push_back(std::move(datagrams[i]));
    }
    if (swapPairs) {
        for (std::size_t i = 0; i + 1 < kept.size(); i += 2)
            std::swap(kept[i], kept[i + 1]);
    }
    ChunkReassembler reassembler;
    int delivered = 0;
    for (const Bytes& datagram : kept) {
        if (auto out = reassembler.handleDatagram(datagram)) {
            if (*out != message)
                __builtin_trap();
            ++delivered;
        }
    }
    if (delivered > 1 || (!dropped && delivered != 1))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const ByteView input(data, size);
    if ((input[0] & 1) == 0) {
        rawDatagrams(input.subspan(1));
    } else {
        encodedMessage(input);
    }
    return 0;
}
