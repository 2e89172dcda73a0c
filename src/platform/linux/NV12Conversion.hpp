#pragma once

#include <cstdint>

namespace kalvora::platform {

// Full-range 32-bit B,G,R,X pixels (X ignored) to video-range BT.709 NV12 of the same size: what
// the encoder signals in its stream. Each chroma sample is the average of its 2x2 block; an odd
// last column or row counts twice. Integer arithmetic within 1/40 of a level of the exact
// formula before rounding, so flat colours come out exactly as the formula rounds them.
//
// The capture path calls it once per frame at full screen size, where swscale's generic path
// costs several times more; scaling stays with swscale.
//
// `chroma` holds (width + 1) / 2 interleaved Cb,Cr pairs per row, (height + 1) / 2 rows.
void convertBgrxToNv12(const std::uint8_t* bgrx, int bgrxStride, int width, int height,
                       std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride);

}  // namespace kalvora::platform
