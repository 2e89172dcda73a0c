// Every message a peer sends is routed by its first bytes before anything else reads it. The
// first input byte picks which callbacks the receiver has set and the second, so that random
// inputs reach every row, a magic to put in front of the rest.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "net/PeerConnection.hpp"
#include "net/PeerReceiveRouting.hpp"

using namespace kalvora::net;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;

namespace {

constexpr std::string_view magics[] = {"KVS2", "APAU", "KVAU", "APVD", "KVT2",
                                       "KVFR", "",     "KVHV", "KVMA", "KVSC"};

// Pairs a magic with the smallest message size that may carry it; a message shorter than the
// minimum does not match the row even if it starts with the magic.
struct Row {
    std::string_view magic;
    std::size_t minimum;
};
// The order of these six rows gives the row numbers 0 to 5 that check's switch expects, so
// inserting or reordering rows would shift every number used there.
constexpr Row rows[] = {
    {PeerReceiveRouting::soundCastMagic, PeerReceiveRouting::soundCastMinimum},
    {PeerReceiveRouting::airPlayAudioMagic, PeerReceiveRouting::airPlayAudioMinimum},
    {PeerReceiveRouting::audioMagic, PeerReceiveRouting::audioMinimum},
    {PeerReceiveRouting::multiDisplayMagic, PeerReceiveRouting::multiDisplayMinimum},
    {PeerReceiveRouting::tier2Magic, PeerReceiveRouting::tier2Minimum},
    {PeerReceiveRouting::frameMagic, PeerReceiveRouting::frameMinimum},
};

// The row a message matches, or -1 for a control message.
int matchingRow(ByteView message) {
    // The rows are tried in table order and the first match wins, so an earlier row takes
    // precedence over a later one whose magic and minimum the message also fits.
    for (int i = 0; i < 6; ++i) {
        if (message.size() >= rows[i].minimum &&
            kalvora::runtime::startsWith(message, rows[i].magic)) {
            return i;
        }
    }
    // A frame's tag has one size only: a message of another size is a control message.
    if (message.size() == PeerReceiveRouting::mediaTagSize &&
        kalvora::runtime::startsWith(message, PeerReceiveRouting::mediaTagMagic))
        return 6;
    // Unlike the media tag, the student screen row takes any size from its minimum up.
    if (message.size() >= PeerReceiveRouting::studentScreenMinimum &&
        kalvora::runtime::startsWith(message, PeerReceiveRouting::studentScreenMagic))
        return 7;
    return -1;
}

// An empty slice passes whatever its data pointer is, since it reads no bytes; otherwise the slice
// must begin and end inside the message, e.g. 10 bytes at offset 4 of a 14-byte message pass and
// at offset 5 fail.
bool within(ByteView slice, ByteView whole) {
    return slice.empty() || (slice.data() >= whole.data() &&
                             slice.data() + slice.size() <= whole.data() + whole.size());
}

// Payloads are compared by pointer and size rather than by content, so two routings agree only if
// they pick the very same slice of the message.
bool sameRoute(const RoutedMessage& a, const RoutedMessage& b) {
    return a.route == b.route && a.payload.data() == b.payload.data() &&
           a.payload.size() == b.payload.size() && a.audio == b.audio &&
           a.airPlayAudio == b.airPlayAudio && a.multiDisplayFrame == b.multiDisplayFrame;
}

// Checks one message against the routing for the given listeners, then the wire-frame helpers,
// trapping at the first rule that fails.
void check(ByteView message, const ReceiveListeners& listeners) {
    // Routing twice and comparing shows the result depends only on the message and listeners.
    const RoutedMessage routed = PeerReceiveRouting::route(message, listeners);
    if (!sameRoute(routed, PeerReceiveRouting::route(message, listeners)))
        __builtin_trap();
    if (!within(routed.payload, message))
        __builtin_trap();
    // An empty message is dropped whatever the listeners are, and no other check applies to it.
    if (message.empty()) {
        if (routed.route != ReceiveRoute::dropped)
            __builtin_trap();
        return;
    }

    const int row = matchingRow(message);
    // True when any of the eight callbacks is set; with none set no media route may be chosen.
    const bool anyListener = listeners.soundCast || listeners.airPlayAudio || listeners.audio ||
                             listeners.multiDisplayFrame || listeners.kvt2 || listeners.frame ||
                             listeners.mediaTag || listeners.studentScreen;
    // A control message is exactly what no media row claims, whatever the listeners.
    if ((routed.route == ReceiveRoute::command) != (row < 0))
        __builtin_trap();
    // With no callbacks set, a message either stays a control message or is dropped.
    if (!anyListener && routed.route != ReceiveRoute::command &&
        routed.route != ReceiveRoute::dropped) {
        __builtin_trap();
    }

    // Each media route must come from its own row with its callback set, and its delivered bytes
    // must account for the whole message.
    switch (routed.route) {
        case ReceiveRoute::dropped:
            break;
        case ReceiveRoute::soundCast:
            if (row != 0 || !listeners.soundCast || routed.payload.size() != message.size())
                __builtin_trap();
            break;
        case ReceiveRoute::airPlayAudio:
            if (row != 1 || !listeners.airPlayAudio || !routed.airPlayAudio)
                __builtin_trap();
            // The decoded PCM plus a 28-byte header must make up the message, so no byte is
            // skipped or read twice.
            if (routed.airPlayAudio->pcm.size() + 28 != message.size())
                __builtin_trap();
            break;
        case ReceiveRoute::audio:
            if (row != 2 || !listeners.audio || !routed.audio)
                __builtin_trap();
            // The same rule as above with a 14-byte header.
            if (routed.audio->pcm.size() + 14 != message.size())
                __builtin_trap();
            break;
        case ReceiveRoute::multiDisplayFrame:
            if (row != 3 || !listeners.multiDisplayFrame || !routed.multiDisplayFrame)
                __builtin_trap();
            // Packing the decoded frame again must give back exactly as many bytes as were
            // received.
            if (routed.multiDisplayFrame->pack().size() != message.size())
                __builtin_trap();
            break;
        case ReceiveRoute::kvt2:
            if (row != 4 || !listeners.kvt2 || routed.payload.size() != message.size())
                __builtin_trap();
            break;
        case ReceiveRoute::mediaTag:
            if (row != 6 || !listeners.mediaTag || routed.payload.size() != message.size())
                __builtin_trap();
            break;
        case ReceiveRoute::studentScreen:
            if (row != 7 || !listeners.studentScreen || routed.payload.size() != message.size())
                __builtin_trap();
            break;
        // Rows 3, 4 and 5 may end as plain frames; rows 3 and 4 may do so only when their own
        // callback is unset.
        case ReceiveRoute::frame: {
            if (!listeners.frame)
                __builtin_trap();
            // The delivered bytes are always the message's tail, after its row's header.
            const std::size_t header = row == 3 ? 24 : row == 4 ? 17 : row == 5 ? 4 : SIZE_MAX;
            if (header == SIZE_MAX || (row == 3 && listeners.multiDisplayFrame) ||
                (row == 4 && listeners.kvt2)) {
                __builtin_trap();
            }
            if (routed.payload.data() + routed.payload.size() != message.data() + message.size() ||
                routed.payload.size() + header != message.size()) {
                __builtin_trap();
            }
            break;
        }
        case ReceiveRoute::command:
            // A control message is handed on whole.
            if (routed.payload.size() != message.size())
                __builtin_trap();
            break;
    }

    // The wire-frame helpers must accept anything too, and agree with each other on KVFR.
    const auto kind = PeerConnection::inspectWireFrame(message);
    const auto packed = PeerConnection::packWireFrame(message);
    // Packing adds exactly four bytes to whatever it is given.
    if (packed.wire.size() != message.size() + 4)
        __builtin_trap();
    // For a packed message of at least five bytes, inspecting the packed wire must report the same
    // keyframe and H.264 flags that packing returned.
    if (message.size() >= 5 &&
        PeerConnection::inspectWireFrame(packed.wire) !=
            PeerConnection::WireFrameKind{packed.isKeyframe, packed.isH264}) {
        __builtin_trap();
    }
    // Every message, whatever its content, must be inspected as a keyframe, as H.264, or both.
    if (!kind.isH264 && !kind.isKeyframe)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    // The whole input is first routed with no callbacks set.
    check(input, {});
    // Two bytes are needed for the selector and the magic choice below.
    if (size < 2)
        return 0;
    // Each selector bit sets one callback; for example 0x21 sets soundCast and frame only.
    const std::uint8_t selector = data[0];
    ReceiveListeners listeners;
    listeners.soundCast = (selector & 1) != 0;
    listeners.airPlayAudio = (selector & 2) != 0;
    listeners.audio = (selector & 4) != 0;
    listeners.multiDisplayFrame = (selector & 8) != 0;
    listeners.kvt2 = (selector & 16) != 0;
    listeners.frame = (selector & 32) != 0;
    listeners.mediaTag = (selector & 64) != 0;
    listeners.studentScreen = (selector & 128) != 0;
    // The bytes after the selector and the magic choice are the message used from here on.
    const ByteView rest = input.subspan(2);

    check(rest, listeners);
    // The second byte, modulo the ten table entries, chooses the magic to put in front.
    const std::string_view magic = magics[data[1] % std::size(magics)];
    Bytes prefixed(magic.begin(), magic.end());
    prefixed.insert(prefixed.end(), rest.begin(), rest.end());
    check(prefixed, listeners);
    return 0;
}
