#include "node/GlassProbe.hpp"

#include <cstdlib>

#include "capture/H264Decoder.hpp"
#include "node/GlassPattern.hpp"

namespace kalvora::node {

namespace {

constexpr int black = 16, white = 235;  // BT.709 limited range luma

// Mean luma inside a square, its edges left out (they carry the neighbours' ringing).
int cellMean(const capture::DecodedPicture& picture, int left, int top, int size) {
    const int margin = size / 4;
    int sum = 0, count = 0;
    for (int y = top + margin; y < top + size - margin; ++y)
        for (int x = left + margin; x < left + size - margin; ++x, ++count)
            sum += picture.luma(x, y);
    return count > 0 ? sum / count : 0;
}

bool fits(const capture::DecodedPicture& picture) {
    return picture.planes[0] != nullptr && picture.width >= glass::originX + glass::patchWidth &&
           picture.height >= glass::originY + glass::patchHeight;
}

}  // namespace

std::optional<std::uint32_t> GlassProbe::readCode(const capture::DecodedPicture& picture) {
    if (!fits(picture))
        return std::nullopt;
    std::uint32_t rows[2] = {0, 0};
    for (int row = 0; row < 2; ++row) {
        for (int bit = 0; bit < glass::codeBits; ++bit) {
            const int mean = cellMean(picture, glass::originX + bit * glass::bitCell,
                                      glass::originY + row * glass::bitCell, glass::bitCell);
            // Only a clear black or white square is a bit: a half-drawn or smeared one is not.
            if (mean > 64 && mean < 188)
                return std::nullopt;
            if (mean >= 188)
                rows[row] |= 1u << bit;
        }
    }
    const std::uint32_t mask = (1u << glass::codeBits) - 1;
    if ((rows[0] ^ rows[1]) != mask)
        return std::nullopt;
    return rows[0];
}

double GlassProbe::fieldError(const capture::DecodedPicture& picture, std::uint32_t change) {
    if (!fits(picture))
        return 255.0;
    long total = 0, count = 0;
    for (int row = 0; row < glass::fieldRows; ++row) {
        for (int column = 0; column < glass::fieldColumns; ++column) {
            const int expected = glass::fieldIsWhite(change, column, row) ? white : black;
            for (int y = 0; y < glass::fieldCell; ++y)
                for (int x = 0; x < glass::fieldCell; ++x, ++count)
                    total += std::abs(picture.luma(glass::fieldX + column * glass::fieldCell + x,
                                                   glass::fieldY + row * glass::fieldCell + y) -
                                      expected);
        }
    }
    return count > 0 ? static_cast<double>(total) / static_cast<double>(count) : 255.0;
}

std::optional<std::uint32_t> GlassProbe::read(const capture::DecodedPicture& picture) {
    const auto change = readCode(picture);
    if (!change || change == lastReported_)
        return std::nullopt;
    if (fieldError(picture, *change) > tolerance_)
        return std::nullopt;
    lastReported_ = change;
    return change;
}

}  // namespace kalvora::node
