#pragma once

// H264Encoder's shared state, and how the codec's packets become the access units the encoder
// hands out. Included only by the encoder's own files.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/H264Codec.hpp"
#include "capture/H264Encoder.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/Clocks.hpp"

namespace kalvora::capture {

namespace h264 {

class Session;

using runtime::Bytes;

struct ParameterSetCache {
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
};

struct AccessUnit {
    Bytes payload;
    bool isKeyframe = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
};

// The codec's Annex B packet in the form receivers expect: AVCC without SEI, SPS and PPS, the
// parameter sets beside keyframes (from this packet or, failing that, the last ones seen).
std::optional<AccessUnit> makeAccessUnit(runtime::ByteView annexB, ParameterSetCache& cache);

}  // namespace h264

struct H264Encoder::Impl : std::enable_shared_from_this<H264Encoder::Impl> {
    explicit Impl(H264EncoderOptions opts) : options(std::move(opts)) {
        if (!options.clock)
            options.clock = runtime::Clocks::mediaSeconds;
        h264::routeLibavMessages();
    }

    bool start(int width, int height, int fps, std::int64_t bitrate, double interval,
               OutputCallback callback);
    void stop();
    void stopLocked();
    bool encode(const RawFrame& frame, std::optional<double> pts);
    void requestKeyframe();
    void updateBitrate(std::int64_t bitrate);

    // Called by a session's output thread.
    // `holdsSlot`: the packets answer a frame just submitted, whose in-flight slot they return.
    void deliver(std::uint64_t generation, std::vector<h264::PacketPtr>& packets, bool holdsSlot,
                 const std::deque<std::pair<std::int64_t, double>>& stamps, double fallbackPts,
                 h264::ParameterSetCache& parameterSets);
    void noteHardwareFailure(const std::string& renderNode, int status);
    void noteBackend(std::uint64_t generation, std::string_view name);

    H264EncoderOptions options;
    // Once h264_vaapi has failed on this machine, later starts go straight to libx264 instead of
    // failing (and logging) again.
    std::atomic<bool> hardwareUnavailable{false};

    // Serialises start, stop and updateBitrate. Taken before stateMutex, never after it.
    std::mutex lifecycleMutex;

    // Guards every field below. stateCondition is signalled when encode calls drain.
    mutable std::mutex stateMutex;
    std::condition_variable stateCondition;
    std::shared_ptr<h264::Session> session;
    // Raised by every stop. Each session carries the generation it was started in, so output of
    // a replaced session is recognised and never reaches the new owner.
    std::uint64_t sessionGeneration = 1;
    bool isStopping = false;
    // encode calls between taking a slot and handing the frame over; a stop waits for zero so
    // that nothing is inside the session when it closes.
    int activeEncodeCalls = 0;
    double lastKeyframeTime = 0;
    double keyframeInterval = H264Encoder::defaultKeyframeInterval;
    bool forceNextKeyframe = true;
    double lastForcedRequestTime = 0;
    int inFlightCount = 0;
    std::int64_t currentBitrate = 0;
    int encodedWidth = 0;
    int encodedHeight = 0;
    std::string backend;
    OutputCallback onEncoded;
};

}  // namespace kalvora::capture
