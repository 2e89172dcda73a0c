/*
 * Maps each broadcast quality preset to its stored raw value and to its display label. Parsing
 * compares the text with each preset's raw value, in allBroadcastQualities order. Values outside
 * the enum fall through the switches and get the automatic preset's strings.
 */
#include "capture/BroadcastQuality.hpp"

namespace kalvora::capture {

std::string_view rawValue(BroadcastQuality quality) {
    switch (quality) {
        case BroadcastQuality::automatic:
            return "auto";
        case BroadcastQuality::low:
            return "low";
        case BroadcastQuality::mid:
            return "mid";
        case BroadcastQuality::high:
            return "high";
    }
    return "auto";
}

std::string_view label(BroadcastQuality quality) {
    switch (quality) {
        case BroadcastQuality::automatic:
            return "自動";
        case BroadcastQuality::low:
            return "低";
        case BroadcastQuality::mid:
            return "中";
        case BroadcastQuality::high:
            return "高";
    }
    return "自動";
}

std::optional<BroadcastQuality> broadcastQualityFromRaw(std::string_view raw) {
    for (const auto quality : allBroadcastQualities) {
        if (rawValue(quality) == raw)
            return quality;
    }
    return std::nullopt;
}

}  // namespace kalvora::capture
