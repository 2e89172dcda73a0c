#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/Bytes.hpp"

namespace kalvora::capture {

// A decoded picture, borrowed for the duration of the callback that receives it. Planar 4:2:0
// (Y, Cb, Cr), 8-bit, as libavcodec's H.264 decoder gives it.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool isKeyframe = false;
    char pictureType = '?';  // 'I', 'P' or 'B'
    std::array<const std::uint8_t*, 3> planes{};
    std::array<int, 3> strides{};

    int luma(int x, int y) const { return planes[0][y * strides[0] + x]; }
    int cb(int x, int y) const { return planes[1][(y / 2) * strides[1] + x / 2]; }
    int cr(int x, int y) const { return planes[2][(y / 2) * strides[2] + x / 2]; }
};

// libavcodec's H.264 decoder for the stream our encoder makes: AVCC access units with the
// parameter sets beside keyframes. Used by receiving nodes and by the tests that check what the
// encoder and the broadcaster produce. Not thread-safe: one decoder per stream and thread.
class H264Decoder {
  public:
    using PictureCallback = std::function<void(const DecodedPicture&)>;

    struct Result {
        int pictures = 0;     // pictures the access unit produced
        bool failed = false;  // the decoder refused the unit (damaged, or no parameter sets yet)
    };

    // Low delay: one picture out per access unit, as a live receiver needs.
    explicit H264Decoder(int threads = 1);
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    bool isOpen() const;
    // One access unit of 4-byte length-prefixed NAL units, with the parameter sets that travel
    // beside it (if any). A unit whose lengths do not add up counts as failed.
    Result decode(runtime::ByteView avcc, std::optional<runtime::ByteView> sps,
                  std::optional<runtime::ByteView> pps, const PictureCallback& onPicture = {});
    // A KVHV message as the broadcaster wraps it.
    Result decodeWrapped(runtime::ByteView kvhv, const PictureCallback& onPicture = {});
    // Forget references after a gap, so the next keyframe starts clean.
    void flush();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The NAL units of an AVCC access unit; nothing when a length runs past the end or is zero.
std::optional<std::vector<runtime::ByteView>> avccUnits(runtime::ByteView payload);

}  // namespace kalvora::capture
