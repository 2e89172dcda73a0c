/*
 * Classifies one received message by its leading magic and minimum length, trying the rows in a
 * fixed order and falling through to a control message when none matches. The result names a route
 * and carries either a view of the bytes to pass on or the unpacked packet; the receive side then
 * posts it to the matching callback. Which route wins depends on which callbacks are set, so the
 * same bytes may be dropped, unpacked or passed on whole.
 */
#include "net/PeerReceiveRouting.hpp"

namespace kalvora::net::PeerReceiveRouting {

using runtime::ByteView;

namespace {

bool matches(ByteView message, std::string_view magic, std::size_t minimum) {
    return message.size() >= minimum && runtime::startsWith(message, magic);
}

}  // namespace

RoutedMessage route(ByteView message, const ReceiveListeners& listeners) {
    RoutedMessage out;
    // An empty message is dropped, not tried as a control message.
    if (message.empty())
        return out;

    if (matches(message, soundCastMagic, soundCastMinimum)) {
        // Cast audio is passed on whole: the receiver decodes it on its own audio queue.
        if (listeners.soundCast) {
            out.route = ReceiveRoute::soundCast;
            out.payload = message;
        }
        return out;
    }
    if (matches(message, airPlayAudioMagic, airPlayAudioMinimum)) {
        // The packet is unpacked only when a listener exists; if unpacking fails, the route stays
        // dropped.
        if (!listeners.airPlayAudio)
            return out;
        out.airPlayAudio = protocol::AirPlayAudioPacket::unpack(message);
        if (out.airPlayAudio)
            out.route = ReceiveRoute::airPlayAudio;
        return out;
    }
    if (matches(message, audioMagic, audioMinimum)) {
        if (!listeners.audio)
            return out;
        out.audio = protocol::unpackAudio(message);
        if (out.audio)
            out.route = ReceiveRoute::audio;
        return out;
    }
    if (matches(message, multiDisplayMagic, multiDisplayMinimum)) {
        // APVD is unpacked even when only onFrame is set, so a malformed packet is dropped before
        // it reaches onFrame.
        if (!listeners.multiDisplayFrame && !listeners.frame)
            return out;
        auto packet = protocol::MultiDisplayStreamPacket::unpack(message);
        if (!packet)
            return out;
        if (listeners.multiDisplayFrame) {
            out.route = ReceiveRoute::multiDisplayFrame;
            out.multiDisplayFrame = std::move(packet);
        } else {
            // The video data is everything after the fixed header; a view avoids a second copy.
            out.route = ReceiveRoute::frame;
            out.payload = message.subspan(protocol::MultiDisplayStreamPacket::headerSize);
        }
        return out;
    }
    if (matches(message, tier2Magic, tier2Minimum)) {
        if (listeners.kvt2) {
            out.route = ReceiveRoute::kvt2;
            out.payload = message;
        } else if (listeners.frame && message.size() > tier2HeaderSize) {
            out.route = ReceiveRoute::frame;
            out.payload = message.subspan(tier2HeaderSize);
        }
        return out;
    }
    if (matches(message, frameMagic, frameMinimum)) {
        if (listeners.frame) {
            out.route = ReceiveRoute::frame;
            out.payload = message.subspan(frameMagic.size());
        }
        return out;
    }
    // KVMA must be exactly 36 bytes. At any other length it does not match KVSC either, so it ends
    // up as a control message.
    if (message.size() == mediaTagSize && matches(message, mediaTagMagic, mediaTagSize)) {
        if (listeners.mediaTag) {
            out.route = ReceiveRoute::mediaTag;
            out.payload = message;
        }
        return out;
    }
    if (matches(message, studentScreenMagic, studentScreenMinimum)) {
        // Unpacked by the console's own reader, which counts what it refuses.
        if (listeners.studentScreen) {
            out.route = ReceiveRoute::studentScreen;
            out.payload = message;
        }
        return out;
    }
    // Anything unmatched reaches command decoding whole, including a known magic too short for its
    // row, such as a 10-byte KVS2 message.
    out.route = ReceiveRoute::command;
    out.payload = message;
    return out;
}

}  // namespace kalvora::net::PeerReceiveRouting
