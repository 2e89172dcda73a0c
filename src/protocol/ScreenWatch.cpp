/*
 * Encodes the watchScreen request as small JSON, and frames each picture a machine sends back as a
 * binary KVSC packet. Mode words and WatchMode share one table indexed by the enum value. pack()
 * and unpack() apply the same per-kind side and size caps through maxSide and maxBytes. On
 * reading, the embedded access unit is also checked with unpackH264Frame.
 */
#include "protocol/ScreenWatch.hpp"

#include <array>

#include "protocol/H264Frame.hpp"
#include "protocol/JsonFields.hpp"
#include "protocol/JsonLimits.hpp"

namespace kalvora::protocol {

using namespace json_fields;
using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

namespace {

// A word's position is its WatchMode value (off 0, thumbnail 1, view 2), so word() and
// modeFromWord() convert by casting. A new mode must be added here in enum order.
constexpr std::array<std::string_view, 3> modeWords = {"off", "thumbnail", "view"};

// The match is exact and case-sensitive, so "View" yields nothing.
std::optional<WatchMode> modeFromWord(std::string_view text) {
    for (std::size_t i = 0; i < modeWords.size(); ++i)
        if (modeWords[i] == text)
            return static_cast<WatchMode>(i);
    return std::nullopt;
}

int maxSide(WatchMode kind) {
    return kind == WatchMode::view ? StudentScreenPacket::maxViewSide
                                   : StudentScreenPacket::maxThumbnailSide;
}

}  // namespace

std::string_view word(WatchMode mode) {
    return modeWords[static_cast<std::size_t>(mode)];
}

// keyframe and shown are written only when true, and decode reads a missing key as false, so the
// short form round-trips. shown is never written for a mode other than view.
std::string ScreenWatchRequest::encoded() const {
    json j = {{"mode", std::string(word(mode))}};
    if (keyframe)
        j["keyframe"] = true;
    if (shownToClass && mode == WatchMode::view)
        j["shown"] = true;
    return j.dump();
}

std::optional<ScreenWatchRequest> ScreenWatchRequest::decode(
    const std::optional<std::string>& payload) {
    if (!payload || payload->size() > maxBytes)
        return std::nullopt;
    const json j = JsonLimits::parseBounded(*payload, maxBytes);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    std::optional<std::string> mode;
    std::optional<bool> keyframe, shown;
    // mode must be present, while keyframe and shown may be absent. A failed read of any field
    // refuses the whole request.
    if (!optional(j, "mode", mode, asString) || !mode || !optional(j, "keyframe", keyframe, asBool) ||
        !optional(j, "shown", shown, asBool))
        return std::nullopt;
    const auto known = modeFromWord(*mode);
    if (!known)
        return std::nullopt;
    // Only the full view is ever shown to the class.
    return ScreenWatchRequest{*known, keyframe.value_or(false),
                              *known == WatchMode::view && shown.value_or(false)};
}

std::size_t StudentScreenPacket::maxBytes(WatchMode kind) {
    return kind == WatchMode::view ? maxViewBytes : maxThumbnailBytes;
}

std::optional<Bytes> StudentScreenPacket::pack(WatchMode kind, std::uint32_t seq,
                                               std::uint64_t captureUs, int width, int height,
                                               ByteView kvhv) {
    // These caps match those unpack() applies, and a side of at most 4096 makes the 16-bit casts
    // below lossless. For example, a 1920×1080 view with a 100,000-byte access unit becomes a
    // 100,021-byte message, under the 1 MiB cap.
    if (kind == WatchMode::off || width <= 0 || height <= 0 || width > maxSide(kind) ||
        height > maxSide(kind) || headerSize + kvhv.size() > maxBytes(kind))
        return std::nullopt;
    Bytes out;
    out.reserve(headerSize + kvhv.size());
    // Byte by byte: GCC 12 at -O3 reports a range insert into an empty vector as an overflow.
    for (const std::uint8_t byte : runtime::asBytes(magic))
        runtime::appendU8(out, byte);
    runtime::appendU8(out, static_cast<std::uint8_t>(kind));
    runtime::appendU32BE(out, seq);
    runtime::appendU64BE(out, captureUs);
    runtime::appendU16BE(out, static_cast<std::uint16_t>(width));
    runtime::appendU16BE(out, static_cast<std::uint16_t>(height));
    runtime::appendBytes(out, kvhv);
    return out;
}

std::optional<StudentScreenPacket> StudentScreenPacket::unpack(ByteView message) {
    // At least one byte past the 21-byte header is required, so the fixed-width reads below cannot
    // run short and are dereferenced without checks.
    if (message.size() <= headerSize || !runtime::startsWith(message, magic))
        return std::nullopt;
    ByteReader reader(message);
    reader.skip(magic.size());
    // Kind 0 (off) and unknown values are refused. The size cap differs per kind, so it can only
    // be checked after this.
    const std::uint8_t kind = *reader.u8();
    if (kind != static_cast<std::uint8_t>(WatchMode::thumbnail) &&
        kind != static_cast<std::uint8_t>(WatchMode::view))
        return std::nullopt;
    StudentScreenPacket packet;
    packet.kind = static_cast<WatchMode>(kind);
    if (message.size() > maxBytes(packet.kind))
        return std::nullopt;
    packet.seq = *reader.u32BE();
    packet.captureUs = *reader.u64BE();
    packet.width = *reader.u16BE();
    packet.height = *reader.u16BE();
    if (packet.width == 0 || packet.height == 0 || packet.width > maxSide(packet.kind) ||
        packet.height > maxSide(packet.kind))
        return std::nullopt;
    const ByteView inner = reader.rest();
    // Only whether unpackH264Frame succeeds matters here. The access unit is stored as its raw
    // bytes, header included.
    if (!unpackH264Frame(inner))
        return std::nullopt;
    packet.kvhv.assign(inner.begin(), inner.end());
    return packet;
}

bool StudentScreenPacket::isKeyframe() const {
    return kvhv.size() > H264Frame::magic.size() && kvhv[H264Frame::magic.size()] == 1;
}

// The keyframe flag is the byte right after the KVHV magic: offset 21 plus that magic's length
// within the whole message. Only the length is checked, not either magic or the kind.
bool StudentScreenPacket::carriesKeyframe(ByteView message) {
    const std::size_t flag = headerSize + H264Frame::magic.size();
    return message.size() > flag && message[flag] == 1;
}

}  // namespace kalvora::protocol
