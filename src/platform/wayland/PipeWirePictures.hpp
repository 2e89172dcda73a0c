#pragma once

#include <spa/buffer/buffer.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScreenCapture.hpp"

namespace kalvora::platform {

// What the capture says to a PipeWire video stream and reads out of its buffers.

// The EnumFormat we accept: 32-bit BGRx/BGRA/RGBx/RGBA at any size, a picture when the screen
// changes and at most `fps` a second; with `dmabuf` only as a DMA-BUF of linear layout.
const spa_pod* buildVideoFormat(spa_pod_builder& b, bool dmabuf, int fps);

// The Buffers and Meta params for the negotiated format: shared memory or DMA-BUF, and the
// header that marks corrupted pictures.
void buildBufferParams(spa_pod_builder& b, bool dmabuf, const spa_pod* params[2]);

std::string videoFormatName(std::uint32_t format);

struct VideoLayout {
    int width = 0;
    int height = 0;
    std::uint32_t format = 0;  // spa_video_format
};

// Copies the picture in `buffer` into `picture` as B,G,R,X rows without padding, mapping a DMA-BUF
// for the CPU; an error when it cannot be read.
std::optional<CaptureError> copyPicture(const spa_buffer& buffer, const VideoLayout& layout,
                                        std::vector<std::uint8_t>& picture);

}  // namespace kalvora::platform
