// One change of the glass benchmark's screen: a detailed full-screen picture that differs from
// change to change, with the probe patch in its corner. Shared by the X11 and the Wayland
// animators so that both desktops cost the encoder the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "node/GlassPattern.hpp"

namespace kalvora::tools {

inline std::uint32_t hashOf(std::uint32_t a, std::uint32_t b) {
    std::uint32_t h = a * 0x9e3779b1u ^ b * 0x85ebca6bu;
    h ^= h >> 15;
    h *= 0xc2b2ae35u;
    h ^= h >> 13;
    return h;
}

inline std::uint32_t rgb(int r, int g, int b) {
    auto clamp = [](int v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}

// The probe patch of change `change` over whatever the screen shows in its corner.
inline void paintProbe(std::vector<std::uint32_t>& pixels, int width, std::uint32_t change) {
    for (int y = 0; y < kalvora::glass::patchHeight; ++y)
        for (int x = 0; x < kalvora::glass::patchWidth; ++x)
            if (const int c = kalvora::glass::patchColour(change, x, y); c >= 0)
                pixels[static_cast<std::size_t>(y + kalvora::glass::originY) * width + x +
                       kalvora::glass::originX] = static_cast<std::uint32_t>(c);
}

// A full screen of change `change`: three bands whose content moves with the change, so that no
// two changes look alike and each costs what a new slide or photo costs the encoder.
inline void paintChange(std::vector<std::uint32_t>& pixels, int width, int height,
                        std::uint32_t change) {
    const int shift = static_cast<int>(change * 37 % 200);
    for (int y = 0; y < height; ++y) {
        std::uint32_t* row = &pixels[static_cast<std::size_t>(y) * width];
        for (int x = 0; x < width; ++x) {
            std::uint32_t colour;
            if (x < width / 3) {
                // Photo-like panel: smooth shapes with grain.
                const int u = (x + shift) & 255, v = (y * 2 + shift) & 255;
                const int grain =
                    static_cast<int>(hashOf(change, static_cast<std::uint32_t>(y * width + x)) &
                                     31) -
                    16;
                colour = rgb(u / 2 + v / 3 + grain, (u * v >> 8) + grain, 255 - v / 2 + grain);
            } else if (x < 2 * width / 3) {
                // Dense text-like rows: dark strokes on white, 14-pixel lines, words of varying
                // length.
                const int line = (y + shift) / 14, inLine = (y + shift) % 14;
                const int word = (x + line * 29) / 9;
                const bool ink = inLine >= 3 && inLine < 11 &&
                                 (hashOf(change + line, word) % 7) != 0 &&
                                 ((x + inLine * (word & 1)) % 3 != 0);
                colour = ink ? rgb(20, 20, 30) : rgb(250, 250, 245);
            } else {
                // Gradients in blocks.
                const int block = ((x / 160) + (y / 120) + static_cast<int>(change)) % 5;
                colour = rgb((x * 255 / width + block * 40) & 255, (y * 255 / height) & 255,
                             (block * 60 + shift) & 255);
            }
            row[x] = colour;
        }
    }
    paintProbe(pixels, width, change);
}

}  // namespace kalvora::tools
