/*
 * Builds and parses KVMP probe packets, and on the receiving side counts probe packets, their
 * bytes and sequence gaps. record() parses each datagram and, under one mutex, adds to cumulative
 * totals and to the current window. windowStats() turns the window into a rate, reports loss from
 * the cumulative gaps and opens the next window. resetForProbe() clears both. The clock is always
 * read before the lock is taken.
 */
#include "distribution/MulticastProbeStats.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

#include "runtime/Clocks.hpp"

namespace kalvora::distribution {

using runtime::Bytes;
using runtime::ByteView;

namespace {

constexpr std::string_view probeMagic = "KVMP";
// Windows shorter than this are measured as this long, so a window closed twice in quick
// succession does not report an absurd rate.
constexpr double minimumWindowSeconds = 0.001;

}  // namespace

// An empty Clock falls back to the media clock; windowStart_ can call now_ because now_ is
// declared, and so initialized, first.
MulticastProbeStats::MulticastProbeStats(Clock now)
    : now_(now ? std::move(now) : Clock(&runtime::Clocks::mediaSeconds)), windowStart_(now_()) {}

Bytes MulticastProbeStats::makeProbePacket(std::uint32_t seq, std::uint16_t stage,
                                           int payloadSize) {
    // A negative payloadSize means no padding, so the packet is only the 18-byte header.
    const std::size_t padding = static_cast<std::size_t>(std::max(payloadSize, 0));
    Bytes out;
    out.reserve(headerSize + padding);
    runtime::appendBytes(out, runtime::asBytes(probeMagic));
    runtime::appendU32BE(out, seq);
    // The double's raw bits are written low byte first, unlike the big-endian seq and stage.
    const auto sendTime = std::bit_cast<std::uint64_t>(runtime::Clocks::wallUnixSeconds());
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<std::uint8_t>(sendTime >> shift));
    runtime::appendU16BE(out, stage);
    // Zero-fills the padding behind the 4+4+8+2 header bytes.
    out.resize(headerSize + padding, 0);
    return out;
}

std::optional<MulticastProbeStats::ProbeHeader> MulticastProbeStats::parseProbePacket(
    ByteView packet) {
    // The length check covers all 18 header bytes read below.
    if (packet.size() < headerSize || !runtime::startsWith(packet, probeMagic))
        return std::nullopt;
    runtime::ByteReader reader(packet);
    reader.skip(probeMagic.size());
    ProbeHeader header;
    header.seq = *reader.u32BE();
    reader.skip(8);  // the send time is the sender's business
    header.stage = *reader.u16BE();
    return header;
}

void MulticastProbeStats::resetForProbe() {
    const double start = now_();
    std::lock_guard lock(lock_);
    totalPackets_ = 0;
    totalBytes_ = 0;
    gaps_ = 0;
    lastSeq_.reset();
    windowStart_ = start;
    windowPackets_ = 0;
    windowBytes_ = 0;
}

void MulticastProbeStats::record(ByteView packet) {
    const auto header = parseProbePacket(packet);
    if (!header)
        return;
    std::lock_guard lock(lock_);
    // A late or repeated packet moves lastSeq back and is no gap: only forward jumps count.
    if (lastSeq_ && *lastSeq_ < header->seq)
        gaps_ += header->seq - *lastSeq_ - 1;
    lastSeq_ = header->seq;
    ++totalPackets_;
    ++windowPackets_;
    totalBytes_ += static_cast<std::int64_t>(packet.size());
    windowBytes_ += static_cast<std::int64_t>(packet.size());
}

MulticastProbeStats::WindowStats MulticastProbeStats::windowStats() {
    const double now = now_();
    std::lock_guard lock(lock_);
    const double elapsed = now - windowStart_;
    WindowStats stats;
    // Example: 125000 bytes in 0.5 s is 1000000 bits, 1 Mb, so 2 Mbps.
    stats.mbps = static_cast<double>(windowBytes_) * 8.0 / 1'000'000.0 /
                 std::max(elapsed, minimumWindowSeconds);
    if (gaps_ != 0) {
        // Gaps over packets expected: 3 gaps and 97 received give 3 %.
        stats.lossPercent =
            static_cast<double>(gaps_) / (static_cast<double>(totalPackets_) + gaps_) * 100.0;
    }
    stats.packets = windowPackets_;
    windowPackets_ = 0;
    windowBytes_ = 0;
    // The next window starts exactly where this one ended, so no time falls between windows.
    windowStart_ = now;
    return stats;
}

int MulticastProbeStats::totalPackets() const {
    std::lock_guard lock(lock_);
    return totalPackets_;
}

std::int64_t MulticastProbeStats::totalBytes() const {
    std::lock_guard lock(lock_);
    return totalBytes_;
}

std::uint32_t MulticastProbeStats::gaps() const {
    std::lock_guard lock(lock_);
    return gaps_;
}

}  // namespace kalvora::distribution
