#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvora::protocol {

// The teacher's pointer and keyboard on a student's screen (remote help), as a remoteInput
// command's payload: {"e":[["m",X,Y],["b",BUTTON,1],["k",KEYSYM,0],...]}.
//   m: the pointer to (X, Y), both 0..65535 across the student's whole screen;
//   b: mouse button 1..9 (4 and 5 are the wheel) pressed (1) or released (0);
//   k: the X keysym pressed (1) or released (0), layout-independent.
// The student acts on it only while the same teacher views its screen, never while it is locked.
struct InputEvent {
    enum class Kind : std::uint8_t { move, button, key };
    Kind kind = Kind::move;
    std::uint32_t a = 0;  // x, button or keysym
    std::uint32_t b = 0;  // y, or 1 pressed / 0 released
    bool operator==(const InputEvent&) const = default;

    static InputEvent move(std::uint32_t x, std::uint32_t y) { return {Kind::move, x, y}; }
    static InputEvent button(std::uint32_t number, bool down) { return {Kind::button, number, down}; }
    static InputEvent key(std::uint32_t keysym, bool down) { return {Kind::key, keysym, down}; }
};

struct RemoteInput {
    static constexpr std::size_t maxEvents = 64;
    static constexpr std::size_t maxBytes = 2048;
    static constexpr std::uint32_t maxCoordinate = 65535;
    static constexpr std::uint32_t maxButton = 9;
    // Keysyms are 29-bit values.
    static constexpr std::uint32_t maxKeysym = 0x1fffffff;

    std::vector<InputEvent> events;
    bool operator==(const RemoteInput&) const = default;

    // Nothing when there are more events than maxEvents or a value is out of range.
    std::optional<std::string> encoded() const;
    // Nothing for anything but exactly that shape, within those bounds.
    static std::optional<RemoteInput> decode(const std::optional<std::string>& payload);
};

}  // namespace kalvora::protocol
