// Throughput of the screen encoder at 1080p: frames per second through H264Encoder, fed the way
// the capture pipeline feeds it (a new frame whenever fewer than two are inside the encoder), on
// synthetic screen-like video (a static desktop with text and a window moving across it).
// Side by side, where the `ffmpeg` program is installed: the same frames through the ffmpeg
// command line with the same x264 settings, and our throughput as a fraction of it.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/H264Encoder.hpp"

extern char** environ;

using kalvora::capture::H264Encoder;
using kalvora::capture::H264EncoderOptions;
using kalvora::capture::PixelFormat;
using kalvora::capture::RawFrame;

namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;
constexpr int frameRate = 30;
constexpr std::int64_t bitrate = 10'500'000;  // the automatic preset for one receiver at 1080p
constexpr int distinctFrames = 30;

// Luma of frame `index`: title bar, rows of "text", and a gradient window moving diagonally.
std::uint8_t screenLuma(int x, int y, int index) {
    const int windowX = 300 + index * 20;
    const int windowY = 200 + index * 10;
    if (x > windowX && x < windowX + 800 && y > windowY && y < windowY + 500)
        return static_cast<std::uint8_t>(((x - windowX) * 255 / 800 + (y - windowY) / 4) & 0xFF);
    if (y < 40)
        return 60;
    if ((x / 8 + y / 16) % 5 == 0 && y % 16 < 11 && x > 100 && x < frameWidth / 2)
        return static_cast<std::uint8_t>(30 + (x * 7 + y * 3) % 40);
    return 200;
}

struct Nv12Frame {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
    RawFrame raw() const {
        RawFrame frame;
        frame.width = frameWidth;
        frame.height = frameHeight;
        frame.format = PixelFormat::nv12;
        frame.planes = {luma.data(), chroma.data(), nullptr};
        frame.strides = {frameWidth, frameWidth, 0};
        return frame;
    }
};

const std::vector<Nv12Frame>& nv12Frames() {
    static const std::vector<Nv12Frame> frames = [] {
        std::vector<Nv12Frame> out(distinctFrames);
        for (int i = 0; i < distinctFrames; ++i) {
            Nv12Frame& f = out[static_cast<std::size_t>(i)];
            f.luma.resize(static_cast<std::size_t>(frameWidth * frameHeight));
            for (int y = 0; y < frameHeight; ++y)
                for (int x = 0; x < frameWidth; ++x)
                    f.luma[static_cast<std::size_t>(y * frameWidth + x)] = screenLuma(x, y, i);
            f.chroma.resize(static_cast<std::size_t>(frameWidth * frameHeight / 2));
            for (int y = 0; y < frameHeight / 2; ++y)
                for (int x = 0; x < frameWidth; ++x)
                    f.chroma[static_cast<std::size_t>(y * frameWidth + x)] =
                        static_cast<std::uint8_t>(x % 2 == 0 ? 128 + y * 64 / frameHeight : 120);
        }
        return out;
    }();
    return frames;
}

struct BgraFrame {
    std::vector<std::uint8_t> pixels;
    RawFrame raw() const {
        RawFrame frame;
        frame.width = frameWidth;
        frame.height = frameHeight;
        frame.format = PixelFormat::bgra;
        frame.planes = {pixels.data(), nullptr, nullptr};
        frame.strides = {frameWidth * 4, 0, 0};
        return frame;
    }
};

const std::vector<BgraFrame>& bgraFrames() {
    static const std::vector<BgraFrame> frames = [] {
        std::vector<BgraFrame> out(distinctFrames);
        for (int i = 0; i < distinctFrames; ++i) {
            BgraFrame& f = out[static_cast<std::size_t>(i)];
            f.pixels.resize(static_cast<std::size_t>(frameWidth * frameHeight * 4));
            for (int y = 0; y < frameHeight; ++y) {
                for (int x = 0; x < frameWidth; ++x) {
                    const std::uint8_t v = screenLuma(x, y, i);
                    std::uint8_t* p = &f.pixels[static_cast<std::size_t>((y * frameWidth + x) * 4)];
                    p[0] = v;
                    p[1] = static_cast<std::uint8_t>(v * 3 / 4);
                    p[2] = static_cast<std::uint8_t>(255 - v / 2);
                    p[3] = 255;
                }
            }
        }
        return out;
    }();
    return frames;
}

// Submits a frame whenever fewer than two are inside the encoder, as the capture pipeline does
// when the encoder is the bottleneck, and counts what comes out.
class Feeder {
  public:
    Feeder() {
        H264EncoderOptions options;
        options.outputThreadLabel = "kalvora.bench.encoder";
        encoder_ = std::make_unique<H264Encoder>(options);
    }

    bool start() {
        return encoder_->start(frameWidth, frameHeight, frameRate, bitrate,
                               [this](kalvora::runtime::Bytes, bool, auto, auto, double) {
                                   std::lock_guard lock(mutex_);
                                   --outstanding_;
                                   ++received_;
                                   changed_.notify_all();
                               });
    }

    bool submit(const RawFrame& frame) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return outstanding_ < H264Encoder::maxInFlight; });
            ++outstanding_;
        }
        if (encoder_->encode(frame, pts_)) {
            pts_ += 1.0 / frameRate;
            return true;
        }
        std::lock_guard lock(mutex_);
        --outstanding_;
        return false;
    }

    // Waits for every submitted frame; the count of frames that came out.
    std::int64_t finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return outstanding_ == 0; });
        return received_;
    }

  private:
    std::unique_ptr<H264Encoder> encoder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int outstanding_ = 0;
    std::int64_t received_ = 0;
    double pts_ = 0;
};

template <typename Frames>
void runEncoder(benchmark::State& state, const Frames& frames, const char* figure) {
    Feeder feeder;
    if (!feeder.start()) {
        state.SkipWithError("the encoder did not start");
        return;
    }
    std::size_t next = 0;
    std::int64_t refused = 0;
    for (auto _ : state) {
        if (!feeder.submit(frames[next].raw()))
            ++refused;
        next = (next + 1) % frames.size();
    }
    const std::int64_t encoded = feeder.finish();
    if (refused > 0)
        state.SkipWithError("the encoder refused frames it had room for");
    state.counters[figure] =
        benchmark::Counter(static_cast<double>(encoded), benchmark::Counter::kIsRate);
    state.SetLabel(std::string("figure=") + figure);
}

void BM_Encode1080p(benchmark::State& state) {
    runEncoder(state, nv12Frames(), "capture.encoder_fps_1080p");
}
BENCHMARK(BM_Encode1080p)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The same through the BGRA path the X11 grabber delivers, colour conversion included.
void BM_Encode1080pFromBgra(benchmark::State& state) {
    runEncoder(state, bgraFrames(), "capture.encoder_bgra_fps_1080p");
}
BENCHMARK(BM_Encode1080pFromBgra)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(begin, end - begin)) / name;
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        begin = end + 1;
    }
    return std::nullopt;
}

// Runs a program with its arguments (no shell) and waits; its exit status, or -1.
int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Our encoder against `ffmpeg -c:v libx264` with the same settings on the same frames, in one
// run. Skipped (and so absent from the figures) where the ffmpeg program is not installed.
void BM_EncoderVsFfmpegCli1080p(benchmark::State& state) {
    const auto ffmpeg = findProgram("ffmpeg");
    if (!ffmpeg) {
        state.SkipWithError("the ffmpeg program is not installed: comparison skipped");
        return;
    }
    const auto& frames = nv12Frames();
    const std::filesystem::path input =
        std::filesystem::temp_directory_path() /
        ("kalvora-encoder-bench-" + std::to_string(::getpid()) + ".nv12");
    {
        std::ofstream out(input, std::ios::binary);
        for (const Nv12Frame& f : frames) {
            out.write(reinterpret_cast<const char*>(f.luma.data()),
                      static_cast<std::streamsize>(f.luma.size()));
            out.write(reinterpret_cast<const char*>(f.chroma.data()),
                      static_cast<std::streamsize>(f.chroma.size()));
        }
        if (!out) {
            state.SkipWithError("could not write the raw frames");
            return;
        }
    }
    constexpr int loops = 10;  // 300 frames
    const std::int64_t peakKbits = H264Encoder::peakBytesPerSecond(bitrate) * 8 / 1000;
    const std::vector<std::string> command = {
        *ffmpeg,
        "-hide_banner",
        "-loglevel",
        "error",
        "-nostdin",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "nv12",
        "-video_size",
        std::to_string(frameWidth) + "x" + std::to_string(frameHeight),
        "-framerate",
        std::to_string(frameRate),
        "-stream_loop",
        std::to_string(loops - 1),
        "-i",
        input.string(),
        "-c:v",
        "libx264",
        "-preset",
        H264Encoder::x264Preset,
        "-tune",
        "zerolatency",
        "-profile:v",
        "high",
        "-coder",
        "cabac",
        "-bf",
        "0",
        "-forced-idr",
        "1",
        "-g",
        std::to_string(H264Encoder::maxKeyframeIntervalFrames(
            frameRate, H264Encoder::defaultKeyframeInterval)),
        "-b:v",
        std::to_string(bitrate / 1000) + "k",
        "-maxrate",
        std::to_string(peakKbits) + "k",
        "-bufsize",
        std::to_string(peakKbits) + "k",
        "-f",
        "null",
        "-"};
    const int total = loops * distinctFrames;

    double ours = 0;
    double cli = 0;
    for (auto _ : state) {
        Feeder feeder;
        if (!feeder.start()) {
            state.SkipWithError("the encoder did not start");
            break;
        }
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < total; ++i)
            feeder.submit(frames[static_cast<std::size_t>(i % distinctFrames)].raw());
        const std::int64_t encoded = feeder.finish();
        ours = static_cast<double>(encoded) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

        begin = std::chrono::steady_clock::now();
        if (runProgram(command) != 0) {
            state.SkipWithError("the ffmpeg program failed");
            break;
        }
        cli =
            total / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    std::error_code ignored;
    std::filesystem::remove(input, ignored);
    state.counters["capture.encoder_fps_1080p_side_by_side"] = ours;
    state.counters["capture.ffmpeg_cli_fps_1080p"] = cli;
    state.counters["capture.encoder_vs_ffmpeg_ratio"] = cli > 0 ? ours / cli : 0;
    state.SetLabel("figure=capture.encoder_vs_ffmpeg_ratio");
}
BENCHMARK(BM_EncoderVsFfmpegCli1080p)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
