/*
 * Checks video messages as they arrive, without copying the access unit. readVideoMessage removes
 * a relay or unicast prefix and reads the KVHV header into a ReceivedFrame. avccLengthsAddUp
 * checks that length-prefixed NAL units fill the access unit exactly. frameIdentity gives a tier,
 * a sequence number and a hash by which the same frame can be recognised. pictureSizeFromSPS
 * removes emulation-prevention bytes from an H.264 SPS and walks its fields with an Exp-Golomb
 * BitReader, which records a read past the end in failed() instead of stopping.
 */
#include "node/StreamCheck.hpp"

#include <vector>

#include "protocol/H264Frame.hpp"
#include "protocol/RelayFramePacket.hpp"

namespace kalvora::node {

using runtime::ByteReader;
using runtime::ByteView;

namespace {

// The KVHV header read in place, by the same rules as protocol::unpackH264Frame (a parameter set
// whose length runs past the end counts as absent), without copying the access unit.
bool readKVHV(ByteView message, ReceivedFrame& frame, std::string& why) {
    if (message.size() <= protocol::H264Frame::headerSize ||
        !runtime::startsWith(message, protocol::H264Frame::magic)) {
        why = "not a KVHV access unit";
        return false;
    }
    // Layout after the four magic bytes: a keyframe byte (1 means keyframe), then the SPS and PPS
    // lengths as big-endian 16-bit values, then the two sets, then the access unit.
    ByteReader reader(message);
    reader.skip(4);
    frame.isKeyframe = reader.u8() == 1;
    const std::uint16_t spsLength = *reader.u16BE();
    const std::uint16_t ppsLength = *reader.u16BE();
    auto parameterSet = [&reader](std::uint16_t length) -> std::optional<ByteView> {
        // A zero length, or one running past the end, gives no set and consumes nothing, so the
        // next field is read from the same position.
        if (length == 0 || reader.remaining() < length)
            return std::nullopt;
        return reader.take(length);
    };
    frame.sps = parameterSet(spsLength);
    frame.pps = parameterSet(ppsLength);
    frame.avcc = reader.rest();
    if (frame.avcc.empty()) {
        why = "KVHV without an access unit";
        return false;
    }
    return true;
}

// Exp-Golomb reading over an SPS with its emulation-prevention bytes removed.
class BitReader {
  public:
    explicit BitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    bool failed() const { return failed_; }

    // Reads most significant bit first. Past the end, each missing bit reads as 0 and failed() is
    // set.
    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 1) | bit();
        return value;
    }
    std::uint32_t ue() {
        int zeros = 0;
        while (!failed_ && bit() == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        // Counts leading zeros, then reads that many bits. For "00111": 2 zeros, then "11" = 3,
        // giving (1<<2) − 1 + 3 = 6.
        return ((1u << zeros) - 1) + bits(zeros);
    }
    std::int32_t se() {
        const std::uint32_t code = ue();
        // Odd codes map to positive values and even codes to negative ones: 5 → 3, 6 → −3, 0 → 0.
        return (code & 1) ? static_cast<std::int32_t>((code + 1) / 2)
                          : -static_cast<std::int32_t>(code / 2);
    }

  private:
    std::uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t b = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return b;
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

std::vector<std::uint8_t> withoutEmulationPrevention(ByteView unit) {
    std::vector<std::uint8_t> out;
    out.reserve(unit.size());
    int zeros = 0;
    for (std::uint8_t b : unit) {
        // After two zeros a 3 is dropped and the zero count restarts: 00 00 03 01 becomes 00 00
        // 01.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

void skipScalingList(BitReader& reader, int size) {
    int last = 8;
    int next = 8;
    for (int i = 0; i < size && !reader.failed(); ++i) {
        // Deltas are read only until the next scale becomes 0. After that, the remaining entries
        // repeat the last scale and use no bits.
        if (next != 0)
            next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

std::optional<ReceivedFrame> readVideoMessage(ByteView message, std::string& why) {
    ReceivedFrame frame;
    ByteView kvhv = message;
    // A relay packet has a tier byte, a 4-byte sequence number and an 8-byte timestamp before the
    // KVHV. An unknown tier rejects the message.
    if (runtime::startsWith(message, protocol::RelayFramePacket::magic)) {
        if (message.size() <= protocol::RelayFramePacket::headerSize) {
            why = "KVT2 without an access unit";
            return std::nullopt;
        }
        ByteReader reader(message);
        reader.skip(4);
        const auto tier = protocol::streamTierFromRaw(*reader.u8());
        if (!tier) {
            why = "KVT2 with an unknown tier";
            return std::nullopt;
        }
        frame.tier = *tier;
        reader.skip(4);  // seq
        frame.timestampUs = *reader.u64BE();
        kvhv = reader.rest();
    } else if (runtime::startsWith(message, protocol::RelayFramePacket::unicastFrameMagic)) {
        kvhv = message.subspan(protocol::RelayFramePacket::unicastFrameMagic.size());
    }
    if (!readKVHV(kvhv, frame, why))
        return std::nullopt;
    return frame;
}

bool avccLengthsAddUp(ByteView avcc) {
    ByteReader reader(avcc);
    if (reader.atEnd())
        return false;
    // Each NAL unit needs a nonzero 4-byte big-endian length that fits in what remains. Trailing
    // bytes too short for a length, or an empty unit, give false. For example, 00 00 00 02 AA BB
    // is true.
    while (!reader.atEnd()) {
        const auto length = reader.u32BE();
        if (!length || *length == 0 || !reader.skip(*length))
            return false;
    }
    return true;
}

std::optional<FrameIdentity> frameIdentity(ByteView message) {
    FrameIdentity identity;
    ByteView kvhv = message;
    if (runtime::startsWith(message, protocol::RelayFramePacket::magic)) {
        // The whole relay header is parsed here, so a packet that fails to unpack has no identity.
        // Tier and sequence are set only for relay packets.
        const auto packet = protocol::RelayFramePacket::unpack(message);
        if (!packet)
            return std::nullopt;
        identity.tier = packet->tier;
        identity.sequence = packet->seq;
        kvhv = message.subspan(protocol::RelayFramePacket::headerSize);
    } else if (runtime::startsWith(message, protocol::RelayFramePacket::unicastFrameMagic)) {
        kvhv = message.subspan(protocol::RelayFramePacket::unicastFrameMagic.size());
    }
    if (!runtime::startsWith(kvhv, protocol::H264Frame::magic))
        return std::nullopt;
    // FNV-1a over the KVHV bytes, header included. The same access unit therefore hashes alike
    // whichever wrapper brought it.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::uint8_t byte : kvhv) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    identity.hash = hash;
    return identity;
}

std::optional<PictureSize> pictureSizeFromSPS(ByteView sps) {
    // The first byte is the NAL header, and its low five bits must give the SPS type.
    if (sps.size() < 4 || (sps[0] & 0x1F) != 7)
        return std::nullopt;
    BitReader r(withoutEmulationPrevention(sps.subspan(1)));
    const std::uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    std::uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    switch (profile) {
        // Only these profiles carry chroma format, bit depths and scaling lists. The others keep
        // 4:2:0, so chromaFormat stays 1.
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            chromaFormat = r.ue();
            if (chromaFormat == 3)
                separateColourPlanes = r.bits(1) != 0;
            r.ue();     // bit_depth_luma_minus8
            r.ue();     // bit_depth_chroma_minus8
            r.bits(1);  // qpprime_y_zero_transform_bypass_flag
            if (r.bits(1)) {
                for (int i = 0; i < (chromaFormat == 3 ? 12 : 8) && !r.failed(); ++i) {
                    if (r.bits(1))
                        skipScalingList(r, i < 6 ? 16 : 64);
                }
            }
            break;
        default:
            break;
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bits(1);
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i)
            r.se();
    }
    r.ue();     // max_num_ref_frames
    r.bits(1);  // gaps_in_frame_num_value_allowed_flag
    const std::uint32_t widthInMbs = r.ue() + 1;
    const std::uint32_t heightInMapUnits = r.ue() + 1;
    const std::uint32_t frameMbsOnly = r.bits(1);
    if (!frameMbsOnly)
        r.bits(1);  // mb_adaptive_frame_field_flag
    r.bits(1);      // direct_8x8_inference_flag
    std::uint32_t crop[4] = {0, 0, 0, 0};
    if (r.bits(1)) {
        for (auto& c : crop)
            c = r.ue();
    }
    // A failed read, or more than 1024 macroblocks on either side, gives no size.
    if (r.failed() || widthInMbs > 1024 || heightInMapUnits > 1024)
        return std::nullopt;
    const std::uint32_t arrayType = separateColourPlanes ? 0 : chromaFormat;
    const std::uint32_t cropUnitX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
    const std::uint32_t cropUnitY =
        (arrayType == 0 ? 1 : (arrayType == 1 ? 2 : 1)) * (2 - frameMbsOnly);
    const long width = static_cast<long>(widthInMbs * 16) - cropUnitX * (crop[0] + crop[1]);
    // 1920×1080 at 4:2:0 is coded as 120×68 macroblocks, i.e. 1920×1088, with a bottom crop of 4.
    // The crop unit of 2 gives 1088 − 8 = 1080.
    const long height = static_cast<long>((2 - frameMbsOnly) * heightInMapUnits * 16) -
                        cropUnitY * (crop[2] + crop[3]);
    if (width <= 0 || height <= 0)
        return std::nullopt;
    return PictureSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace kalvora::node
