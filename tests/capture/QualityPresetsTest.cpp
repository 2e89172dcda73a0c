#include <gtest/gtest.h>

#include <optional>

#include "capture/QualityPresets.hpp"

using kalvora::capture::allBroadcastQualities;
using kalvora::capture::BroadcastQuality;
using kalvora::capture::broadcastQualityFromRaw;
using kalvora::capture::CaptureDimensions;
using kalvora::capture::computeCaptureDimensions;
using kalvora::capture::computeTargetBitrate;

namespace {

constexpr auto automatic = BroadcastQuality::automatic;
constexpr auto low = BroadcastQuality::low;
constexpr auto mid = BroadcastQuality::mid;
constexpr auto high = BroadcastQuality::high;
constexpr bool unicast = false;
constexpr bool multicast = true;

struct PresetCase {
    int nativeWidth, nativeHeight;
    BroadcastQuality quality;
    int peers;
    bool isMulticast;
    CaptureDimensions expected;
    std::optional<std::int64_t> bitrate;  // where the figure is documented
};

}  // namespace

TEST(QualityPresets, SizeFrameRateAndBitrateFollowPresetAndAudience) {
    const PresetCase cases[] = {
        // 1920x1080, auto: the budget share takes over from 5 unicast receivers.
        {1920, 1080, automatic, 1, unicast, {1920, 1080, 30}, 10'500'000},
        {1920, 1080, automatic, 8, unicast, {1920, 1080, 30}, 7'500'000},
        {1920, 1080, automatic, 16, unicast, {1920, 1080, 24}, 3'750'000},
        {1920, 1080, automatic, 50, unicast, {1920, 1080, 24}, 1'200'000},
        {1920, 1080, automatic, 1, multicast, {1920, 1080, 30}, 9'000'000},
        {1920, 1080, automatic, 50, multicast, {1920, 1080, 30}, 9'000'000},
        // 1920x1080, high: 60 fps (and the 1.35 factor) only for one or two receivers.
        {1920, 1080, high, 1, unicast, {1920, 1080, 60}, 18'900'000},
        {1920, 1080, high, 2, unicast, {1920, 1080, 60}, 18'900'000},
        {1920, 1080, high, 4, unicast, {1920, 1080, 30}, 14'000'000},
        {1920, 1080, high, 4, multicast, {1920, 1080, 30}, 12'000'000},
        // 2560x1440, auto: kept whole up to 4 receivers, then the 1920 cap meets the 1080p floor.
        {2560, 1440, automatic, 1, unicast, {2560, 1440, 30}, 18'666'666},
        {2560, 1440, automatic, 2, unicast, {2560, 1440, 30}, 18'666'666},
        {2560, 1440, automatic, 4, unicast, {2560, 1440, 30}, 15'000'000},
        {2560, 1440, automatic, 8, unicast, {1920, 1080, 30}, 7'500'000},
        // 3024x1964: the width cap wins over the floor; odd heights are made even.
        {3024, 1964, automatic, 8, unicast, {1920, 1246, 30}, std::nullopt},
        {3024, 1964, mid, 1, unicast, {1920, 1246, 30}, 7'499'074},
        {3024, 1964, low, 1, unicast, {1280, 830, 24}, 1'639'506},
        // low: 20 fps from 25 unicast receivers, and no 1080p floor.
        {1920, 1080, low, 25, unicast, {1280, 720, 20}, std::nullopt},
        {3024, 1964, low, 40, unicast, {1280, 830, 20}, std::nullopt},
        {1920, 1080, low, 1, unicast, {1280, 720, 24}, std::nullopt},
        // A small display is sized up to 640x360 at every preset.
        {600, 300, automatic, 1, unicast, {640, 360, 30}, std::nullopt},
        {600, 300, low, 1, unicast, {640, 360, 24}, std::nullopt},
        {600, 300, mid, 1, unicast, {640, 360, 30}, std::nullopt},
        {600, 300, high, 1, unicast, {640, 360, 60}, std::nullopt},
        // Receiver counts of 0 or below behave as 1 in both functions.
        {1920, 1080, automatic, 0, unicast, {1920, 1080, 30}, 10'500'000},
        {1920, 1080, high, -3, unicast, {1920, 1080, 60}, 18'900'000},
        // A nonsense native size is handled as the smallest size.
        {0, -5, mid, 1, unicast, {640, 360, 30}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.nativeWidth << "x" << c.nativeHeight << " " << rawValue(c.quality)
                     << " peers " << c.peers << (c.isMulticast ? " multicast" : " unicast"));
        const auto dims = computeCaptureDimensions(c.nativeWidth, c.nativeHeight, c.quality,
                                                   c.peers, c.isMulticast);
        EXPECT_EQ(dims.width, c.expected.width);
        EXPECT_EQ(dims.height, c.expected.height);
        EXPECT_EQ(dims.fps, c.expected.fps);
        if (c.bitrate) {
            EXPECT_EQ(computeTargetBitrate(dims.width, dims.height, dims.fps, c.quality, c.peers,
                                           c.isMulticast),
                      *c.bitrate);
        }
    }
}

TEST(QualityPresets, QualityRawValuesAndLabelsRoundTripInPickerOrder) {
    const char* raws[] = {"auto", "low", "mid", "high"};
    const char* labels[] = {"自動", "低", "中", "高"};
    ASSERT_EQ(allBroadcastQualities.size(), 4u);
    for (std::size_t i = 0; i < allBroadcastQualities.size(); ++i) {
        const auto quality = allBroadcastQualities[i];
        EXPECT_EQ(rawValue(quality), raws[i]);
        EXPECT_EQ(label(quality), labels[i]);
        EXPECT_EQ(broadcastQualityFromRaw(raws[i]), quality);
    }
    for (const char* other : {"", "automatic", "Auto", "HIGH", " low", "medium"}) {
        EXPECT_EQ(broadcastQualityFromRaw(other), std::nullopt) << other;
    }
}
