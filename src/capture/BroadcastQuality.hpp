#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kalvora::capture {

// The teacher's broadcast quality preset, stored by its raw value.
enum class BroadcastQuality {
    automatic,  // raw value "auto" (a keyword in C++)
    low,
    mid,
    high,
};

// In the order of the picker.
inline constexpr std::array<BroadcastQuality, 4> allBroadcastQualities = {
    BroadcastQuality::automatic, BroadcastQuality::low, BroadcastQuality::mid,
    BroadcastQuality::high};

// "auto", "low", "mid", "high": the stored and wire form, also the preset's id.
std::string_view rawValue(BroadcastQuality quality);
// "自動", "低", "中", "高".
std::string_view label(BroadcastQuality quality);
// Exact raw values only; any other text is nothing.
std::optional<BroadcastQuality> broadcastQualityFromRaw(std::string_view raw);

}  // namespace kalvora::capture
