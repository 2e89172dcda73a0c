// The direct BGRX to NV12 conversion of full-size captures, against the BT.709 formula itself and
// against swscale, which converts every scaled capture: a stream must not change colour when
// its output size changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "X11CaptureTesting.hpp"
#include "platform/linux/NV12Conversion.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kalvora::testing {
namespace {

using platform::convertBgrxToNv12;

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// Full-range R'G'B' to video-range BT.709 Y'CbCr, unrounded.
struct ExactYuv {
    double y = 0;
    double cb = 0;
    double cr = 0;
};

ExactYuv bt709(double r, double g, double b) {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double luma = (kr * r + kg * g + kb * b) / 255.0;
    return ExactYuv{16 + 219 * luma, 128 + 224 * ((b / 255.0 - luma) / (2 * (1 - kb))),
                    128 + 224 * ((r / 255.0 - luma) / (2 * (1 - kr)))};
}

// A picture in the layout the X server hands over, with a filler byte that must be ignored and
// padding past each row that must not be read as pixels.
struct BgrxPicture {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> bytes;

    BgrxPicture(int w, int h) : width(w), height(h), stride(w * 4 + 12) {
        bytes.assign(static_cast<std::size_t>(stride * h), 0x5a);
    }
    void set(int x, int y, Rgb c, std::uint8_t filler = 0xff) {
        std::uint8_t* p = &bytes[static_cast<std::size_t>(y * stride + x * 4)];
        p[0] = static_cast<std::uint8_t>(c.b);
        p[1] = static_cast<std::uint8_t>(c.g);
        p[2] = static_cast<std::uint8_t>(c.r);
        p[3] = filler;
    }
    Rgb at(int x, int y) const {
        const std::uint8_t* p = &bytes[static_cast<std::size_t>(y * stride + x * 4)];
        return Rgb{p[2], p[1], p[0]};
    }
};

// NV12 planes with room past every row, filled with a marker the conversion must leave alone.
struct Nv12Picture {
    static constexpr std::uint8_t untouched = 0xa7;
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;

    Nv12Picture(int w, int h) : width(w), height(h), stride((w + 1) / 2 * 2 + 16) {
        luma.assign(static_cast<std::size_t>(stride * h), untouched);
        chroma.assign(static_cast<std::size_t>(stride * ((h + 1) / 2)), untouched);
    }
    int y(int x, int row) const { return luma[static_cast<std::size_t>(row * stride + x)]; }
    int cb(int cx, int row) const {
        return chroma[static_cast<std::size_t>(row * stride + 2 * cx)];
    }
    int cr(int cx, int row) const {
        return chroma[static_cast<std::size_t>(row * stride + 2 * cx + 1)];
    }
};

Nv12Picture convert(const BgrxPicture& source) {
    Nv12Picture out(source.width, source.height);
    convertBgrxToNv12(source.bytes.data(), source.stride, source.width, source.height,
                      out.luma.data(), out.stride, out.chroma.data(), out.stride);
    return out;
}

// As the grabber sets swscale up for scaled captures, here at the same size.
Nv12Picture convertWithSwscale(const BgrxPicture& source) {
    Nv12Picture out(source.width, source.height);
    SwsContext* scaler =
        sws_getContext(source.width, source.height, AV_PIX_FMT_BGR0, source.width, source.height,
                       AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
        ADD_FAILURE() << "swscale refused the conversion";
        return out;
    }
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    const std::uint8_t* sourcePlanes[4] = {source.bytes.data(), nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {source.stride, 0, 0, 0};
    std::uint8_t* targetPlanes[4] = {out.luma.data(), out.chroma.data(), nullptr, nullptr};
    const int targetStrides[4] = {out.stride, out.stride, 0, 0};
    sws_scale(scaler, sourcePlanes, sourceStrides, 0, source.height, targetPlanes, targetStrides);
    sws_freeContext(scaler);
    return out;
}

struct ColourCase {
    std::string name;
    Rgb rgb;
};

const ColourCase colours[] = {
    {"red", {255, 0, 0}},
    {"green", {0, 255, 0}},
    {"blue", {0, 0, 255}},
    {"white", {255, 255, 255}},
    {"black", {0, 0, 0}},
    {"grey", {128, 128, 128}},
    {"yellow", {255, 255, 0}},
    {"magenta", {255, 0, 255}},
    {"desk blue", {0x2d, 0x4f, 0x6c}},
    {"editor text", {0x9c, 0xdc, 0xfe}},
    {"near black", {1, 2, 3}},
    {"near white", {254, 253, 252}},
};

// Flat colours come out as the formula rounds them, the way swscale converts them, and the
// filler byte plays no part.
TEST(Nv12Conversion, FlatColoursMatchTheBt709FormulaAndSwscale) {
    for (const ColourCase& colour : colours) {
        SCOPED_TRACE(colour.name);
        BgrxPicture source(32, 8);
        for (int y = 0; y < source.height; ++y)
            for (int x = 0; x < source.width; ++x)
                source.set(x, y, colour.rgb, static_cast<std::uint8_t>(x * 37 + y));
        const Nv12Picture ours = convert(source);
        const Nv12Picture reference = convertWithSwscale(source);
        const ExactYuv exact = bt709(colour.rgb.r, colour.rgb.g, colour.rgb.b);
        // Inside the picture, away from where swscale's filters see the edges.
        for (const auto& [x, y] : {std::pair{8, 2}, std::pair{20, 5}}) {
            EXPECT_NEAR(ours.y(x, y), exact.y, 0.5 + 1e-6);
            EXPECT_NEAR(ours.cb(x / 2, y / 2), exact.cb, 0.5 + 1e-6);
            EXPECT_NEAR(ours.cr(x / 2, y / 2), exact.cr, 0.5 + 1e-6);
            EXPECT_NEAR(ours.y(x, y), reference.y(x, y), 1);
            EXPECT_NEAR(ours.cb(x / 2, y / 2), reference.cb(x / 2, y / 2), 1);
            EXPECT_NEAR(ours.cr(x / 2, y / 2), reference.cr(x / 2, y / 2), 1);
        }
    }
    // The ends of the ranges are exact, not one level off.
    BgrxPicture extremes(2, 2);
    extremes.set(0, 0, {255, 255, 255});
    extremes.set(1, 0, {0, 0, 0});
    extremes.set(0, 1, {255, 255, 255});
    extremes.set(1, 1, {0, 0, 0});
    const Nv12Picture out = convert(extremes);
    EXPECT_EQ(out.y(0, 0), 235);
    EXPECT_EQ(out.y(1, 0), 16);
    EXPECT_EQ(out.cb(0, 0), 128);  // the average of white and black is a grey
    EXPECT_EQ(out.cr(0, 0), 128);
}

// Every pixel's luma, and each chroma sample as the average of its 2x2 block, where an odd last
// column or row stands in for its missing neighbour. Sizes that end in odd rows and columns,
// and widths around the vector length, find the tails.
TEST(Nv12Conversion, ChromaIsTheBlockAverageAndOddEdgesAreCoveredWithoutWritingPastThem) {
    const std::pair<int, int> sizes[] = {{1, 1},  {2, 2},  {3, 3},  {5, 2}, {4, 7},
                                         {17, 3}, {33, 5}, {64, 2}, {65, 1}};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>(seed >> 24);
    };
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        BgrxPicture source(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                source.set(x, y, Rgb{next(), next(), next()}, static_cast<std::uint8_t>(next()));
        const Nv12Picture out = convert(source);

        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Rgb c = source.at(x, y);
                ASSERT_NEAR(out.y(x, y), bt709(c.r, c.g, c.b).y, 0.5 + 1e-6) << x << "," << y;
            }
            for (int x = width; x < out.stride; ++x)
                ASSERT_EQ(out.y(x, y), Nv12Picture::untouched)
                    << "luma padding at " << x << "," << y;
        }
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        for (int cy = 0; cy < chromaHeight; ++cy) {
            for (int cx = 0; cx < chromaWidth; ++cx) {
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        const Rgb c = source.at(std::min(2 * cx + dx, width - 1),
                                                std::min(2 * cy + dy, height - 1));
                        r += c.r / 4.0;
                        g += c.g / 4.0;
                        b += c.b / 4.0;
                    }
                }
                const ExactYuv exact = bt709(r, g, b);
                ASSERT_NEAR(out.cb(cx, cy), exact.cb, 0.5 + 1e-6) << cx << "," << cy;
                ASSERT_NEAR(out.cr(cx, cy), exact.cr, 0.5 + 1e-6) << cx << "," << cy;
            }
            for (int x = chromaWidth * 2; x < out.stride; ++x)
                ASSERT_EQ(out.chroma[static_cast<std::size_t>(cy * out.stride + x)],
                          Nv12Picture::untouched)
                    << "chroma padding at " << x << "," << cy;
        }
    }
}

// End to end on the X server: a capture at the display's own size (the direct conversion) and
// a scaled one (swscale) show the same colours.
TEST_F(X11CaptureTest, FullSizeAndScaledCapturesShowTheSameColours) {
    const std::uint32_t rgb[] = {0xff0000, 0x00ff00, 0x0000ff, 0x9cdcfe};
    for (int i = 0; i < 4; ++i)
        window((i % 2) * 960, (i / 2) * 540, 960, 540, rgb[i]);
    xvfb->sync();
    const std::uint32_t display = displayNamed("screen");
    auto full = service->grabFrame(display, configuration(1920, 1080));
    auto scaled = service->grabFrame(display, configuration(960, 540));
    ASSERT_TRUE(std::holds_alternative<platform::SharedPixelBuffer>(full));
    ASSERT_TRUE(std::holds_alternative<platform::SharedPixelBuffer>(scaled));
    const auto& fullFrame = *std::get<platform::SharedPixelBuffer>(full);
    const auto& scaledFrame = *std::get<platform::SharedPixelBuffer>(scaled);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Yuv a = sampleAt(fullFrame, 480 + (i % 2) * 960, 270 + (i / 2) * 540);
        const Yuv b = sampleAt(scaledFrame, 240 + (i % 2) * 480, 134 + (i / 2) * 270);
        const ExactYuv exact = bt709((rgb[i] >> 16) & 0xff, (rgb[i] >> 8) & 0xff, rgb[i] & 0xff);
        EXPECT_NEAR(a.y, exact.y, 0.5 + 1e-6);
        EXPECT_NEAR(a.u, exact.cb, 0.5 + 1e-6);
        EXPECT_NEAR(a.v, exact.cr, 0.5 + 1e-6);
        EXPECT_NEAR(a.y, b.y, 1);
        EXPECT_NEAR(a.u, b.u, 1);
        EXPECT_NEAR(a.v, b.v, 1);
    }
}

}  // namespace
}  // namespace kalvora::testing
