#include "update/TransferWatchdog.hpp"

#include <cstdio>

namespace kalvora::update {

namespace {
// Whole seconds as "30", shorter test values as "0.5".
std::string secondsText(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
    return text;
}
}  // namespace

std::string DownloadLimits::stallText() const {
    return "超過 " + secondsText(stallTimeout) + " 秒未收到任何資料";
}

std::string DownloadLimits::slowText() const {
    return "傳輸過慢：" + secondsText(rateWindow) + " 秒內收到不到 " +
           std::to_string(minBytesPerWindow) + " 位元組";
}

TransferWatchdog::TransferWatchdog(const DownloadLimits& limits, Clock::time_point start)
    : stallTimeout_(limits.stallTimeout),
      rateWindow_(limits.rateWindow),
      minBytesPerWindow_(limits.minBytesPerWindow),
      lastByte_(start),
      windowStart_(start) {}

void TransferWatchdog::received(std::uint64_t bytes, Clock::time_point now) {
    if (bytes == 0)
        return;
    lastByte_ = now;
    windowBytes_ += bytes;
}

TransferWatchdog::Verdict TransferWatchdog::check(Clock::time_point now) {
    if (now - lastByte_ >= stallTimeout_)
        return Verdict::stalled;
    // The rule looks at whole windows one after another: a slow start is forgiven as long as
    // each window on its own brings enough.
    if (minBytesPerWindow_ > 0 && now - windowStart_ >= rateWindow_) {
        if (windowBytes_ < minBytesPerWindow_)
            return Verdict::tooSlow;
        windowStart_ = now;
        windowBytes_ = 0;
    }
    return Verdict::ok;
}

}  // namespace kalvora::update
