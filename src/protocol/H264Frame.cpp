#include "protocol/H264Frame.hpp"

#include <cstring>

namespace kalvora::protocol {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

namespace {

constexpr std::uint8_t nalTypeMask = 0x1F;
constexpr std::uint8_t nalTypeSPS = 7;
constexpr std::uint8_t nalTypePPS = 8;

std::uint8_t nalType(ByteView unit) {
    return unit[0] & nalTypeMask;
}

// Keeps the first SPS and the first PPS seen; true once both are known.
bool remember(ParameterSets& sets, ByteView unit) {
    if (!unit.empty()) {
        const std::uint8_t type = nalType(unit);
        if (type == nalTypeSPS && !sets.sps)
            sets.sps = Bytes(unit.begin(), unit.end());
        if (type == nalTypePPS && !sets.pps)
            sets.pps = Bytes(unit.begin(), unit.end());
    }
    return sets.sps && sets.pps;
}

struct StartCode {
    std::size_t begin;  // first byte of the code (a leading zero of a 4-byte code included)
    std::size_t end;    // first byte of the unit that follows
};

// The next 00 00 01 at or after `from`. memchr for the 01 keeps the scan at memory speed on a
// large access unit. A zero just before it belongs to a 4-byte code, unless it lies before
// `from` (the previous unit's start).
std::optional<StartCode> findStartCode(ByteView data, std::size_t from) {
    std::size_t i = from;
    while (i + 3 <= data.size()) {
        const void* hit = std::memchr(data.data() + i + 2, 0x01, data.size() - (i + 2));
        if (hit == nullptr)
            return std::nullopt;
        const auto one =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
        if (data[one - 1] == 0 && data[one - 2] == 0) {
            std::size_t begin = one - 2;
            if (begin > from && data[begin - 1] == 0)
                --begin;
            return StartCode{begin, one + 1};
        }
        i = one - 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Bytes> packH264Frame(ByteView payload, bool key, std::optional<ByteView> sps,
                                   std::optional<ByteView> pps) {
    const ByteView spsBytes = sps.value_or(ByteView{});
    const ByteView ppsBytes = pps.value_or(ByteView{});
    if (spsBytes.size() > H264Frame::maxParameterSetSize ||
        ppsBytes.size() > H264Frame::maxParameterSetSize) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(H264Frame::headerSize + spsBytes.size() + ppsBytes.size() + payload.size());
    runtime::appendBytes(out, runtime::asBytes(H264Frame::magic));
    runtime::appendU8(out, key ? 1 : 0);
    runtime::appendU16BE(out, static_cast<std::uint16_t>(spsBytes.size()));
    runtime::appendU16BE(out, static_cast<std::uint16_t>(ppsBytes.size()));
    runtime::appendBytes(out, spsBytes);
    runtime::appendBytes(out, ppsBytes);
    runtime::appendBytes(out, payload);
    return out;
}

std::optional<Bytes> packEncodedFrame(ByteView payload, bool key,
                                      const std::optional<Bytes>& sps,
                                      const std::optional<Bytes>& pps) {
    const auto view = [](const std::optional<Bytes>& set) {
        return set ? std::optional<ByteView>(*set) : std::nullopt;
    };
    return packH264Frame(payload, key, view(sps), view(pps));
}

std::optional<H264Frame> unpackH264Frame(ByteView message) {
    // At least one payload byte after the fixed header.
    if (message.size() <= H264Frame::headerSize ||
        !runtime::startsWith(message, H264Frame::magic)) {
        return std::nullopt;
    }
    ByteReader reader(message);
    reader.skip(H264Frame::magic.size());
    H264Frame frame;
    frame.key = *reader.u8() == 1;
    const std::uint16_t spsLength = *reader.u16BE();
    const std::uint16_t ppsLength = *reader.u16BE();
    // A length that runs past the end leaves its set absent and the cursor where it was: that is
    // how peers read it, so the rest is parsed from the same place.
    if (spsLength != 0) {
        if (auto bytes = reader.take(spsLength))
            frame.sps = Bytes(bytes->begin(), bytes->end());
    }
    if (ppsLength != 0) {
        if (auto bytes = reader.take(ppsLength))
            frame.pps = Bytes(bytes->begin(), bytes->end());
    }
    if (reader.atEnd())
        return std::nullopt;
    const ByteView payload = reader.rest();
    frame.annexB.assign(payload.begin(), payload.end());
    return frame;
}

ParameterSets extractParameterSetsFromAnnexB(ByteView annexB) {
    ParameterSets sets;
    if (annexB.size() < 4)
        return sets;
    std::optional<StartCode> code = findStartCode(annexB, 0);
    while (code) {
        const std::optional<StartCode> next = findStartCode(annexB, code->end);
        const std::size_t unitEnd = next ? next->begin : annexB.size();
        if (remember(sets, annexB.subspan(code->end, unitEnd - code->end)))
            break;
        code = next;
    }
    return sets;
}

ParameterSets extractParameterSetsFromAVCC(ByteView avcc) {
    ParameterSets sets;
    ByteReader reader(avcc);
    // A length and at least one unit byte.
    while (reader.remaining() >= 5) {
        const std::uint32_t length = *reader.u32BE();
        if (length == 0)
            break;
        const std::optional<ByteView> unit = reader.take(length);
        if (!unit)
            break;
        if (remember(sets, *unit))
            break;
    }
    return sets;
}

bool isParameterSetNAL(ByteView unit) {
    if (unit.empty())
        return false;
    const std::uint8_t type = nalType(unit);
    return type == nalTypeSPS || type == nalTypePPS;
}

}  // namespace kalvora::protocol
