#pragma once

#include <memory>

#include "capture/VideoEncoder.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/linux/PixelBufferPool.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::capture {

// A picture for people to look at (the console's preview): packed B,G,R,A rows of width * 4
// bytes, sRGB.
struct PreviewImage {
    int width = 0;
    int height = 0;
    runtime::Bytes bgra;
};
using SharedPreviewImage = std::shared_ptr<const PreviewImage>;

// The frame as the encoder takes it; the planes stay owned by the buffer.
RawFrame rawFrameOf(const platform::PixelBuffer& buffer);

// The captured picture as an image of `width` x `height` (its own size when 0): none when the
// buffer is unusable or the conversion fails.
SharedPreviewImage makePreviewImage(const platform::PixelBuffer& buffer, int width = 0, int height = 0);

struct DecodedPicture;

// A decoded picture (4:2:0 planar) as an image of its own size, for the console's view of a
// machine's screen: none when the picture is unusable or the conversion fails.
SharedPreviewImage makePreviewImage(const DecodedPicture& picture);

// Scales NV12 pictures into pooled NV12 buffers of a fixed size the way the 720p stream wants:
// the destination is filled, the aspect ratio kept and what overhangs is cropped evenly on both
// sides. Not thread-safe (it lives on the secondary queue).
class FillCropScaler {
  public:
    FillCropScaler(int width, int height);
    ~FillCropScaler();
    FillCropScaler(const FillCropScaler&) = delete;
    FillCropScaler& operator=(const FillCropScaler&) = delete;

    int width() const { return pool_.width(); }
    int height() const { return pool_.height(); }
    // None when the source is unusable or scaling fails.
    platform::SharedPixelBuffer scale(const platform::PixelBuffer& source);

    struct Crop {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Crop&) const = default;
    };
    // The source rectangle that fills the destination: centred, even-aligned for 4:2:0.
    static Crop cropFor(int sourceWidth, int sourceHeight, int width, int height);

  private:
    platform::PixelBufferPool pool_;
    struct Scaler;
    std::unique_ptr<Scaler> scaler_;
};

}  // namespace kalvora::capture
