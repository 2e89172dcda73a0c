#include "platform/linux/NV12Conversion.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace kalvora::platform {

namespace {

// Coefficients of BT.709 (Kr 0.2126, Kb 0.0722) from full-range RGB to video range, in units of
// 2^-14. Chroma's green coefficient is derived so that each chroma row sums to zero: every grey
// lands exactly on 128.
constexpr int fractionBits = 14;
constexpr double scale = 1 << fractionBits;
constexpr double lumaRange = 219.0 / 255.0;
constexpr double chromaRange = 224.0 / 255.0;
constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
constexpr double kg = 1.0 - kr - kb;

constexpr int fixed(double value) {
    return value < 0 ? -static_cast<int>(-value * scale + 0.5)
                     : static_cast<int>(value * scale + 0.5);
}

constexpr int yR = fixed(kr * lumaRange);
constexpr int yG = fixed(kg * lumaRange);
constexpr int yB = fixed(kb * lumaRange);
constexpr int cbR = fixed(-kr / (2 * (1 - kb)) * chromaRange);
constexpr int cbB = fixed(0.5 * chromaRange);
constexpr int cbG = -cbR - cbB;
constexpr int crR = fixed(0.5 * chromaRange);
constexpr int crB = fixed(-kb / (2 * (1 - kr)) * chromaRange);
constexpr int crG = -crR - crB;

constexpr int lumaBias = (16 << fractionBits) + (1 << (fractionBits - 1));
// Chroma works on sums of four pixels: two more fraction bits.
constexpr int chromaBits = fractionBits + 2;
constexpr int chromaBias = (128 << chromaBits) + (1 << (chromaBits - 1));

static_assert(std::endian::native == std::endian::little,
              "pixels are split from 32-bit words whose lowest byte is blue");

// Pixels are read as whole 32-bit words (memcpy, so alignment and aliasing stay defined) and
// split with shifts and masks: contiguous loads the vectoriser turns into full-width lanes,
// where byte-wise B,G,R reads would need shuffles it often gives up on.
[[gnu::always_inline]] inline std::uint32_t pixelAt(const std::uint8_t* row, int x) {
    std::uint32_t value;
    std::memcpy(&value, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof value);
    return value;
}

[[gnu::always_inline]] inline void lumaRow(const std::uint8_t* __restrict source,
                                           std::uint8_t* __restrict target, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t pixel = pixelAt(source, x);
        const int b = static_cast<int>(pixel & 0xff);
        const int g = static_cast<int>((pixel >> 8) & 0xff);
        const int r = static_cast<int>((pixel >> 16) & 0xff);
        target[x] =
            static_cast<std::uint8_t>((yR * r + yG * g + yB * b + lumaBias) >> fractionBits);
    }
}

[[gnu::always_inline]] inline void chromaPair(std::uint32_t blueRed, std::uint32_t greenX,
                                              std::uint8_t* target) {
    const int b = static_cast<int>(blueRed & 0xffff);
    const int r = static_cast<int>(blueRed >> 16);
    const int g = static_cast<int>(greenX & 0xffff);
    target[0] = static_cast<std::uint8_t>((cbR * r + cbG * g + cbB * b + chromaBias) >> chromaBits);
    target[1] = static_cast<std::uint8_t>((crR * r + crG * g + crB * b + chromaBias) >> chromaBits);
}

// The masks keep B and R (and G) in separate 16-bit halves, so four pixels add up in one
// 32-bit sum per pair of channels without carrying into each other (4 x 255 < 2^16).
constexpr std::uint32_t evenBytes = 0x00ff00ff;

[[gnu::always_inline]] inline void chromaRow(const std::uint8_t* __restrict top,
                                             const std::uint8_t* __restrict bottom,
                                             std::uint8_t* __restrict target, int width) {
    const int pairs = width / 2;
    for (int i = 0; i < pairs; ++i) {
        const std::uint32_t a = pixelAt(top, 2 * i);
        const std::uint32_t b = pixelAt(top, 2 * i + 1);
        const std::uint32_t c = pixelAt(bottom, 2 * i);
        const std::uint32_t d = pixelAt(bottom, 2 * i + 1);
        const std::uint32_t blueRed =
            (a & evenBytes) + (b & evenBytes) + (c & evenBytes) + (d & evenBytes);
        const std::uint32_t greenX = ((a >> 8) & evenBytes) + ((b >> 8) & evenBytes) +
                                     ((c >> 8) & evenBytes) + ((d >> 8) & evenBytes);
        chromaPair(blueRed, greenX, target + 2 * i);
    }
    if (width % 2 != 0) {
        const std::uint32_t a = pixelAt(top, width - 1);
        const std::uint32_t c = pixelAt(bottom, width - 1);
        const std::uint32_t blueRed = 2 * ((a & evenBytes) + (c & evenBytes));
        const std::uint32_t greenX = 2 * (((a >> 8) & evenBytes) + ((c >> 8) & evenBytes));
        chromaPair(blueRed, greenX, target + 2 * pairs);
    }
}

// Two rows at a time, while both are still in the cache from their luma pass.
[[gnu::always_inline]] inline void convertRows(const std::uint8_t* bgrx, int bgrxStride, int width, int height,
                                               std::uint8_t* luma, int lumaStride, std::uint8_t* chroma,
                                               int chromaStride) {
    for (int y = 0; y < height; y += 2) {
        const std::uint8_t* top = bgrx + static_cast<std::ptrdiff_t>(y) * bgrxStride;
        const bool pair = y + 1 < height;
        const std::uint8_t* bottom = pair ? top + bgrxStride : top;
        lumaRow(top, luma + static_cast<std::ptrdiff_t>(y) * lumaStride, width);
        if (pair)
            lumaRow(bottom, luma + static_cast<std::ptrdiff_t>(y + 1) * lumaStride, width);
        chromaRow(top, bottom, chroma + static_cast<std::ptrdiff_t>(y / 2) * chromaStride, width);
    }
}

void convertPortable(const std::uint8_t* bgrx, int bgrxStride, int width, int height, std::uint8_t* luma,
                     int lumaStride, std::uint8_t* chroma, int chromaStride) {
    convertRows(bgrx, bgrxStride, width, height, luma, lumaStride, chroma, chromaStride);
}

// Without AVX2 the 32-bit multiplies are emulated and the conversion takes twice as long, so the
// loops are built twice and the processor's support picks one. The choice is a plain flag read
// once, not an ifunc (target_clones): ThreadSanitizer's runtime is not up yet when ifunc
// resolvers run, and its builds crash at start-up.
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void convertAvx2(const std::uint8_t* bgrx, int bgrxStride, int width, int height,
                                         std::uint8_t* luma, int lumaStride, std::uint8_t* chroma,
                                         int chromaStride) {
    convertRows(bgrx, bgrxStride, width, height, luma, lumaStride, chroma, chromaStride);
}

bool hasAvx2() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
}
#endif

}  // namespace

void convertBgrxToNv12(const std::uint8_t* bgrx, int bgrxStride, int width, int height,
                       std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride) {
    if (width <= 0 || height <= 0)
        return;
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAvx2())
        return convertAvx2(bgrx, bgrxStride, width, height, luma, lumaStride, chroma, chromaStride);
#endif
    convertPortable(bgrx, bgrxStride, width, height, luma, lumaStride, chroma, chromaStride);
}

}  // namespace kalvora::platform
