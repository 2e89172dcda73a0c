#pragma once

#include <cstdint>

#include "capture/BroadcastQuality.hpp"

namespace kalvora::capture {

struct CaptureDimensions {
    int width = 0;
    int height = 0;
    int fps = 0;
    bool operator==(const CaptureDimensions&) const = default;
};

// Capture size and frame rate for a display of the given native size, the preset and the
// audience. Never larger than the display (but at least 640x360), both sides even. A receiver
// count of 0 or below counts as 1; a native size of 0 or below is treated as 640x360.
CaptureDimensions computeCaptureDimensions(int nativeWidth, int nativeHeight,
                                           BroadcastQuality quality, int peerCount,
                                           bool isMulticast);

// The encoder's average bit rate in bits per second for the chosen size and rate. Unicast
// receivers share a budget of 60 Mbit/s; multicast is one stream whatever the audience.
std::int64_t computeTargetBitrate(int width, int height, int fps, BroadcastQuality quality,
                                  int peerCount, bool isMulticast);

}  // namespace kalvora::capture
