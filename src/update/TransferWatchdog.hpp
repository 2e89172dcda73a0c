#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kalvora::update {

// What a download may cost before it is given up. The defaults are the updater's: a release is
// at most 1 GiB, and a server that sends nothing for 30 s, or dribbles (fewer than 64 KiB in a
// minute, e.g. 2 bytes a second), is not going to deliver one. Tests set short values.
struct DownloadLimits {
    static constexpr std::uint64_t releaseCeiling = std::uint64_t{1} << 30;

    // The body may not grow beyond this; a Content-Length above it is refused before any body
    // byte is written.
    std::uint64_t maxBytes = releaseCeiling;
    // No byte (header or body) for this long ends the transfer.
    std::chrono::milliseconds stallTimeout{30'000};
    // Each window of this length must bring at least minBytesPerWindow (0: no rate rule).
    std::chrono::milliseconds rateWindow{60'000};
    std::uint64_t minBytesPerWindow = 64 * 1024;

    // "超過 30 秒未收到任何資料"
    std::string stallText() const;
    // "傳輸過慢：60 秒內收到不到 65536 位元組"
    std::string slowText() const;
};

// The stall and rate rules of a download as a function of time alone, so that they can be
// checked with made-up time points instead of waiting: the HTTP client feeds it what arrives and
// asks it on every progress call.
class TransferWatchdog {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { ok, stalled, tooSlow };

    TransferWatchdog(const DownloadLimits& limits, Clock::time_point start);

    void received(std::uint64_t bytes, Clock::time_point now);
    Verdict check(Clock::time_point now);

  private:
    std::chrono::milliseconds stallTimeout_;
    std::chrono::milliseconds rateWindow_;
    std::uint64_t minBytesPerWindow_;
    Clock::time_point lastByte_;
    Clock::time_point windowStart_;
    std::uint64_t windowBytes_ = 0;
};

}  // namespace kalvora::update
