// The glass benchmark's probe reader: a change counts once its picture is sharp, never from a
// smeared or half-drawn picture, and only once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/H264Decoder.hpp"
#include "node/GlassPattern.hpp"
#include "node/GlassProbe.hpp"

using kalvora::capture::DecodedPicture;
using kalvora::node::GlassProbe;

namespace {

constexpr int width = 640, height = 200;

// A luma plane as the decoder would give it for a screen showing `change`'s patch on grey.
struct Luma {
    std::vector<std::uint8_t> plane = std::vector<std::uint8_t>(width * height, 126);

    explicit Luma(std::uint32_t change) {
        for (int y = 0; y < kalvora::glass::patchHeight; ++y)
            for (int x = 0; x < kalvora::glass::patchWidth; ++x)
                if (const int c = kalvora::glass::patchColour(change, x, y); c >= 0)
                    at(x + kalvora::glass::originX, y + kalvora::glass::originY) = c == 0xffffff
                                                                                       ? 235
                                                                                   : c == 0 ? 16
                                                                                            : 126;
    }
    std::uint8_t& at(int x, int y) { return plane[static_cast<std::size_t>(y * width + x)]; }

    // A 5x5 box blur: what a starved first frame looks like at this scale.
    void blur() {
        const std::vector<std::uint8_t> source = plane;
        for (int y = 2; y < height - 2; ++y)
            for (int x = 2; x < width - 2; ++x) {
                int sum = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                        sum += source[static_cast<std::size_t>((y + dy) * width + x + dx)];
                at(x, y) = static_cast<std::uint8_t>(sum / 25);
            }
    }

    DecodedPicture picture() const {
        DecodedPicture p;
        p.width = width;
        p.height = height;
        p.planes = {plane.data(), plane.data(), plane.data()};
        p.strides = {width, width / 2, width / 2};
        return p;
    }
};

}  // namespace

TEST(GlassProbe, ASharpPictureReportsItsChangeOnceAndTheNextChangeAgain) {
    GlassProbe probe;
    const Luma first(41), second(42);
    EXPECT_EQ(probe.read(first.picture()), 41u);
    EXPECT_EQ(probe.read(first.picture()), std::nullopt);  // the refinement of the same change
    EXPECT_EQ(probe.read(second.picture()), 42u);
}

TEST(GlassProbe, ABlurredPictureCountsOnlyOnceASharpOneFollows) {
    GlassProbe probe;
    Luma blurred(7);
    blurred.blur();
    // The bits still read (they are large squares), but the fine field is far from what was drawn.
    EXPECT_EQ(GlassProbe::readCode(blurred.picture()), 7u);
    EXPECT_GT(GlassProbe::fieldError(blurred.picture(), 7), GlassProbe::defaultTolerance);
    EXPECT_EQ(probe.read(blurred.picture()), std::nullopt);
    const Luma sharp(7);
    EXPECT_LT(GlassProbe::fieldError(sharp.picture(), 7), 1.0);
    EXPECT_EQ(probe.read(sharp.picture()), 7u);
}

TEST(GlassProbe, AHalfDrawnOrForeignPictureCarriesNoChange) {
    // The number's row of the new change over the inverse row of the old: no valid code.
    Luma mixed(9);
    const Luma old(6);
    for (int y = kalvora::glass::originY + kalvora::glass::bitCell; y < kalvora::glass::fieldY; ++y)
        for (int x = 0; x < width; ++x)
            mixed.at(x, y) = old.plane[static_cast<std::size_t>(y * width + x)];
    EXPECT_EQ(GlassProbe::readCode(mixed.picture()), std::nullopt);

    Luma grey(1);
    grey.plane.assign(grey.plane.size(), 126);
    EXPECT_EQ(GlassProbe::readCode(grey.picture()), std::nullopt);

    // A picture smaller than the patch (a scaled-down stream) is not read at all.
    DecodedPicture small = Luma(3).picture();
    small.width = 200;
    EXPECT_EQ(GlassProbe::readCode(small), std::nullopt);
}
