#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// The secret of one broadcast: the console draws it when the broadcast starts, hands it to each
// machine of ours in its signed streamStart, and forgets it when the broadcast stops. Whoever
// holds it can tag media; a machine that has it shows only media that carries a valid tag.
// The bytes are wiped when the value goes.
class MediaKey {
  public:
    static constexpr std::size_t size = 32;

    // Fresh random bytes from OpenSSL; nothing when the generator fails.
    static std::optional<MediaKey> generate();
    // Exactly 32 bytes; nothing otherwise.
    static std::optional<MediaKey> fromBytes(runtime::ByteView bytes);
    // Base64 of exactly 32 bytes (the streamStart field); nothing otherwise.
    static std::optional<MediaKey> fromBase64(std::string_view text);

    MediaKey(const MediaKey& other) = default;
    MediaKey& operator=(const MediaKey& other) = default;
    ~MediaKey();

    std::string toBase64() const;
    runtime::ByteView bytes() const { return bytes_; }
    // In constant time.
    bool operator==(const MediaKey& other) const;

  private:
    MediaKey() = default;
    std::array<std::uint8_t, size> bytes_{};
};

// An AES-256-GMAC tag with the random nonce it was made with. GMAC, not HMAC-SHA256: on a 1080p
// access unit it costs a fraction as much, on the console's capture thread and on every
// receiver. Nonces are drawn at random for every tag, so a sender restarted under the same key
// (message IDs drawn anew) can never repeat one.
struct MediaTag {
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t macSize = 16;
    std::array<std::uint8_t, nonceSize> nonce{};
    std::array<std::uint8_t, macSize> mac{};
    bool operator==(const MediaTag&) const = default;
};

// Where tags travel. Only machines that announced support are sent them; a machine that reads
// the formats alone never sees either message.
//
// On a peer link, right before each frame, a message of its own:
//   "KVMA"(4) nonce(12) frameLength(4, big-endian) mac(16)              36 bytes
// The tag covers the access unit the frame carries (the bytes after the KVT2 header or the KVFR
// magic), so the same tag serves a frame sent as KVT2 to a relay and as KVFR onwards. The length
// lets a receiver pick the tag of a frame without trying each one it holds.
//
// On multicast, before a message's chunks and again after them, one datagram shaped as a parity
// that covers no chunk (groupLen 0), which every reader of the formats drops unread:
//   "KVFE"(4) messageID(4) 0(2) 0(2) chunkCount(2) 0(2) "KVMA"(4) nonce(12) mac(16)   48 bytes
// That tag covers the message ID and the whole reassembled message.
namespace MediaAuth {

inline constexpr std::string_view tagMagic = "KVMA";
inline constexpr std::size_t frameTagMessageSize = 4 + MediaTag::nonceSize + 4 + MediaTag::macSize;
inline constexpr std::size_t messageTagDatagramSize =
    16 + 4 + MediaTag::nonceSize + MediaTag::macSize;

struct FrameTag {
    MediaTag tag;
    std::uint32_t frameLength = 0;
    bool operator==(const FrameTag&) const = default;
};

struct MessageTag {
    std::uint32_t messageID = 0;
    std::uint16_t chunkCount = 0;
    MediaTag tag;
    bool operator==(const MessageTag&) const = default;
};

// The access unit a video wire message carries: after the 17-byte KVT2 header, after the KVFR
// magic, or the bytes themselves (a KVFR payload whose magic the link already took off).
runtime::ByteView taggedBytesOf(runtime::ByteView wireOrPayload);

// Nothing when the random generator or the cipher fails (the frame then goes untagged and the
// receivers drop it: a picture lost, never a picture shown unchecked).
std::optional<FrameTag> tagFrame(const MediaKey& key, runtime::ByteView accessUnit);
// The length, then the MAC in constant time.
bool verifyFrame(const MediaKey& key, const FrameTag& tag, runtime::ByteView accessUnit);
runtime::Bytes packFrameTag(const FrameTag& tag);
std::optional<FrameTag> unpackFrameTag(runtime::ByteView message);

std::optional<MediaTag> tagMessage(const MediaKey& key, std::uint32_t messageID,
                                   runtime::ByteView message);
bool verifyMessage(const MediaKey& key, std::uint32_t messageID, const MediaTag& tag,
                   runtime::ByteView message);
runtime::Bytes packMessageTag(const MessageTag& tag);
std::optional<MessageTag> unpackMessageTag(runtime::ByteView datagram);

}  // namespace MediaAuth

}  // namespace kalvora::protocol
