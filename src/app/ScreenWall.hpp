#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "capture/PixelConversion.hpp"
#include "protocol/ScreenWatch.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/WorkerThread.hpp"

namespace kalvora::capture {
class H264Decoder;
}

namespace kalvora::app {

// The console's side of watching the class: every machine's KVSC pictures are read, checked and
// decoded here, on a thread of its own (never the window's), and the newest picture of each
// machine and kind waits for whoever shows it.
//
// What a machine sends is outside input. A message from a machine not in the roster, over its
// kind's size cap, that does not read or does not decode, or that comes faster than the rate
// allows is dropped and counted, never shown. Each machine may have at most queuedPerMachine
// messages waiting; one more empties its queue (the pictures after a gap cannot be decoded
// anyway) and asks for a keyframe. So memory stays bounded whatever the machines send.
//
// Thread-safe; the callbacks run on the decode thread and must not block.
class ScreenWall {
  public:
    static constexpr std::size_t queuedPerMachine = 4;
    // Token buckets per machine and kind: thumbnails come at most twice a second (the keyframe
    // the console asks for may come between), the full view at up to 60 a second.
    static constexpr double thumbnailRate = 3.0;
    static constexpr double thumbnailBurst = 6.0;
    static constexpr double viewRate = 75.0;
    static constexpr double viewBurst = 30.0;
    // A machine is asked for a keyframe at most this often.
    static constexpr double keyframeAskInterval = 1.0;

    struct Picture {
        capture::SharedPreviewImage image;
        std::uint32_t seq = 0;
        std::uint64_t captureUs = 0;
        double receivedAt = 0;  // the clock when its message arrived
    };

    struct Options {
        // A machine's newest picture of this kind changed.
        std::function<void(const std::string& id, protocol::WatchMode kind)> onPicture;
        // The decoder cannot go on without a keyframe from this machine.
        std::function<void(const std::string& id, protocol::WatchMode kind)> onKeyframeNeeded;
        // Every full-view message that decoded, whole (to pass on as a broadcast).
        std::function<void(const std::string& id, const protocol::StudentScreenPacket& packet)>
            onViewPacket;
        // Every picture decoded, with when (the clock): for the console's screen log. Optional.
        std::function<void(const std::string& id, protocol::WatchMode kind, const Picture& picture,
                           double decodedAt)>
            onDecoded;
        // Monotonic seconds; the media clock when empty.
        std::function<double()> clock;
    };

    struct Counts {
        std::uint64_t shown = 0;  // pictures decoded and kept for showing
        std::uint64_t notInRoster = 0;
        std::uint64_t unreadable = 0;  // over the size cap, or not a KVSC message we read
        std::uint64_t tooFast = 0;
        std::uint64_t overflow = 0;  // dropped with a full queue
        std::uint64_t undecodable = 0;
        std::uint64_t waitingKeyframe = 0;  // dropped until the next keyframe
        bool operator==(const Counts&) const = default;
    };


    explicit ScreenWall(Options options);
    ~ScreenWall();
    ScreenWall(const ScreenWall&) = delete;
    ScreenWall& operator=(const ScreenWall&) = delete;

    // The roster: only admitted machines' pictures are read. forget() also drops what the
    // machine had waiting, its decoders and its pictures.
    void admit(const std::string& id);
    void forget(const std::string& id);

    // One KVSC message from the machine's link; returns at once.
    void submit(const std::string& id, const runtime::SharedBytes& message);

    std::optional<Picture> latest(const std::string& id, protocol::WatchMode kind) const;
    // When the machine's last picture of any kind arrived; nothing before its first.
    std::optional<double> lastPictureAt(const std::string& id) const;
    Counts counts() const;
    // Waits for every message submitted so far to be dealt with (tests, benchmarks).
    void drain();

  private:
    struct Stream {
        std::unique_ptr<capture::H264Decoder> decoder;
        double tokens = 0;
        double tokensAt = -1;
        bool awaitingKeyframe = true;
        std::optional<std::uint32_t> lastSeq;  // of the last message decoded
        double lastKeyframeAsk = -1e9;
        std::optional<Picture> latest;
    };
    struct Machine {
        Stream thumbnail;
        Stream view;
        std::deque<runtime::SharedBytes> queue;
        std::optional<double> lastPictureAt;
        bool scheduled = false;
        Stream& stream(protocol::WatchMode kind) {
            return kind == protocol::WatchMode::view ? view : thumbnail;
        }
        const Stream& stream(protocol::WatchMode kind) const {
            return kind == protocol::WatchMode::view ? view : thumbnail;
        }
    };

    double now() const;
    // Decode thread: works through the machine's queue.
    void decodeQueued(const std::string& id);
    void decodeOne(const std::string& id, const runtime::SharedBytes& message);
    // Decode thread, mutex_ not held: asks for a keyframe unless asked recently.
    void askKeyframe(const std::string& id, protocol::WatchMode kind);

    const Options options_;
    mutable std::mutex mutex_;  // guards machines_ and counts_
    std::map<std::string, std::shared_ptr<Machine>> machines_;
    Counts counts_;
    runtime::WorkerThread worker_;  // last: stopped first, while the rest still exists
};

}  // namespace kalvora::app
