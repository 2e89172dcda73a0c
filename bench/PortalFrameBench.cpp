// What one picture from the Wayland capture costs before the encoder sees it: the copy out of
// the PipeWire buffer (shared memory, as a compositor without DMA-BUF sends it) and the BGRx to
// NV12 conversion at 1080p, the work the PipeWire thread does per screen change.
#include <benchmark/benchmark.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "SmokeRun.hpp"
#include "platform/linux/BgrxFrameConverter.hpp"
#include "platform/wayland/PipeWirePictures.hpp"

namespace {

// Builds one synthetic 1080p BGRx picture, wraps it as a single-plane PipeWire buffer, then on
// each iteration times the copy out of that buffer and the NV12 conversion together, and reports
// their mean in milliseconds.
void BM_PortalFrameToNv12(benchmark::State& state) {
    constexpr int width = 1920;
    constexpr int height = 1080;
    constexpr int stride = width * 4;
    // A desktop-like picture: a backdrop with a window of text lines.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Text sits in alternating 10-row bands inside the window, and each line's length
            // varies with y; for y = 160, 16 is even and (160*137) % 900 = 320, so that row is
            // text for x from 301 to 639.
            const bool text = x > 300 && x < 1500 && y > 150 && y < 950 && (y / 10) % 2 == 0 &&
                              x < 320 + (y * 137) % 900;
            const std::uint32_t rgb = text                                          ? 0x9cdcfe
                                      : (x > 300 && x < 1500 && y > 150 && y < 950) ? 0x1e1e1e
                                                                                    : 0x2d4f6c;
            std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride + x * 4;
            // Bytes go in B, G, R, x order, so 0x9cdcfe stores 0xfe, 0xdc, 0x9c, then 0xff.
            p[0] = rgb & 0xff;
            p[1] = (rgb >> 8) & 0xff;
            p[2] = (rgb >> 16) & 0xff;
            p[3] = 0xff;
        }
    // The chunk and data describe the whole vector as one MemFd plane whose stride has no row
    // padding (7680 bytes per row).
    spa_chunk chunk{};
    chunk.size = static_cast<std::uint32_t>(pixels.size());
    chunk.stride = stride;
    spa_data data{};
    data.type = SPA_DATA_MemFd;
    data.data = pixels.data();
    data.maxsize = static_cast<std::uint32_t>(pixels.size());
    data.chunk = &chunk;
    spa_buffer buffer{};
    buffer.n_datas = 1;
    buffer.datas = &data;

    kalvora::platform::BgrxFrameConverter converter;
    std::vector<std::uint8_t> picture;
    constexpr const char* figure = "capture.portal_frame_to_nv12_ms_1080p";
    // Only the copy and conversion are added here; the variant check and DoNotOptimize stay
    // outside the timed span.
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        // A truthy result from copyPicture counts as failure and ends the run.
        if (kalvora::platform::copyPicture(buffer, {width, height, SPA_VIDEO_FORMAT_BGRx},
                                           picture)) {
            state.SkipWithError("the picture could not be read");
            return;
        }
        auto frame = converter.convert(picture.data(), stride, width, height, width, height);
        spent += std::chrono::steady_clock::now() - begin;
        if (!std::holds_alternative<kalvora::platform::SharedPixelBuffer>(frame)) {
            state.SkipWithError("the picture could not be converted");
            return;
        }
        benchmark::DoNotOptimize(std::get<kalvora::platform::SharedPixelBuffer>(frame)->planes[0]);
    }
    // The max with 1 keeps the division defined when no iteration ran.
    state.counters[figure] =
        std::chrono::duration<double, std::milli>(spent).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetLabel(std::string("figure=") + figure);
}
// MinTime is 2 s in a measuring run and 0.01 s in a smoke run.
BENCHMARK(BM_PortalFrameToNv12)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kalvora::bench::measuredOr(2.0, 0.01));

}  // namespace
