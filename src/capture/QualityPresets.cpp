/*
 * Chooses capture size, frame rate and bitrate from the preset, the number of receivers and
 * whether the stream is multicast. frameRule sets the frame rate and a width cap, which
 * computeCaptureDimensions uses to shrink the native size, never enlarging it, subject to a 1080p
 * floor. computeTargetBitrate scales a per-preset rate by pixel count and frame rate, then bounds
 * it by the multicast cap, the single-receiver ceiling or each receiver's share of a fixed unicast
 * budget.
 */
#include "capture/QualityPresets.hpp"

#include <algorithm>
#include <cmath>

namespace kalvora::capture {

namespace {

struct FrameRule {
    int fps;
    int widthCap;
};

FrameRule frameRule(BroadcastQuality quality, int receivers, bool isMulticast) {
    switch (quality) {
        case BroadcastQuality::automatic:
            // Under multicast the receiver count is not consulted, so every preset takes its best
            // tier.
            if (isMulticast || receivers <= 4)
                return {30, 2560};
            if (receivers <= 12)
                return {30, 1920};
            return {24, 1920};
        case BroadcastQuality::low:
            if (isMulticast || receivers <= 24)
                return {24, 1280};
            return {20, 1280};
        case BroadcastQuality::mid:
            if (isMulticast || receivers <= 16)
                return {30, 1920};
            return {24, 1920};
        case BroadcastQuality::high:
            if (isMulticast)
                return {30, 2560};
            if (receivers <= 2)
                return {60, 2560};
            if (receivers <= 4)
                return {30, 2560};
            if (receivers <= 12)
                return {30, 1920};
            return {24, 1920};
    }
    // Reached only by a value outside the four presets.
    return {30, 1920};
}

struct RateRule {
    double perFullHD;  // bits per second at 1920x1080 (pixel factor 1)
    std::int64_t floor;
    std::int64_t multicastCap;
    bool fastFrameBonus;  // 1.35 above 30 fps
};

RateRule rateRule(BroadcastQuality quality) {
    switch (quality) {
        case BroadcastQuality::automatic:
            return {10'500'000, 2'600'000, 9'000'000, true};
        case BroadcastQuality::low:
            return {3'200'000, 1'200'000, 3'000'000, false};
        case BroadcastQuality::mid:
            return {6'500'000, 2'000'000, 6'000'000, false};
        case BroadcastQuality::high:
            return {14'000'000, 3'500'000, 12'000'000, true};
    }
    return {10'500'000, 2'600'000, 9'000'000, true};
}

constexpr int minimumWidth = 640;
constexpr int minimumHeight = 360;
constexpr int floorWidth = 1920;
constexpr int floorHeight = 1080;
constexpr double fullHDPixels = 2'073'600;
constexpr std::int64_t unicastBudget = 60'000'000;
constexpr std::int64_t unicastCeiling = 22'000'000;
constexpr std::int64_t minimumShare = 800'000;

// Even by clearing the lowest bit (encoders want 4:2:0 sizes), never below 2.
int evenAtLeastTwo(double scaled) {
    const auto rounded = static_cast<int>(std::round(scaled));
    return std::max(rounded & ~1, 2);
}

}  // namespace

CaptureDimensions computeCaptureDimensions(int nativeWidth, int nativeHeight,
                                           BroadcastQuality quality, int peerCount,
                                           bool isMulticast) {
    // A peer count of zero or below counts as one receiver.
    const int receivers = std::max(peerCount, 1);
    // Tiny or zero native sizes are raised to 640x360 before scaling.
    const int width = std::max(nativeWidth, minimumWidth);
    const int height = std::max(nativeHeight, minimumHeight);
    const FrameRule rule = frameRule(quality, receivers, isMulticast);

    // A 1080p-or-larger display is never sent below 1080p, except by the low preset.
    const bool fullHDFloor = quality != BroadcastQuality::low && nativeWidth >= floorWidth &&
                             nativeHeight >= floorHeight;
    const double floorScale = fullHDFloor ? double(floorHeight) / height : 0.0;
    // Example: 2560x1440 on mid with 20 receivers gives a width cap scale of 1920/2560 = 0.75 and
    // a floor scale of 1080/1440 = 0.75, so 1920x1080; 3840x2160 on low has no floor and gives
    // 1280/3840, so 1280x720.
    const double scale =
        std::min(std::max(floorScale, double(rule.widthCap) / width), 1.0);  // never enlarged

    CaptureDimensions out{evenAtLeastTwo(scale * width), evenAtLeastTwo(scale * height), rule.fps};
    if (fullHDFloor) {
        // Raising both after rounding keeps a floored picture at least 1920x1080 even when
        // rounding would land a pixel short.
        out.width = std::max(out.width, floorWidth);
        out.height = std::max(out.height, floorHeight);
    }
    return out;
}

std::int64_t computeTargetBitrate(int width, int height, int fps, BroadcastQuality quality,
                                  int peerCount, bool isMulticast) {
    const std::int64_t receivers = std::max(peerCount, 1);
    const RateRule rule = rateRule(quality);
    const double pixels = double(width) * double(height);
    // Pixel factor: 1280x720 gives 921,600 / 2,073,600 = 0.44 and 2560x1440 gives 1.78, held
    // between 0.4 and 2.4.
    const double pixelFactor = std::clamp(pixels / fullHDPixels, 0.4, 2.4);
    const double frameFactor = rule.fastFrameBonus && fps > 30 ? 1.35 : 1.0;
    const auto raw = static_cast<std::int64_t>(frameFactor * pixelFactor * rule.perFullHD);

    if (isMulticast)
        return std::max(rule.floor, std::min(rule.multicastCap, raw));
    if (receivers <= 1)
        return std::max(rule.floor, std::min(raw, unicastCeiling));
    // The share of the budget caps the rate; the preset's floor holds unless the share itself
    // (never below 800 kbit/s) is smaller.
    const std::int64_t share = unicastBudget / receivers;
    // Example on high at 1080p30 (raw 14 Mbit/s): 10 receivers share 6 Mbit/s each, giving 6
    // Mbit/s; 40 receivers give 1.5 Mbit/s, below the 3.5 Mbit/s floor; 100 receivers share 600
    // kbit/s, lifted to the 800 kbit/s minimum.
    return std::max(std::min(std::max(share, minimumShare), rule.floor),
                    std::min({share, raw, unicastCeiling}));
}

}  // namespace kalvora::capture
