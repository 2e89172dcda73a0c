// Payload texts from relays and the teacher: the strict JSON readers and the lenient readers
// never fail otherwise than by returning nothing, and what they read re-encodes equal.
#include <cstdint>
#include <string>

#include "protocol/RelayPayloads.hpp"

using namespace kalvora::protocol;

namespace {
template <typename Payload>
void roundTrip(const std::optional<std::string>& text) {
    const auto read = decodeJSONPayload<Payload>(text);
    if (!read) return;
    const auto again = decodeJSONPayload<Payload>(encodeJSONPayload(*read));
    if (!again || !(*again == *read)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<std::string> text(std::string(reinterpret_cast<const char*>(data), size));
    roundTrip<RelayRegisterPayload>(text);
    roundTrip<RelayAssignPayload>(text);
    roundTrip<RelayTelemetryPayload>(text);
    roundTrip<RelayDegradePayload>(text);
    roundTrip<DisplayDescriptor>(text);
    (void)RelayRegisterPayload::decode(text, "fallback-id", "fallback-name");
    if (const auto degrade = RelayDegradePayload::decode(text)) {
        if (degrade->targetTier != StreamTier::primary && degrade->targetTier != StreamTier::secondary)
            __builtin_trap();
    }
    return 0;
}
