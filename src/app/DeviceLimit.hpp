#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::app {

// The broadcast transport the teacher chose, persisted in the settings.
enum class TransportMode { websocket, udp };

std::string_view rawValue(TransportMode mode);
// "WebSocket 單播" / "UDP 組播"
std::string_view label(TransportMode mode);
std::optional<TransportMode> transportModeFromRaw(std::string_view raw);
inline constexpr std::array<TransportMode, 2> allTransportModes = {TransportMode::websocket, TransportMode::udp};
// Above this many machines multicast is recommended.
inline constexpr int transportRecommendAt = 5;

namespace DeviceLimit {

// The most machines the roster and a broadcast accept.
inline constexpr int currentLimit = 50;

// "udp" reads as udp; absent or any other text (also "UDP") as websocket.
TransportMode transportMode();
TransportMode transportMode(const runtime::SettingsStore& settings);
bool setTransportMode(TransportMode mode);
bool setTransportMode(TransportMode mode, runtime::SettingsStore& settings);

// Nothing within the limit, otherwise the over-limit text for the user.
std::optional<std::string> check(int count);
std::string transportRecommendation(int count);

}  // namespace DeviceLimit

}  // namespace kalvora::app
