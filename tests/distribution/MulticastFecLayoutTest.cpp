// The chunk and parity datagrams a message becomes, byte for byte: receivers on every student
// machine read exactly this layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distribution/MulticastFec.hpp"

namespace fec = kalvora::distribution::MulticastFec;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;

namespace {

// Byte i is i * 7 + seed + i / 251, truncated to 8 bits. The i / 251 term drifts against the
// 256-byte period of i * 7, so two runs 256 bytes apart always differ by 1 or 2 in each byte. A
// chunk copied from the wrong offset therefore fails the comparisons.
Bytes patterned(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    return out;
}

// Big-endian read; d[at] is promoted to int before the shift, so the cast only fixes the result
// type. Neither reader checks bounds, and every datagram read here is at least 12 bytes.
std::uint32_t u16(const Bytes& d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at] << 8 | d[at + 1]);
}
// Each byte is widened to 32 bits before shifting, so a top byte of 0x80 or more cannot overflow a
// signed int.
std::uint32_t u32(const Bytes& d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) << 24 | static_cast<std::uint32_t>(d[at + 1]) << 16 |
           static_cast<std::uint32_t>(d[at + 2]) << 8 | d[at + 3];
}
std::string magic(const Bytes& d) {
    return std::string(d.begin(), d.begin() + 4);
}

// "C<index>" for a chunk, "P<start>+<len>" for a parity.
std::string describe(const Bytes& d) {
    // Chunk headers put the chunk index at 8 and the chunk count at 10. Parity headers put the
    // group's first index at 8 and the group length at 10, so both kinds read the same offsets
    // here.
    if (magic(d) == "KVMC")
        return "C" + std::to_string(u16(d, 8));
    return "P" + std::to_string(u16(d, 8)) + "+" + std::to_string(u16(d, 10));
}

// One message size and the exact datagram sequence expected for it.
struct LayoutCase {
    std::size_t size;
    std::vector<std::string> order;
};

}  // namespace

// Sizes sit on both sides of the 1360-byte payload and the 8-chunk group. 1360 bytes is one chunk
// and gets no parity. 1361 bytes gives 1360 + 1 and one parity over both. 8 * 1360 + 5 fills group
// 0 and leaves C8 alone, with no parity of its own. 20 * 1360 - 3 gives groups 0-7, 8-15 and a
// short 16-19, each parity sent right after its group.
TEST(MulticastFecLayout, DatagramOrderAndGroupsFollowMessageSize) {
    const std::vector<LayoutCase> cases = {
        {1, {"C0"}},
        {1000, {"C0"}},
        {1360, {"C0"}},
        {1361, {"C0", "C1", "P0+2"}},
        {1473, {"C0", "C1", "P0+2"}},
        {2721, {"C0", "C1", "C2", "P0+3"}},
        {8 * 1360, {"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "P0+8"}},
        {8 * 1360 + 5, {"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "P0+8", "C8"}},
        {20 * 1360 - 3,
         {"C0",  "C1",  "C2",  "C3",  "C4",  "C5",   "C6",  "C7",  "P0+8", "C8",  "C9",   "C10",
          "C11", "C12", "C13", "C14", "C15", "P8+8", "C16", "C17", "C18",  "C19", "P16+4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("message of " + std::to_string(c.size) + " bytes");
        const Bytes message = patterned(c.size);
        std::vector<std::string> order;
        Bytes joined;
        // Every byte of this ID differs, so a swapped or shifted ID field in any header fails the
        // check below.
        for (const Bytes& d : fec::encodeToDatagrams(0xA1B2C3D4, message)) {
            order.push_back(describe(d));
            EXPECT_EQ(u32(d, 4), 0xA1B2C3D4U);
            if (magic(d) == "KVMC") {
                // Every chunk carries the total count, so a receiver learns the message length
                // from whichever chunk arrives first.
                EXPECT_EQ(u16(d, 10), fec::chunkCountFor(c.size));
                EXPECT_LE(d.size(), 12U + 1360U);
                // Joining the chunk payloads in emitted order must rebuild the message exactly.
                // This proves chunks go out in index order with no padding.
                joined.insert(joined.end(), d.begin() + 12, d.end());
            } else {
                // Parity headers carry the chunk count at 12, one field later than chunks.
                EXPECT_EQ(u16(d, 12), fec::chunkCountFor(c.size));
            }
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(joined, message);
    }
}

TEST(MulticastFecLayout, ParityIsTheXorOfTheGroupPaddedToItsLongestChunk) {
    // 1473 bytes: chunks of 1360 and 113 bytes.
    const Bytes message = patterned(1473, 9);
    const auto datagrams = fec::encodeToDatagrams(7, message);
    ASSERT_EQ(datagrams.size(), 3U);
    const Bytes& parity = datagrams[2];
    // The parity header is 16 bytes: magic, ID 7, group start 0, group length 2, chunk count 2,
    // and then 1360 ^ 113. XOR-ing that last field with the surviving chunk's length gives the
    // lost chunk's length.
    const Bytes expectedHeader = {'K',
                                  'V',
                                  'F',
                                  'E',
                                  0,
                                  0,
                                  0,
                                  7,
                                  0,
                                  0,
                                  0,
                                  2,
                                  0,
                                  2,
                                  static_cast<std::uint8_t>((1360 ^ 113) >> 8),
                                  static_cast<std::uint8_t>((1360 ^ 113) & 0xFF)};
    EXPECT_EQ(Bytes(parity.begin(), parity.begin() + 16), expectedHeader);
    // The parity payload is as long as the group's longest chunk, here 1360.
    ASSERT_EQ(parity.size(), 16U + 1360U);
    for (std::size_t i = 0; i < 1360; ++i) {
        // The 113-byte chunk counts as zero past its end, so from byte 113 on the parity equals
        // the first chunk.
        const std::uint8_t second = i < 113 ? message[1360 + i] : 0;
        ASSERT_EQ(parity[16 + i], message[i] ^ second) << "byte " << i;
    }
    // The short last chunk: header then its 113 bytes.
    const Bytes expectedChunkHeader = {'K', 'V', 'M', 'C', 0, 0, 0, 7, 0, 1, 0, 2};
    EXPECT_EQ(Bytes(datagrams[1].begin(), datagrams[1].begin() + 12), expectedChunkHeader);
    EXPECT_EQ(datagrams[1].size(), 12U + 113U);
}

TEST(MulticastFecLayout, LargeMessagesPauseAfterEveryEighthChunk) {
    auto pausesFor = [](std::size_t chunks) {
        const Bytes message = patterned(chunks * 1360);
        std::vector<std::size_t> pausedChunks;
        fec::encode(1, message, [&](const fec::Datagram& d) {
            if (d.pauseAfter) {
                EXPECT_EQ(std::string(d.header.begin(), d.header.begin() + 4), "KVMC");
                // Same big-endian chunk-index field that u16(d, 8) reads, taken from the header
                // alone.
                pausedChunks.push_back(static_cast<std::size_t>(d.header[8] << 8 | d.header[9]));
            }
        });
        return pausedChunks;
    };
    // The test asserts no flag up to 16 chunks. For 20 chunks, indexes 8 and 16 carry it.
    EXPECT_TRUE(pausesFor(16).empty());
    EXPECT_EQ(pausesFor(20), (std::vector<std::size_t>{8, 16}));
    // No pause after the very last chunk: nothing follows it.
    EXPECT_EQ(pausesFor(17), (std::vector<std::size_t>{8}));
}

TEST(MulticastFecLayout, EmptyAndOversizedMessagesAreRefused) {
    int emitted = 0;
    const auto count = [&](const fec::Datagram&) { ++emitted; };
    // The counter stays at zero, so refusal happens before the callback is ever invoked.
    EXPECT_FALSE(fec::encode(1, ByteView(), count));
    const Bytes tooLarge(fec::maxMessageSize + 1);  // one byte beyond 65535 chunks
    EXPECT_FALSE(fec::encode(1, tooLarge, count));
    EXPECT_EQ(emitted, 0);
}

TEST(MulticastFecLayout, XorIntoMatchesAByteByByteXorAtEveryLengthAndAlignment) {
    // The word-wide paths have a 64-, 32- and 8-byte step and a byte tail: every length around
    // those steps, a whole chunk, and buffers that start off any word boundary.
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 140; ++n)
        sizes.push_back(n);
    sizes.push_back(fec::maxChunkPayload - 1);
    sizes.push_back(fec::maxChunkPayload);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (const std::size_t size : sizes) {
            // The 16 spare bytes keep target offsets up to 7 and source offsets up to 7 in bounds.
            // Comparing the whole buffer also proves nothing outside the span was written.
            Bytes target(size + 16), source(size + 16);
            for (std::size_t i = 0; i < target.size(); ++i) {
                target[i] = static_cast<std::uint8_t>(i * 37 + offset);
                source[i] = static_cast<std::uint8_t>(i * 101 + 7 * offset + size);
            }
            Bytes expected = target;
            for (std::size_t i = 0; i < size; ++i)
                expected[offset + i] ^= source[(offset + 3) % 8 + i];
            fec::xorInto(target.data() + offset, ByteView(source).subspan((offset + 3) % 8, size));
            ASSERT_EQ(target, expected) << "size " << size << ", offset " << offset;
        }
    }
}
