// The probe patch of the glass-to-decoded benchmark: the screen animator paints it into every
// full-screen change it makes, a receiving node reads it back from each decoded picture. It
// carries the change's number twice (the second time inverted, so that a picture caught half
// drawn, or still smeared from the previous change, never reads as a number) and a field of
// small black and white squares drawn from that number, the way text is: the picture counts as
// showing the change only once that field is within a small tolerance of what was painted.
// Geometry in pixels of the captured screen, top left corner.
#pragma once

#include <cstdint>

namespace kalvora::glass {

constexpr int originX = 16;
constexpr int originY = 16;
constexpr int codeBits = 16;
constexpr int bitCell = 24;  // a bit: a black or white square
// The sharpness field below the two rows of bits.
constexpr int fieldX = originX;
constexpr int fieldY = originY + 2 * bitCell + 8;
constexpr int fieldCell = 4;  // text strokes at 1080p are one to four pixels wide
constexpr int fieldColumns = 96;
constexpr int fieldRows = 16;
constexpr int patchWidth = codeBits * bitCell;
constexpr int patchHeight = fieldY - originY + fieldRows * fieldCell;

// Whether bit `bit` of row `row` (0: the number, 1: its inverse) is white.
inline bool codeBitIsWhite(std::uint32_t change, int row, int bit) {
    const bool set = ((change >> bit) & 1u) != 0;
    return row == 0 ? set : !set;
}

// Whether the field's square at (column, row) is white for change `change`.
inline bool fieldIsWhite(std::uint32_t change, int column, int row) {
    std::uint32_t h = change * 0x9e3779b1u ^
                      static_cast<std::uint32_t>(row * fieldColumns + column) * 0x85ebca6bu;
    h ^= h >> 15;
    h *= 0xc2b2ae35u;
    h ^= h >> 13;
    return (h & 1u) != 0;
}

// The colour (0xRRGGBB) of the patch at (x, y), relative to its top left corner; -1 outside the
// drawn parts, where the background shows.
inline int patchColour(std::uint32_t change, int x, int y) {
    const int ay = y + originY;
    if (ay < fieldY - 8) {
        const int row = y / bitCell, bit = x / bitCell;
        if (row < 2 && bit < codeBits)
            return codeBitIsWhite(change, row, bit) ? 0xffffff : 0x000000;
        return -1;
    }
    if (ay < fieldY)
        return 0x808080;
    const int column = x / fieldCell, row = (ay - fieldY) / fieldCell;
    if (column < fieldColumns && row < fieldRows)
        return fieldIsWhite(change, column, row) ? 0xffffff : 0x000000;
    return 0x808080;
}

}  // namespace kalvora::glass
