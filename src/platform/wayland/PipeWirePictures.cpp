#include "platform/wayland/PipeWirePictures.hpp"

#include <linux/dma-buf.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace kalvora::platform {

namespace {

constexpr std::int64_t linearModifier = 0;  // DRM_FORMAT_MOD_LINEAR
constexpr int maximumSide = 16384;

}  // namespace

// The EnumFormat we accept, with or without the linear DMA-BUF modifier.
const spa_pod* buildVideoFormat(spa_pod_builder& b, bool dmabuf, int fps) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);

    spa_pod_frame choice{};
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    for (const std::uint32_t format :
         {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
          SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA})
        spa_pod_builder_id(&b, format);
    spa_pod_builder_pop(&b, &choice);

    if (dmabuf) {
        // Only the linear layout can be read by the CPU without the GPU's help.
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_long(&b, linearModifier);
        spa_pod_builder_long(&b, linearModifier);
        spa_pod_builder_pop(&b, &choice);
    }

    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&b, 1920, 1080);
    spa_pod_builder_rectangle(&b, 1, 1);
    spa_pod_builder_rectangle(&b, maximumSide, maximumSide);
    spa_pod_builder_pop(&b, &choice);

    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&b, 0, 1);  // variable: a picture when the screen changes
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, static_cast<std::uint32_t>(fps), 1);
    spa_pod_builder_fraction(&b, 1, 1);
    spa_pod_builder_fraction(&b, 240, 1);
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

std::string videoFormatName(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
            return "BGRx";
        case SPA_VIDEO_FORMAT_BGRA:
            return "BGRA";
        case SPA_VIDEO_FORMAT_RGBx:
            return "RGBx";
        case SPA_VIDEO_FORMAT_RGBA:
            return "RGBA";
        default:
            return "格式 " + std::to_string(format);
    }
}

void buildBufferParams(spa_pod_builder& b, bool dmabuf, const spa_pod* params[2]) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    // More than the two a producer may offer: with one of them on its way back to the
    // compositor and none free, a change drawn right then would be dropped by it.
    spa_pod_frame count{};
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_push_choice(&b, &count, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, 8);
    spa_pod_builder_int(&b, 4);
    spa_pod_builder_int(&b, 16);
    spa_pod_builder_pop(&b, &count);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_int(
        &b, dmabuf ? (1 << SPA_DATA_DmaBuf) : ((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
    const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_Header);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, sizeof(spa_meta_header));
    const spa_pod* meta = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    params[0] = buffers;
    params[1] = meta;
}

std::optional<CaptureError> copyPicture(const spa_buffer& buffer, const VideoLayout& layout,
                                        std::vector<std::uint8_t>& picture) {
    const int width = layout.width;
    const int height = layout.height;
    const std::uint32_t format = layout.format;
    const spa_data& d = buffer.datas[0];
    const int stride = d.chunk->stride != 0 ? d.chunk->stride : width * 4;
    const std::size_t needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    if (width <= 0 || height <= 0 || stride < width * 4 || d.chunk->offset + needed > d.maxsize)
        return CaptureError{"螢幕分享的畫面大小與緩衝區不符"};
    const std::uint8_t* pixels = nullptr;
    void* mapped = nullptr;
    std::size_t mappedSize = 0;
    if (d.type == SPA_DATA_DmaBuf) {
        mappedSize = d.maxsize + d.mapoffset;
        mapped = ::mmap(nullptr, mappedSize, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
        if (mapped == MAP_FAILED)
            return CaptureError{std::string("無法映射 DMA-BUF 畫面：") + std::strerror(errno)};
        dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
        ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
        pixels = static_cast<const std::uint8_t*>(mapped) + d.mapoffset + d.chunk->offset;
    } else if (d.data != nullptr) {
        pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    } else {
        return CaptureError{"螢幕分享的畫面無法讀取（緩衝區類型 " + std::to_string(d.type) + "）"};
    }

    const std::size_t row = static_cast<std::size_t>(width) * 4;
    picture.resize(row * static_cast<std::size_t>(height));
    // The conversion reads B,G,R,X: red and blue change places on the way.
    const bool swap = format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in =
            pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        std::uint8_t* out = picture.data() + static_cast<std::size_t>(y) * row;
        if (!swap) {
            std::memcpy(out, in, row);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            out[4 * x] = in[4 * x + 2];
            out[4 * x + 1] = in[4 * x + 1];
            out[4 * x + 2] = in[4 * x];
            out[4 * x + 3] = in[4 * x + 3];
        }
    }
    if (mapped != nullptr) {
        dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
        ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
        ::munmap(mapped, mappedSize);
    }
    return std::nullopt;
}

}  // namespace kalvora::platform
