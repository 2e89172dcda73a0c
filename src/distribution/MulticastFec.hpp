#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "runtime/Bytes.hpp"

namespace kalvora::distribution {

// The multicast chunk format: a message larger than one datagram travels as numbered KVMC
// chunks of at most 1360 payload bytes, and after every group of up to 8 chunks one KVFE parity
// (the byte-wise XOR of the group's payloads) lets a receiver rebuild any single lost chunk of
// the group. All integers are big-endian.
//
//   KVMC: magic(4) messageID(4) chunkIndex(2) chunkCount(2) payload
//   KVFE: magic(4) messageID(4) groupStart(2) groupLen(2) chunkCount(2) xorPayloadLen(2) parity
namespace MulticastFec {

inline constexpr std::string_view chunkMagic = "KVMC";
inline constexpr std::string_view fecMagic = "KVFE";
inline constexpr std::size_t chunkHeaderSize = 12;
inline constexpr std::size_t fecHeaderSize = 16;
inline constexpr std::size_t fecGroupSize = 8;
inline constexpr std::size_t maxChunkPayload = 1360;
// The chunk count field has 16 bits.
inline constexpr std::size_t maxChunkCount = 65535;
inline constexpr std::size_t maxMessageSize = maxChunkCount * maxChunkPayload;  // 89127600
// Large messages pause briefly every this many chunks, so a keyframe burst does not overrun
// the receivers' socket buffers (and cheap access points) in one go.
inline constexpr std::size_t paceEveryChunks = 8;
// Messages with more chunks than this are paced.
inline constexpr std::size_t paceAboveChunks = 16;

// One datagram of a chunked message: its header and a view of its payload, kept apart so the
// sender can hand both to the kernel without first copying the payload behind the header.
struct Datagram {
    runtime::ByteView header;
    runtime::ByteView payload;
    // The sender pauses before the next chunk (pacing).
    bool pauseAfter = false;
};

std::size_t chunkCountFor(std::size_t messageSize);

// How much parity a message carries. Each KVFE names its own run of consecutive chunks (start
// and length, at most 8) and a receiver keeps every parity of a message, rebuilding a chunk from
// any run that lacks only that one, so any of these layouts is rebuilt by a receiver that
// follows the format; none changes a datagram.
//   runLength  chunks under one parity (2..8)
//   step       a run starts every `step` chunks (1..runLength); below runLength the runs
//              overlap and each chunk is under several parities
// {8, 8} is the standard 8+1. Any other layout also covers a last chunk left alone in its run,
// with a parity over it and the chunk before.
struct ParityLayout {
    std::size_t runLength = fecGroupSize;
    std::size_t step = fecGroupSize;
    bool operator==(const ParityLayout& other) const;
};

// The layout for a class that loses this share of datagrams (from its probe reports or its
// keyframe requests): the standard 8+1 while hardly anything is lost (under 0.2 %); runs of 4
// every 2 chunks (each chunk under two parities, 50 % more bytes) up to 0.7 %; above that runs
// of 2 at every chunk (each chunk under two parities that chain, 100 % more), which rebuilds
// nearly every message at 1 % and nine of ten and more at 5 %.
ParityLayout layoutForLoss(double datagramLoss);

// Cuts a message into chunks and parities and calls `emit` for each datagram in sending order.
// The views are valid only during the call. False, and nothing emitted, for an empty message or
// one of more than maxChunkCount chunks.
bool encode(std::uint32_t messageID, runtime::ByteView message,
            const std::function<void(const Datagram&)>& emit, ParityLayout layout = {});

// The same datagrams, each as one buffer (tests, fuzz seeds, benchmarks).
std::vector<runtime::Bytes> encodeToDatagrams(std::uint32_t messageID, runtime::ByteView message,
                                              ParityLayout layout = {});

// XORs `source` into the start of `target` (target.size() >= source.size()).
void xorInto(std::uint8_t* target, runtime::ByteView source);

}  // namespace MulticastFec

}  // namespace kalvora::distribution
