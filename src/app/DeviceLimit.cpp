/*
 * Maps the broadcast transport between its stored text, its user label and the enum, reads and
 * writes it in a settings store, and builds the user texts for the machine limit and for which
 * transport suits a class size. The setting is written with rawValue and read back by an exact
 * match on "udp", so an absent key or any other text comes back as websocket. The overloads
 * without a store use SettingsStore::standard().
 */
#include "app/DeviceLimit.hpp"

#include "app/SettingsKeys.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::app {

std::string_view rawValue(TransportMode mode) { return mode == TransportMode::udp ? "udp" : "websocket"; }

std::string_view label(TransportMode mode) {
    return mode == TransportMode::udp ? "UDP 組播" : "WebSocket 單播";
}

// Unlike transportMode, unknown text here gives nullopt rather than websocket, so a caller can
// reject the word instead of falling back.
std::optional<TransportMode> transportModeFromRaw(std::string_view raw) {
    if (raw == "websocket") return TransportMode::websocket;
    if (raw == "udp") return TransportMode::udp;
    return std::nullopt;
}

namespace DeviceLimit {

TransportMode transportMode(const runtime::SettingsStore& settings) {
    const auto stored = settings.string(SettingsKeys::deltaTransport);
    return stored && *stored == "udp" ? TransportMode::udp : TransportMode::websocket;
}

TransportMode transportMode() { return transportMode(runtime::SettingsStore::standard()); }

bool setTransportMode(TransportMode mode, runtime::SettingsStore& settings) {
    return settings.setString(SettingsKeys::deltaTransport, rawValue(mode));
}

bool setTransportMode(TransportMode mode) { return setTransportMode(mode, runtime::SettingsStore::standard()); }

// Zero and negative counts pass too; e.g. 50 gives nothing, while 51 gives "已選 51 台，超過上限（50 台）。".
std::optional<std::string> check(int count) {
    if (count <= currentLimit) return std::nullopt;
    return "已選 " + std::to_string(count) + " 台，超過上限（" + std::to_string(currentLimit) + " 台）。";
}

std::string transportRecommendation(int count) {
    const std::string n = std::to_string(count);
    const std::string limit = std::to_string(transportRecommendAt);
    // The boundary belongs to WebSocket: with transportRecommendAt 5, a count of 5 recommends
    // WebSocket and 6 recommends UDP.
    if (count > transportRecommendAt) {
        return "目前 " + n + " 台 > " + limit + " 台，建議 UDP 組播：只發 1 份串流由 AP 複製，50 台也不佔滿 Wi-Fi。";
    }
    return "目前 " + n + " 台 ≤ " + limit +
           " 台，建議 WebSocket 單播：每台獨立串流、更穩定，不依賴 AP 的 multicast 支援。";
}

}  // namespace DeviceLimit

}  // namespace kalvora::app
