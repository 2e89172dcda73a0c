// Reads the glass probe patch (node/GlassPattern.hpp) from decoded pictures: which change the
// picture shows, once it shows it sharply enough to read. Used by `kalvora-node --glass` for the
// glass-to-decoded benchmark; one per stream, called on the thread that decodes it.
#pragma once

#include <cstdint>
#include <optional>

namespace kalvora::capture {
struct DecodedPicture;
}

namespace kalvora::node {

class GlassProbe {
  public:
    // Mean distance, in 8-bit luma steps, that the field may keep from what was painted (black
    // 16, white 235): a picture still smeared by a starved first frame stays above it.
    static constexpr double defaultTolerance = 24.0;

    explicit GlassProbe(double tolerance = defaultTolerance) : tolerance_(tolerance) {}

    // The change `picture` shows for the first time sharply; none when it shows none, a change
    // already reported, or one still too blurred.
    std::optional<std::uint32_t> read(const capture::DecodedPicture& picture);

    // The change number the bits of `picture` carry, sharp or not.
    static std::optional<std::uint32_t> readCode(const capture::DecodedPicture& picture);
    // Mean luma distance of the field from what change `change` painted.
    static double fieldError(const capture::DecodedPicture& picture, std::uint32_t change);

  private:
    double tolerance_;
    std::optional<std::uint32_t> lastReported_;
};

}  // namespace kalvora::node
