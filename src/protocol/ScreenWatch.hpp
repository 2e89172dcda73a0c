#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// How closely the teacher watches a machine's screen.
enum class WatchMode : std::uint8_t {
    off,
    thumbnail,  // a small picture when the screen changed, at most twice a second
    view,       // the whole screen at broadcast quality, for one machine at a time
};

std::string_view word(WatchMode mode);

// The payload of a watchScreen command: {"mode":"view","keyframe":true,"shown":true}. A keyframe is
// asked for when the console has no picture to build on (a card just shown, a picture that did
// not decode).
struct ScreenWatchRequest {
    static constexpr std::size_t maxBytes = 128;

    WatchMode mode = WatchMode::off;
    bool keyframe = false;
    // The full view is shown to the class (the student's tray says so).
    bool shownToClass = false;

    bool operator==(const ScreenWatchRequest&) const = default;

    std::string encoded() const;
    // Nothing for anything but an object with a known mode (a newer mode is refused rather than
    // taken for another).
    static std::optional<ScreenWatchRequest> decode(const std::optional<std::string>& payload);
};

// One encoded picture of a machine's screen on its way to the teacher (machine → console):
//   "KVSC"(4) kind(1) seq(4) captureUs(8) width(2) height(2) KVHV access unit
// Integers are big-endian; kind 1 is a thumbnail, 2 the full view. captureUs is the machine's
// monotonic clock when the picture was grabbed (only differences of it mean anything). A
// console or machine reading only the formats takes the message for a control message that
// does not parse, and drops it.
struct StudentScreenPacket {
    static constexpr std::string_view magic = "KVSC";
    static constexpr std::size_t headerSize = 21;
    // Whole messages longer than these are refused: a thumbnail keyframe at 384×216 is a few
    // kilobytes, a 1080p keyframe of a busy screen some hundred.
    static constexpr std::size_t maxThumbnailBytes = 64 * 1024;
    static constexpr std::size_t maxViewBytes = 1024 * 1024;
    static constexpr int maxThumbnailSide = 480;
    static constexpr int maxViewSide = 4096;

    WatchMode kind = WatchMode::thumbnail;  // thumbnail or view
    std::uint32_t seq = 0;
    std::uint64_t captureUs = 0;
    int width = 0;
    int height = 0;
    runtime::Bytes kvhv;

    bool operator==(const StudentScreenPacket&) const = default;

    static std::size_t maxBytes(WatchMode kind);
    // Nothing when the result would break the caps the reader enforces.
    static std::optional<runtime::Bytes> pack(WatchMode kind, std::uint32_t seq,
                                              std::uint64_t captureUs, int width, int height,
                                              runtime::ByteView kvhv);
    // Nothing for another magic, an unknown kind, a size over its kind's cap, a picture size
    // of zero or over the kind's side, or an access unit that is not a KVHV message.
    static std::optional<StudentScreenPacket> unpack(runtime::ByteView message);
    bool isKeyframe() const;
    // Whether a message (read or not) carries a keyframe, without copying it.
    static bool carriesKeyframe(runtime::ByteView message);
};

}  // namespace kalvora::protocol
