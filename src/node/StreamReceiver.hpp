#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/StreamCheck.hpp"
#include "protocol/MediaAuth.hpp"
#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::capture {
class H264Decoder;
struct DecodedPicture;
}  // namespace kalvora::capture

namespace kalvora::node {

enum class VideoSource { unicast, multicast };
std::string_view label(VideoSource source);

// The receiving end of the broadcast on a stand-in machine: it takes every video message that
// arrives (by unicast from the teacher or a relay, or by multicast), decodes it or only checks its
// structure, asks the sender for a keyframe when the picture cannot go on, and counts what a
// benchmark or an end-to-end test needs per second.
//
// Each (source, tier) is a stream of its own with its own decoder: a machine that briefly gets
// two (a relay's and the teacher's, or both tiers while it is moved) must not feed one decoder
// pictures of another stream.
//
// Thread safety: receive() may be called from any thread (each connection's callback queue, the
// multicast receive thread); one mutex guards all state and is held while a frame is decoded, so
// pictures of one stream are decoded in arrival order.
// A glass benchmark change first shown sharply: which, and the access unit that showed it, for
// the benchmark's account of where the time went (stamp: when the teacher's router sent it, 0
// when unstamped; arrived: when it reached this receiver, on the same clock).
struct GlassSighting {
    std::uint32_t change = 0;
    std::uint64_t stampUs = 0;
    std::uint64_t arrivedUs = 0;
};

class StreamReceiver {
  public:
    // A machine asks again only after this long: the sender throttles too, and a flood of
    // requests from 50 machines would only load the teacher's control link.
    static constexpr double keyframeRequestSpacing = 1.0;
    // Timestamps farther from our clock than this are from a sender whose clock is not ours to
    // compare with; such frames are left out of the latency figures rather than reported absurd.
    static constexpr double plausibleLatencyMs = 60'000;

    struct Options {
        bool decode = true;
        // Monotonic seconds, for the keyframe-request spacing.
        std::function<double()> monotonicNow;
        // The clock KVT2 timestamps are read against, in microseconds: the teacher stamps frames
        // with its host's monotonic uptime, so only a node on the same host shares it.
        std::function<std::uint64_t()> stampClockMicros;
        // Called, while decoding, with each glass benchmark change a decoded picture shows
        // sharply for the first time (see GlassProbe); unset: pictures are not examined.
        std::function<void(const GlassSighting&)> onGlassChange;
        // Called, while decoding and with the receiver's lock held, with every decoded picture
        // (a viewer copies what it shows); unset: pictures are only counted.
        std::function<void(const capture::DecodedPicture& picture)> onPicture;
        // A fault made on purpose: every frame that passed its tag check is damaged behind its
        // header before it is read, as a decoder fed garbage would see it.
        bool damageFrames = false;
    };

    // What one second of receiving looked like.
    struct Second {
        int frames = 0;     // accepted: decoded, or well-formed with --decode off
        int keyframes = 0;  // of them
        int errors = 0;     // unreadable, malformed or undecodable
        int awaitingKeyframe = 0;  // arrived before the keyframe the picture starts from
        std::int64_t bytes = 0;    // of the accepted frames' pictures, as the encoder made them
        PictureSize size;   // the last known; 0x0 before any
        protocol::StreamTier tier = protocol::StreamTier::primary;  // of the last frame
        VideoSource source = VideoSource::unicast;
        std::optional<double> latencyP50Ms;
        std::optional<double> latencyMaxMs;
        // A media key was set: frames without a valid tag were dropped, this many.
        bool tagged = false;
        int tagDrops = 0;
    };

    // Tags held for frames still to come: a link sends a frame's tag just before it, and the
    // frames whose tags went ahead of them may be dropped by the link's flow control.
    static constexpr std::size_t maxHeldTags = 16;

    explicit StreamReceiver(Options options);
    ~StreamReceiver();
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    // The broadcast's media key from a signed streamStart, or none (stream stopped, or a
    // teacher that does not tag). With a key, a unicast frame is taken only when a tag message
    // received before it proves its access unit; every other frame is dropped and counted,
    // never decoded. Multicast is proven by the multicast receiver (startMulticastVideo
    // hands it this key). Forgets the held tags.
    void setMediaKey(std::optional<protocol::MediaKey> key);
    std::optional<protocol::MediaKey> mediaKey() const;
    // A tag message (MediaAuth "KVMA") from the link that sends the frames. Ignored without a
    // key or when it does not read.
    void receiveTag(runtime::ByteView message);
    // Messages the multicast receiver dropped for want of a valid tag.
    void countTagDrops(std::uint64_t dropped);

    // One video message: KVT2, KVFR (the magic may already be stripped) or KVHV. `askForKeyframe`
    // reaches whoever sent it; it is called with no lock held.
    void receive(runtime::ByteView message, VideoSource source,
                 const std::function<void()>& askForKeyframe);
    // Frames of this source were lost on the way (the multicast receiver saw a gap): what follows
    // refers to pictures this machine never had, so nothing is shown until a keyframe comes,
    // and one is asked for (no more than once a second, as for a broken frame).
    void missed(VideoSource source, const std::function<void()>& askForKeyframe);

    // The second that just ended; starts the next.
    Second takeSecond();
    // Whether anything arrived since the last takeSecond().
    bool hasActivity() const;
    // The stream stopped: the next one starts from its keyframe with fresh decoders.
    void reset();

    // "video frames=N keyframes=K errors=E width=W height=H tier=T source=S bytes=B
    // [ latency_p50_ms=X latency_max_ms=Y][ tag_drops=D]" (one line), the line the benchmarks and
    // end-to-end tests read; tag_drops only while a media key is set.
    static std::string statsText(const Second& second);

  private:
    struct Stream;
    using StreamKey = std::pair<VideoSource, protocol::StreamTier>;

    // Lock held, key set. A held tag proves the message's access unit (and is used up).
    bool provenLocked(runtime::ByteView message);
    // Lock held. True when the request should go out now.
    bool keyframeRequestDueLocked();
    // Lock held. Counts the frame as accepted or failed.
    void acceptLocked(Stream& stream, const ReceivedFrame& frame, std::uint64_t arrivedUs,
                      std::string& why);

    const Options options_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<StreamKey, std::unique_ptr<Stream>> streams_;
    std::optional<double> lastKeyframeRequestAt_;
    Second current_;
    bool activity_ = false;
    std::vector<double> latenciesMs_;
    std::optional<protocol::MediaKey> mediaKey_;
    std::deque<protocol::MediaAuth::FrameTag> heldTags_;  // oldest first
};

}  // namespace kalvora::node
