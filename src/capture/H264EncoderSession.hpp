#pragma once

// The running half of H264Encoder: one open codec with its output thread. Included only by the
// encoder's own files.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "capture/H264Codec.hpp"
#include "capture/H264EncoderImpl.hpp"

namespace kalvora::capture::h264 {

struct Job {
    FramePtr picture;
    bool forceKeyframe = false;
    double pts = 0;
};

// One running codec with its output thread. Frames are converted to NV12 on the submitting
// thread (where the capture pipeline has time between grabs) and encoded on the output thread,
// so encode() never waits for the codec.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::uint64_t generation, CodecSettings settings, std::string renderNode,
            std::unique_ptr<Codec> codec, std::string threadLabel)
        : generation_(generation),
          pictureWidth_(settings.width),
          pictureHeight_(settings.height),
          renderNode_(std::move(renderNode)),
          threadLabel_(std::move(threadLabel)),
          codec_(std::move(codec)),
          codecSettings_(settings) {}

    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool launch(const std::shared_ptr<H264Encoder::Impl>& owner);

    // From any thread, outside the encoder's state lock.
    bool submit(const RawFrame& frame, double pts, bool forceKeyframe);

    void requestBitrate(std::int64_t bitrate);

    // Frames still queued would only produce output for a session nobody listens to any more:
    // they are dropped, and the codec is freed by the output thread as it ends.
    void close();

  private:
    void run(std::shared_ptr<H264Encoder::Impl> owner);

    // Neither encoder changes its average rate in flight: x264's reconfiguration moves only the
    // VBV limits (its ABR keeps the rate it opened with) and h264_vaapi reads the rate once. So
    // libx264 takes a rate up to the one it opened with in place, under a VBV cap (retarget);
    // any other new rate means a new codec, whose first frame is an IDR frame with its
    // parameter sets. Should the new codec fail to open, the old one keeps running.
    void applyBitrate(H264Encoder::Impl& owner, std::int64_t bitrate);

    FramePtr convert(const RawFrame& frame);

    const std::uint64_t generation_;
    const int pictureWidth_;
    const int pictureHeight_;
    const std::string renderNode_;
    const std::string threadLabel_;

    // Owned by the output thread once it runs.
    std::unique_ptr<Codec> codec_;
    CodecSettings codecSettings_;  // of the open codec, rate changes included
    bool codecProducedOutput_ = false;
    std::deque<std::pair<std::int64_t, double>> stamps_;  // codec time stamp -> caller's time
    ParameterSetCache parameterSets_;

    // The scaler is not thread-safe and encode may come from several threads.
    std::mutex convertMutex_;
    BufferPoolPtr pool_;
    ScalerPtr scaler_;
    std::array<int, 3> scalerKey_{};

    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<Job> jobs_;  // never more than maxInFlight: the slots bound it
    std::optional<std::int64_t> pendingBitrate_;
    bool closing_ = false;

    std::thread worker_;
};

}  // namespace kalvora::capture::h264
