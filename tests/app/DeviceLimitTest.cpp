/*
 * Checks the helpers behind device selection and launch: the 50-machine cap and its message, the
 * transport advice on either side of five machines, the stored transport mode, the teacher's
 * device ID kept in settings, and launch flags that must match exactly. Each settings test uses a
 * fresh temporary store. The device-ID test reopens the same file to show that the ID survives a
 * restart.
 */
#include <gtest/gtest.h>

#include "app/DeviceLimit.hpp"
#include "app/LaunchOptions.hpp"
#include "app/SettingsKeys.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/Uuid.hpp"
#include "support/TempDir.hpp"

using namespace kalvora::app;
using kalvora::runtime::SettingsStore;
using kalvora::testing::TempDir;

TEST(DeviceLimit, CheckAllowsFiftyAndNamesCountAndLimitAbove) {
    EXPECT_EQ(DeviceLimit::check(0), std::nullopt);
    EXPECT_EQ(DeviceLimit::check(50), std::nullopt);
    EXPECT_EQ(DeviceLimit::check(51), "已選 51 台，超過上限（50 台）。");
}

TEST(DeviceLimit, RecommendsUnicastUpToFiveAndMulticastAbove) {
    EXPECT_EQ(DeviceLimit::transportRecommendation(5),
              "目前 5 台 ≤ 5 台，建議 WebSocket 單播：每台獨立串流、更穩定，不依賴 AP 的 multicast 支援。");
    EXPECT_EQ(DeviceLimit::transportRecommendation(6),
              "目前 6 台 > 5 台，建議 UDP 組播：只發 1 份串流由 AP 複製，50 台也不佔滿 Wi-Fi。");
}

// The setting stores the lowercase text "udp". Any other value, even "UDP", reads as the websocket
// default, and transportModeFromRaw returns nothing for unknown text such as "tcp".
TEST(DeviceLimit, TransportModeIsPersistedAndOnlyExactUdpReadsAsUdp) {
    TempDir dir;
    SettingsStore settings(dir / "settings.json");
    EXPECT_EQ(DeviceLimit::transportMode(settings), TransportMode::websocket);
    ASSERT_TRUE(DeviceLimit::setTransportMode(TransportMode::udp, settings));
    EXPECT_EQ(settings.string(SettingsKeys::deltaTransport), "udp");
    EXPECT_EQ(DeviceLimit::transportMode(settings), TransportMode::udp);
    ASSERT_TRUE(settings.setString(SettingsKeys::deltaTransport, "UDP"));
    EXPECT_EQ(DeviceLimit::transportMode(settings), TransportMode::websocket);
    EXPECT_EQ(label(TransportMode::websocket), "WebSocket 單播");
    EXPECT_EQ(label(TransportMode::udp), "UDP 組播");
    EXPECT_EQ(transportModeFromRaw("udp"), TransportMode::udp);
    EXPECT_EQ(transportModeFromRaw("tcp"), std::nullopt);
}

TEST(TeacherIdentity, DeviceIdIsCreatedOnceAndReused) {
    TempDir dir;
    std::string first;
    {
        // The inner scope closes this store before a second store reads the same file, as a
        // restart would.
        SettingsStore settings(dir / "settings.json");
        first = teacherDeviceID(settings);
        EXPECT_TRUE(kalvora::runtime::isUuidText(first));
        EXPECT_EQ(settings.string(SettingsKeys::teacherDeviceID), first);
    }
    SettingsStore restarted(dir / "settings.json");
    EXPECT_EQ(teacherDeviceID(restarted), first);
}

TEST(LaunchOptions, FlagsAreExactMatches) {
    const auto both = LaunchOptions::fromArguments({"app", "--autobroadcast", "--autochime"});
    EXPECT_TRUE(both.autoBroadcast);
    EXPECT_TRUE(both.autoChime);
    // Near-misses such as a value suffix or a single dash set neither flag.
    const auto none = LaunchOptions::fromArguments({"app", "--autobroadcast=1", "-autochime"});
    EXPECT_FALSE(none.autoBroadcast);
    EXPECT_FALSE(none.autoChime);
}
