// Throughput of the screen encoder: frames per second through H264Encoder, fed the way the
// capture pipeline feeds it (a new frame whenever fewer than two are inside the encoder), on
// synthetic screen-like video (a static desktop with text and a window moving across it).
// Side by side, where the `ffmpeg` program is installed: the same frames through the ffmpeg
// command line with the same x264 settings, and our throughput as a fraction of it, at 1080p and
// 1440p. And the latency a frame sees at the capture's own pace: encode() to its output.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SmokeRun.hpp"
#include "capture/H264Encoder.hpp"
#include "capture/QualityPresets.hpp"

extern char** environ;

using kalvora::capture::H264Encoder;
using kalvora::capture::H264EncoderOptions;
using kalvora::capture::PixelFormat;
using kalvora::capture::RawFrame;

namespace {

constexpr int frameRate = 30;
constexpr int distinctFrames = 30;

struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator<(const FrameSize& other) const {
        return std::pair(width, height) < std::pair(other.width, other.height);
    }
};

constexpr FrameSize size1080p{1920, 1080};
constexpr FrameSize size1440p{2560, 1440};

// What the automatic preset gives one receiver at this size.
std::int64_t bitrateFor(FrameSize size) {
    return kalvora::capture::computeTargetBitrate(size.width, size.height, frameRate,
                                                  kalvora::capture::BroadcastQuality::automatic, 1,
                                                  false);
}

// Luma of frame `index`: title bar, rows of "text", and a gradient window moving diagonally.
std::uint8_t screenLuma(int x, int y, int index, int frameWidth) {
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
    FrameSize size;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
    RawFrame raw() const {
        RawFrame frame;
        frame.width = size.width;
        frame.height = size.height;
        frame.format = PixelFormat::nv12;
        frame.planes = {luma.data(), chroma.data(), nullptr};
        frame.strides = {size.width, size.width, 0};
        return frame;
    }
};

// Made once per size and kept for the whole program (a few hundred MB at most).
const std::vector<Nv12Frame>& nv12Frames(FrameSize size) {
    static std::map<FrameSize, std::vector<Nv12Frame>> cache;
    auto [it, fresh] = cache.try_emplace(size);
    if (fresh) {
        const int frameWidth = size.width;
        const int frameHeight = size.height;
        std::vector<Nv12Frame>& out = it->second;
        out.resize(distinctFrames);
        for (int i = 0; i < distinctFrames; ++i) {
            Nv12Frame& f = out[static_cast<std::size_t>(i)];
            f.size = size;
            f.luma.resize(static_cast<std::size_t>(frameWidth * frameHeight));
            for (int y = 0; y < frameHeight; ++y)
                for (int x = 0; x < frameWidth; ++x)
                    f.luma[static_cast<std::size_t>(y * frameWidth + x)] =
                        screenLuma(x, y, i, frameWidth);
            f.chroma.resize(static_cast<std::size_t>(frameWidth * frameHeight / 2));
            for (int y = 0; y < frameHeight / 2; ++y)
                for (int x = 0; x < frameWidth; ++x)
                    f.chroma[static_cast<std::size_t>(y * frameWidth + x)] =
                        static_cast<std::uint8_t>(x % 2 == 0 ? 128 + y * 64 / frameHeight : 120);
        }
    }
    return it->second;
}

constexpr int frameWidth = size1080p.width;
constexpr int frameHeight = size1080p.height;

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
                    const std::uint8_t v = screenLuma(x, y, i, frameWidth);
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

    bool start(FrameSize size = size1080p) {
        return encoder_->start(size.width, size.height, frameRate, bitrateFor(size),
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
    runEncoder(state, nv12Frames(size1080p), "capture.encoder_fps_1080p");
}
BENCHMARK(BM_Encode1080p)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kalvora::bench::measuredOr(5.0, 0.01));

// The same through the BGRA path the X11 grabber delivers, colour conversion included.
void BM_Encode1080pFromBgra(benchmark::State& state) {
    runEncoder(state, bgraFrames(), "capture.encoder_bgra_fps_1080p");
}
BENCHMARK(BM_Encode1080pFromBgra)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kalvora::bench::measuredOr(5.0, 0.01));

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// This process's user and system time so far.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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

// Runs a program with its arguments (no shell) and waits; its exit status, or -1. `cpuSeconds`
// gets the user and system time it used.
int runProgram(const std::vector<std::string>& arguments, double* cpuSeconds = nullptr) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return -1;
    if (cpuSeconds != nullptr)
        *cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The x264 settings of H264Encoder as ffmpeg command-line options.
std::vector<std::string> ffmpegCommand(const std::string& ffmpeg,
                                       const std::filesystem::path& input, FrameSize size,
                                       int loops) {
    const std::int64_t bitrate = bitrateFor(size);
    const std::int64_t peakKbits = H264Encoder::peakBytesPerSecond(bitrate) * 8 / 1000;
    return {ffmpeg,
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "nv12",
            "-video_size",
            std::to_string(size.width) + "x" + std::to_string(size.height),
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
            "-x264-params",
            H264Encoder::x264Params,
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
}

// Our encoder against `ffmpeg -c:v libx264` with the same settings on the same frames, in one
// run: 300 frames a pass, opening the codec included on both sides (the command line also
// starts a process and reads the frames from a file in the page cache; a few tens of
// milliseconds). Passes run ours, theirs, theirs, ours, so that a neighbour's load drifting in
// or out over the run weighs on both sides alike. Skipped (and so absent from the figures) where
// the ffmpeg program is not installed.
void BM_EncoderVsFfmpegCli(benchmark::State& state) {
    const FrameSize size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    const std::string tag = std::to_string(size.height) + "p";
    const auto ffmpeg = findProgram("ffmpeg");
    if (!ffmpeg) {
        state.SkipWithError("the ffmpeg program is not installed: comparison skipped");
        return;
    }
    const auto& frames = nv12Frames(size);
    const std::filesystem::path input =
        std::filesystem::temp_directory_path() /
        ("kalvora-encoder-bench-" + std::to_string(::getpid()) + "-" + tag + ".nv12");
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
    const int loops = kalvora::bench::measuredOr(10, 1);  // 300 frames, 30 in a smoke run
    const std::vector<std::string> command = ffmpegCommand(*ffmpeg, input, size, loops);
    const int total = loops * distinctFrames;

    // Seconds and CPU seconds of one pass, or none when it failed.
    struct Pass {
        double seconds = 0;
        double cpu = 0;
    };
    auto runOurs = [&]() -> std::optional<Pass> {
        const double cpuBefore = processCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        Feeder feeder;
        if (!feeder.start(size))
            return std::nullopt;
        for (int i = 0; i < total; ++i)
            feeder.submit(frames[static_cast<std::size_t>(i % distinctFrames)].raw());
        if (feeder.finish() != total)
            return std::nullopt;
        return Pass{std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(),
                    processCpuSeconds() - cpuBefore};
    };
    auto runCli = [&]() -> std::optional<Pass> {
        Pass pass;
        const auto begin = std::chrono::steady_clock::now();
        if (runProgram(command, &pass.cpu) != 0)
            return std::nullopt;
        pass.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return pass;
    };

    Pass ours;
    Pass cli;
    for (auto _ : state) {
        ours = cli = Pass{};
        bool failed = false;
        for (const bool oursNow : {true, false, false, true}) {
            const auto pass = oursNow ? runOurs() : runCli();
            if (!pass) {
                state.SkipWithError(oursNow ? "the encoder did not start or lost frames"
                                            : "the ffmpeg program failed");
                failed = true;
                break;
            }
            Pass& side = oursNow ? ours : cli;
            side.seconds += pass->seconds;
            side.cpu += pass->cpu;
        }
        if (failed)
            break;
    }
    std::error_code ignored;
    std::filesystem::remove(input, ignored);
    const std::string ratio = "capture.encode_vs_ffmpeg_" + tag + "_ratio";
    const double oursFps = ours.seconds > 0 ? 2 * total / ours.seconds : 0;
    const double cliFps = cli.seconds > 0 ? 2 * total / cli.seconds : 0;
    state.counters["capture.encoder_fps_" + tag + "_side_by_side"] = oursFps;
    state.counters["capture.ffmpeg_cli_fps_" + tag] = cliFps;
    state.counters[ratio] = cliFps > 0 ? oursFps / cliFps : 0;
    // CPU time per frame beside the rates: on a machine shared with other work the rates move
    // with the neighbours' load, the CPU cost of a frame much less.
    state.counters["ours_cpu_ms_per_frame"] = ours.cpu * 1000 / (2 * total);
    state.counters["cli_cpu_ms_per_frame"] = cli.cpu * 1000 / (2 * total);
    state.SetLabel("figure=" + ratio);
}
BENCHMARK(BM_EncoderVsFfmpegCli)
    ->Args({size1080p.width, size1080p.height})
    ->Args({size1440p.width, size1440p.height})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The value below which `fraction` of the sorted samples lie (nearest rank).
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty())
        return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// What one frame waits inside the encoder when the capture feeds it at its own pace, 30 frames a
// second for five seconds: from encode() to the output callback with the frame's bytes. A frame
// the encoder sheds (two still inside) counts as lost, not in the latency.
void BM_EncodeLatency1080p(benchmark::State& state) {
    const int frames = kalvora::bench::measuredOr(5 * frameRate, frameRate / 3);
    const auto& pictures = nv12Frames(size1080p);
    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies;
    std::int64_t shed = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::vector<Clock::time_point> submitted(frames);
        std::vector<double> waited;
        waited.reserve(frames);
        H264EncoderOptions options;
        options.outputThreadLabel = "kalvora.bench.encoder";
        H264Encoder encoder(options);
        const bool started = encoder.start(
            size1080p.width, size1080p.height, frameRate, bitrateFor(size1080p),
            [&](kalvora::runtime::Bytes, bool, auto, auto, double pts) {
                const auto now = Clock::now();
                const auto index = static_cast<std::size_t>(std::llround(pts * frameRate));
                std::lock_guard lock(mutex);
                if (index < submitted.size())
                    waited.push_back(
                        std::chrono::duration<double, std::milli>(now - submitted[index]).count());
            });
        if (!started) {
            state.SkipWithError("the encoder did not start");
            return;
        }
        const auto begin = Clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(begin +
                                          std::chrono::microseconds(1'000'000LL * i / frameRate));
            {
                std::lock_guard lock(mutex);
                submitted[static_cast<std::size_t>(i)] = Clock::now();
            }
            if (!encoder.encode(pictures[static_cast<std::size_t>(i % distinctFrames)].raw(),
                                static_cast<double>(i) / frameRate))
                ++shed;
        }
        // The last frames' output: a frame takes a few tens of milliseconds at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        encoder.stop();
        std::lock_guard lock(mutex);
        latencies = waited;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["capture.encode_p50_ms_1080p"] = percentile(latencies, 0.50);
    state.counters["capture.encode_p99_ms_1080p"] = percentile(latencies, 0.99);
    state.counters["shed_frames"] = static_cast<double>(shed);
    state.SetLabel("figure=capture.encode_p50_ms_1080p");
}
BENCHMARK(BM_EncodeLatency1080p)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
