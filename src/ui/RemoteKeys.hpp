#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace kalvora::ui {

// The X keysym of a key the teacher pressed in the full view, for the student's keyboard:
// letters and digits by their unshifted symbol (the teacher's Shift travels as its own key),
// printable keys by their Latin-1 or Unicode keysym, and the keys that type nothing (Return,
// arrows, F1…F12, modifiers) from a table. Nothing for a key with no keysym.
std::optional<std::uint32_t> keysymOf(int qtKey, const QString& text);

}  // namespace kalvora::ui
