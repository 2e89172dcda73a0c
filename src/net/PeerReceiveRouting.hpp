#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol/AirPlayAudioPacket.hpp"
#include "protocol/AudioPacket.hpp"
#include "protocol/MultiDisplayStreamPacket.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::net {

// Where a received message goes. Each binary message begins with a four-byte magic; anything
// else is tried as a control message.
enum class ReceiveRoute {
    dropped,
    soundCast,          // onSoundCast(whole message)
    airPlayAudio,       // onAirPlayAudio(packet)
    audio,              // onAudio(pcm, format)
    multiDisplayFrame,  // onMultiDisplayFrame(packet)
    kvt2,               // onKVT2(whole message)
    mediaTag,           // onMediaTag(whole message)
    studentScreen,      // onStudentScreen(whole message): a machine's screen, for the console
    frame,    // onFrame(payload): KVFR, or KVT2 / APVD for a receiver without their callback
    command,  // CommandMessage::decode(whole message), then onCommand
};

// Which media callbacks the receiver has set: a message for an unset callback is dropped, and
// KVT2 and APVD fall back to onFrame when their own callback is unset.
struct ReceiveListeners {
    bool soundCast = false;
    bool airPlayAudio = false;
    bool audio = false;
    bool multiDisplayFrame = false;
    bool kvt2 = false;
    bool frame = false;
    bool mediaTag = false;
    bool studentScreen = false;
};

struct RoutedMessage {
    ReceiveRoute route = ReceiveRoute::dropped;
    // soundCast, kvt2, command: the whole message; frame: the bytes handed to onFrame. A view of
    // the routed message.
    runtime::ByteView payload;
    std::optional<protocol::AudioPacket> audio;
    std::optional<protocol::AirPlayAudioPacket> airPlayAudio;
    std::optional<protocol::MultiDisplayStreamPacket> multiDisplayFrame;
};

namespace PeerReceiveRouting {

inline constexpr std::string_view soundCastMagic = "KVS2";
inline constexpr std::size_t soundCastMinimum = 16;
inline constexpr std::string_view airPlayAudioMagic = "APAU";
inline constexpr std::size_t airPlayAudioMinimum = 28;
inline constexpr std::string_view audioMagic = "KVAU";
inline constexpr std::size_t audioMinimum = 15;
inline constexpr std::string_view multiDisplayMagic = "APVD";
inline constexpr std::size_t multiDisplayMinimum = 24;
inline constexpr std::string_view tier2Magic = "KVT2";
inline constexpr std::size_t tier2HeaderSize = 17;
inline constexpr std::size_t tier2Minimum = 18;
inline constexpr std::string_view frameMagic = "KVFR";
inline constexpr std::size_t frameMinimum = 5;
// A broadcast frame's tag, sent only to machines that read tags; exactly this long.
inline constexpr std::string_view mediaTagMagic = "KVMA";
inline constexpr std::size_t mediaTagSize = 36;
// A machine's screen, read only by consoles (machines drop it).
inline constexpr std::string_view studentScreenMagic = "KVSC";
inline constexpr std::size_t studentScreenMinimum = 22;

// Routes one received message by the first matching row: KVS2 ≥ 16 bytes, APAU ≥ 28, KVAU ≥ 15,
// APVD ≥ 24, KVT2 ≥ 18, KVFR ≥ 5, KVMA = 36, KVSC ≥ 22, else a control message. A message shorter than its
// row's minimum is tried against the later rows; one that matches a row but whose callback is
// unset, or that fails to unpack, is dropped (it is not tried as a control message). Pure: no
// socket, no settings; the payload is a view of `message`.
RoutedMessage route(runtime::ByteView message, const ReceiveListeners& listeners);

}  // namespace PeerReceiveRouting

}  // namespace kalvora::net
