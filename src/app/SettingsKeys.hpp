#pragma once

#include <string_view>

// Settings keys owned by the controller. Keys of other subsystems live beside their owners:
// the classroom PIN and TLS switch in protocol/ClassroomAuth, the multicast group in
// distribution/, the administrator password in admin/QuitGuard, the release channel in update/.
namespace kalvora::app::SettingsKeys {

inline constexpr std::string_view teacherDeviceID = "teacher.deviceID";
inline constexpr std::string_view deltaTransport = "kalvora.delta.transport";
// The machines (names, one per line or comma-separated) the teacher lets relay the broadcast.
inline constexpr std::string_view relayMachines = "kalvora.relay.machines";
// Whether the class's screens are watched (on unless the teacher turned it off).
inline constexpr std::string_view monitoring = "kalvora.monitor.enabled";

}  // namespace kalvora::app::SettingsKeys
