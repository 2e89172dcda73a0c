/*
 * Makes and checks AES-256-GMAC tags for media, and moves them to and from their wire forms. gmac
 * feeds each part to the cipher as additional data and reads back the 16-byte tag, and frameMac
 * and messageMac fix what each kind of tag covers. The tag and verify functions wrap those with a
 * fresh random nonce or a constant-time compare. The pack and unpack functions lay out the 36-byte
 * frame tag and the 48-byte multicast datagram and refuse any other size. MediaKey owns the 32
 * secret bytes, wipes them on destruction and compares them in constant time.
 */
#include "protocol/MediaAuth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "protocol/TeacherIdentity.hpp"

namespace kalvora::protocol {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

namespace {

constexpr std::string_view tier2Magic = "KVT2";
constexpr std::size_t tier2HeaderSize = 17;
constexpr std::string_view frameMagic = "KVFR";
constexpr std::string_view fecMagic = "KVFE";
// What a tag is over, so that no tag of one kind passes for the other.
constexpr std::uint8_t frameDomain = 'F';
constexpr std::uint8_t messageDomain = 'M';

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// GMAC: AES-256-GCM over additional data only. The parts are fed in order as one stream.
std::optional<std::array<std::uint8_t, MediaTag::macSize>> gmac(
    const MediaKey& key, const std::array<std::uint8_t, MediaTag::nonceSize>& nonce,
    std::initializer_list<ByteView> parts) {
    // Each tag gets its own context, freed by CipherCtxFree on every return path; key and nonce go
    // in at init, so a failure anywhere gives nothing rather than a partial MAC.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                                   nonce.data()) != 1)
        return std::nullopt;
    for (ByteView part : parts) {
        // The length argument is an int: large parts go in slices.
        constexpr std::size_t slice = std::size_t{1} << 30;
        // With a null output buffer each update counts as additional data, so the parts are
        // authenticated and nothing is encrypted; a 3 GiB part goes in as three 1 GiB slices.
        for (std::size_t at = 0; at < part.size(); at += slice) {
            const std::size_t n = std::min(slice, part.size() - at);
            int written = 0;
            if (EVP_EncryptUpdate(ctx.get(), nullptr, &written, part.data() + at,
                                  static_cast<int>(n)) != 1)
                return std::nullopt;
        }
    }
    int finalLength = 0;
    // No plaintext was fed, so finishing writes no bytes here, but the call is still needed before
    // the tag can be read.
    std::uint8_t none[16];
    if (EVP_EncryptFinal_ex(ctx.get(), none, &finalLength) != 1)
        return std::nullopt;
    std::array<std::uint8_t, MediaTag::macSize> mac{};
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(mac.size()),
                            mac.data()) != 1)
        return std::nullopt;
    return mac;
}

bool freshNonce(std::array<std::uint8_t, MediaTag::nonceSize>& nonce) {
    return RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
}

bool sameMac(const std::array<std::uint8_t, MediaTag::macSize>& a,
             const std::array<std::uint8_t, MediaTag::macSize>& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<std::uint8_t, 4> bigEndian(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

template <std::size_t N>
bool readArray(ByteReader& reader, std::array<std::uint8_t, N>& out) {
    // Copies exactly N bytes, or leaves out untouched and reports false when fewer remain.
    const auto bytes = reader.take(N);
    if (!bytes)
        return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

}  // namespace

// ---- MediaKey ----

std::optional<MediaKey> MediaKey::generate() {
    MediaKey key;
    if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1)
        return std::nullopt;
    return key;
}

std::optional<MediaKey> MediaKey::fromBytes(ByteView bytes) {
    if (bytes.size() != size)
        return std::nullopt;
    MediaKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

std::optional<MediaKey> MediaKey::fromBase64(std::string_view text) {
    auto bytes = TeacherKey::fromBase64(text);
    if (!bytes)
        return std::nullopt;
    auto key = fromBytes(*bytes);
    // The decoded copy is wiped once its bytes are in the key, whether or not the length was
    // right.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

MediaKey::~MediaKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::string MediaKey::toBase64() const {
    return TeacherKey::base64(bytes_);
}

bool MediaKey::operator==(const MediaKey& other) const {
    // Compares all 32 bytes with CRYPTO_memcmp, which takes the same time wherever the keys
    // differ.
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), size) == 0;
}

// ---- Tags ----

namespace MediaAuth {

ByteView taggedBytesOf(ByteView wire) {
    // A KVT2 message counts only when bytes follow its 17-byte header: a 117-byte KVT2 message
    // yields its last 100 bytes, and "KVFR" before those same 100 bytes yields the same 100.
    if (wire.size() > tier2HeaderSize && runtime::startsWith(wire, tier2Magic))
        return wire.subspan(tier2HeaderSize);
    if (runtime::startsWith(wire, frameMagic))
        return wire.subspan(frameMagic.size());
    return wire;
}

namespace {

// What a tag's MAC covers, for the one that makes it and the one that checks it: the magic, a
// domain byte (so a frame's tag never passes for a message's), and the bytes themselves.
std::optional<std::array<std::uint8_t, MediaTag::macSize>> frameMac(
    const MediaKey& key, const std::array<std::uint8_t, MediaTag::nonceSize>& nonce,
    ByteView accessUnit) {
    const std::uint8_t domain = frameDomain;
    return gmac(key, nonce, {runtime::asBytes(tagMagic), ByteView(&domain, 1), accessUnit});
}

std::optional<std::array<std::uint8_t, MediaTag::macSize>> messageMac(
    const MediaKey& key, const std::array<std::uint8_t, MediaTag::nonceSize>& nonce,
    std::uint32_t messageID, ByteView message) {
    const std::uint8_t domain = messageDomain;
    // The ID goes in as four big-endian bytes, so a tag made for message 1 does not verify for
    // message 2 over the same bytes.
    const auto id = bigEndian(messageID);
    return gmac(key, nonce,
                {runtime::asBytes(tagMagic), ByteView(&domain, 1), ByteView(id), message});
}

}  // namespace

std::optional<FrameTag> tagFrame(const MediaKey& key, ByteView accessUnit) {
    // frameLength is 32 bits, so a longer access unit cannot be described and gets no tag.
    if (accessUnit.size() > UINT32_MAX)
        return std::nullopt;
    FrameTag out;
    out.frameLength = static_cast<std::uint32_t>(accessUnit.size());
    if (!freshNonce(out.tag.nonce))
        return std::nullopt;
    const auto mac = frameMac(key, out.tag.nonce, accessUnit);
    if (!mac)
        return std::nullopt;
    out.tag.mac = *mac;
    return out;
}

bool verifyFrame(const MediaKey& key, const FrameTag& tag, ByteView accessUnit) {
    // The cheap length test rejects a tag meant for another frame before any GMAC is computed.
    if (accessUnit.size() != tag.frameLength)
        return false;
    const auto mac = frameMac(key, tag.tag.nonce, accessUnit);
    return mac && sameMac(*mac, tag.tag.mac);
}

Bytes packFrameTag(const FrameTag& tag) {
    Bytes out;
    out.reserve(frameTagMessageSize);
    // The order fixes the 36-byte layout that unpackFrameTag reads: magic 4, nonce 12, length 4,
    // MAC 16.
    runtime::appendBytes(out, runtime::asBytes(tagMagic));
    runtime::appendBytes(out, tag.tag.nonce);
    runtime::appendU32BE(out, tag.frameLength);
    runtime::appendBytes(out, tag.tag.mac);
    return out;
}

std::optional<FrameTag> unpackFrameTag(ByteView message) {
    // Exactly the size: a later, longer form must not be read as this one.
    if (message.size() != frameTagMessageSize || !runtime::startsWith(message, tagMagic))
        return std::nullopt;
    // The exact size check above means every read below finds its bytes, so the dereferences
    // cannot meet an empty result.
    ByteReader reader(message);
    reader.skip(tagMagic.size());
    FrameTag out;
    readArray(reader, out.tag.nonce);
    out.frameLength = *reader.u32BE();
    readArray(reader, out.tag.mac);
    return out;
}

std::optional<MediaTag> tagMessage(const MediaKey& key, std::uint32_t messageID, ByteView message) {
    MediaTag out;
    // Each tag draws a fresh nonce; if the generator fails there is no tag rather than a reused
    // nonce.
    if (!freshNonce(out.nonce))
        return std::nullopt;
    const auto mac = messageMac(key, out.nonce, messageID, message);
    if (!mac)
        return std::nullopt;
    out.mac = *mac;
    return out;
}

bool verifyMessage(const MediaKey& key, std::uint32_t messageID, const MediaTag& tag,
                   ByteView message) {
    // The MAC is recomputed from the caller's message ID, so a tag moved to another ID fails here.
    const auto mac = messageMac(key, tag.nonce, messageID, message);
    return mac && sameMac(*mac, tag.mac);
}

Bytes packMessageTag(const MessageTag& tag) {
    Bytes out;
    out.reserve(messageTagDatagramSize);
    runtime::appendBytes(out, runtime::asBytes(fecMagic));
    runtime::appendU32BE(out, tag.messageID);
    runtime::appendU16BE(out, 0);  // groupStart
    runtime::appendU16BE(out, 0);  // groupLen: covers no chunk, so readers of the formats drop it
    runtime::appendU16BE(out, tag.chunkCount);
    runtime::appendU16BE(out, 0);  // xorPayloadLen
    runtime::appendBytes(out, runtime::asBytes(tagMagic));
    runtime::appendBytes(out, tag.tag.nonce);
    runtime::appendBytes(out, tag.tag.mac);
    return out;
}

std::optional<MessageTag> unpackMessageTag(ByteView datagram) {
    // Only an exact 48-byte KVFE datagram is read; its fields are then checked against the
    // empty-parity shape this code writes.
    if (datagram.size() != messageTagDatagramSize || !runtime::startsWith(datagram, fecMagic))
        return std::nullopt;
    ByteReader reader(datagram);
    reader.skip(fecMagic.size());
    MessageTag out;
    out.messageID = *reader.u32BE();
    const std::uint16_t groupStart = *reader.u16BE();
    const std::uint16_t groupLen = *reader.u16BE();
    out.chunkCount = *reader.u16BE();
    const std::uint16_t xorLen = *reader.u16BE();
    // Any nonzero group start, group length or parity length means this is not a tag datagram, and
    // a chunk count of zero is refused as well.
    if (groupStart != 0 || groupLen != 0 || xorLen != 0 || out.chunkCount == 0)
        return std::nullopt;
    const auto magic = reader.take(tagMagic.size());
    // The inner KVMA magic must match too before the nonce and MAC are read.
    if (!magic || runtime::asText(*magic) != tagMagic)
        return std::nullopt;
    readArray(reader, out.tag.nonce);
    readArray(reader, out.tag.mac);
    return out;
}

}  // namespace MediaAuth

}  // namespace kalvora::protocol
