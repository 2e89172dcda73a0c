#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "capture/VideoEncoder.hpp"

namespace kalvora::testing {

// An encoder that writes down what the broadcaster asks of it, at the time of the injected
// clock, and answers every encode with a small made-up access unit (a keyframe when one was
// requested since the last encode). The timing rules of the broadcaster are checked against it
// in virtual time; what real frames look like is checked against the real encoder under Xvfb.
class RecordingEncoder final : public capture::VideoEncoder {
  public:
    struct Log {
        struct Encode {
            double time = 0;
            std::optional<double> pts;
            bool keyframe = false;
            int width = 0;
            int height = 0;
        };
        struct Start {
            int width = 0, height = 0, fps = 0;
            std::int64_t bitrate = 0;
            double keyframeInterval = 0;
        };
        std::mutex mutex;  // guards the lists
        std::vector<Encode> encodes;
        std::vector<Start> starts;
        std::vector<std::int64_t> bitrateUpdates;
        int stops = 0;
        int keyframeRequests = 0;
        bool failStart = false;

        std::vector<Encode> encodeList() {
            std::lock_guard lock(mutex);
            return encodes;
        }
        std::vector<Start> startList() {
            std::lock_guard lock(mutex);
            return starts;
        }
    };

    RecordingEncoder(std::shared_ptr<Log> log, std::function<double()> clock)
        : log_(std::move(log)), clock_(std::move(clock)) {}

    bool start(int width, int height, int fps, std::int64_t bitrate, double keyframeInterval,
               OutputCallback callback) override {
        std::lock_guard lock(log_->mutex);
        if (log_->failStart)
            return false;
        log_->starts.push_back({width, height, fps, bitrate, keyframeInterval});
        callback_ = std::move(callback);
        bitrate_ = bitrate;
        keyframeInterval_ = keyframeInterval;
        keyframeOwed_ = true;  // the first frame of a session is a keyframe
        running_ = true;
        return true;
    }
    void stop() override {
        std::lock_guard lock(log_->mutex);
        ++log_->stops;
        running_ = false;
        callback_ = nullptr;
    }
    bool encode(const capture::RawFrame& frame, std::optional<double> pts) override {
        OutputCallback callback;
        bool keyframe = false;
        {
            std::lock_guard lock(log_->mutex);
            if (!running_)
                return false;
            keyframe = keyframeOwed_;
            keyframeOwed_ = false;
            log_->encodes.push_back({clock_(), pts, keyframe, frame.width, frame.height});
            callback = callback_;
        }
        if (callback) {
            runtime::Bytes payload{0, 0, 0, 2, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0x88};
            std::optional<runtime::Bytes> sps, pps;
            if (keyframe) {
                sps = runtime::Bytes{0x67, 0x64};
                pps = runtime::Bytes{0x68, 0xEE};
            }
            callback(std::move(payload), keyframe, sps, pps, pts.value_or(clock_()));
        }
        return true;
    }
    void requestKeyframe() override {
        std::lock_guard lock(log_->mutex);
        ++log_->keyframeRequests;
        keyframeOwed_ = true;
    }
    void updateBitrate(std::int64_t bitrate) override {
        std::lock_guard lock(log_->mutex);
        log_->bitrateUpdates.push_back(bitrate);
        bitrate_ = bitrate;
    }
    double keyframeInterval() const override {
        std::lock_guard lock(log_->mutex);
        return keyframeInterval_;
    }
    void setKeyframeInterval(double seconds) override {
        std::lock_guard lock(log_->mutex);
        keyframeInterval_ = seconds;
    }
    std::int64_t currentBitrate() const override {
        std::lock_guard lock(log_->mutex);
        return bitrate_;
    }

  private:
    std::shared_ptr<Log> log_;
    std::function<double()> clock_;
    OutputCallback callback_;
    std::int64_t bitrate_ = 0;
    double keyframeInterval_ = 0;
    bool keyframeOwed_ = false;
    bool running_ = false;
};

}  // namespace kalvora::testing
