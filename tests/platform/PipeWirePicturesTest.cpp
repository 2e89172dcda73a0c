// Pictures read out of PipeWire buffers: row padding dropped, red and blue swapped where the
// compositor sends R,G,B,X, and a buffer smaller than its picture refused.
#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <vector>

#include "platform/wayland/PipeWirePictures.hpp"

namespace kalvora::testing {
namespace {

// Keeps a one-plane spa_buffer over its own memory, with each byte set to its offset modulo 256 so
// every copied byte can be traced back to where it came from. The chunk's claimed size is given
// apart from the memory's real size. The buffer holds pointers to its own chunk and data members,
// so a copy would still point at the original's.
struct Buffer {
    std::vector<std::uint8_t> bytes;
    spa_chunk chunk{};
    spa_data data{};
    spa_buffer buffer{};

    Buffer(int stride, int rows, std::uint32_t size)
        : bytes(static_cast<std::size_t>(stride) * rows) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        chunk.size = size;
        chunk.stride = stride;
        data.type = SPA_DATA_MemPtr;
        data.data = bytes.data();
        data.maxsize = static_cast<std::uint32_t>(bytes.size());
        data.chunk = &chunk;
        buffer.n_datas = 1;
        buffer.datas = &data;
    }
};

TEST(PipeWirePictures, RowsArriveAsPackedBgrx) {
    struct Case {
        std::uint32_t format;
        bool swapped;
    };
    for (const Case c : {Case{SPA_VIDEO_FORMAT_BGRx, false}, Case{SPA_VIDEO_FORMAT_BGRA, false},
                         Case{SPA_VIDEO_FORMAT_RGBx, true}, Case{SPA_VIDEO_FORMAT_RGBA, true}}) {
        SCOPED_TRACE(c.format);
        // Each row holds 3 pixels of 4 bytes plus 4 bytes of padding, so 32 bytes is 2 rows of 16.
        Buffer source(/*stride=*/16, /*rows=*/2, 32);  // 3 pixels a row and 4 bytes of padding
        std::vector<std::uint8_t> picture;
        ASSERT_EQ(platform::copyPicture(source.buffer, {3, 2, c.format}, picture), std::nullopt);
        // 3 by 2 pixels at 4 bytes each is 24 bytes, so the 8 padding bytes were left out.
        ASSERT_EQ(picture.size(), 24u);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                const std::uint8_t* in = source.bytes.data() + y * 16 + x * 4;
                const std::uint8_t* out = picture.data() + (y * 3 + x) * 4;
                // Only the three colour bytes are compared. The fourth byte of each output pixel
                // goes unchecked.
                EXPECT_EQ(out[0], c.swapped ? in[2] : in[0]);
                EXPECT_EQ(out[1], in[1]);
                EXPECT_EQ(out[2], c.swapped ? in[0] : in[2]);
            }
    }
}

TEST(PipeWirePictures, ABufferSmallerThanItsPictureIsRefused) {
    // A stride of 12 bytes and 24 bytes in all hold exactly 3 pixels by 2 rows.
    Buffer source(12, 2, 24);
    std::vector<std::uint8_t> picture;
    // Three rows would need 36 bytes, but the chunk claims only 24. Any returned value, rather
    // than nullopt, means the copy was refused.
    EXPECT_NE(platform::copyPicture(source.buffer, {3, 3, SPA_VIDEO_FORMAT_BGRx}, picture),
              std::nullopt);
    // Four pixels need 16 bytes a row, which is more than the stride of 12.
    EXPECT_NE(platform::copyPicture(source.buffer, {4, 2, SPA_VIDEO_FORMAT_BGRx}, picture),
              std::nullopt)
        << "a stride narrower than the picture";
}

}  // namespace
}  // namespace kalvora::testing
