#include "node/StreamReceiver.hpp"

#include <algorithm>
#include <cstdio>

#include "capture/H264Decoder.hpp"
#include "node/GlassProbe.hpp"
#include "protocol/H264Frame.hpp"

namespace kalvora::node {

using runtime::ByteView;

std::string_view label(VideoSource source) {
    return source == VideoSource::multicast ? "multicast" : "unicast";
}

struct StreamReceiver::Stream {
    std::unique_ptr<capture::H264Decoder> decoder;  // made at the first frame, when decoding
    GlassProbe glass;
    // Nothing that follows can be shown until a keyframe comes: the machine joined after the
    // stream began, or a frame was lost or broken.
    bool awaitingKeyframe = true;
    // A keyframe may come without its parameter sets when the stream already gave them.
    bool sawParameterSets = false;
};

StreamReceiver::StreamReceiver(Options options) : options_(std::move(options)) {}

StreamReceiver::~StreamReceiver() = default;

bool StreamReceiver::keyframeRequestDueLocked() {
    const double now = options_.monotonicNow();
    if (lastKeyframeRequestAt_ && now - *lastKeyframeRequestAt_ < keyframeRequestSpacing)
        return false;
    lastKeyframeRequestAt_ = now;
    return true;
}

void StreamReceiver::setMediaKey(std::optional<protocol::MediaKey> key) {
    std::lock_guard lock(mutex_);
    mediaKey_ = std::move(key);
    heldTags_.clear();
}

std::optional<protocol::MediaKey> StreamReceiver::mediaKey() const {
    std::lock_guard lock(mutex_);
    return mediaKey_;
}

void StreamReceiver::receiveTag(ByteView message) {
    const auto tag = protocol::MediaAuth::unpackFrameTag(message);
    std::lock_guard lock(mutex_);
    if (!tag || !mediaKey_)
        return;
    if (heldTags_.size() >= maxHeldTags)
        heldTags_.pop_front();
    heldTags_.push_back(*tag);
}

void StreamReceiver::countTagDrops(std::uint64_t dropped) {
    std::lock_guard lock(mutex_);
    activity_ = true;
    current_.tagDrops += static_cast<int>(dropped);
}

bool StreamReceiver::provenLocked(ByteView message) {
    const ByteView unit = protocol::MediaAuth::taggedBytesOf(message);
    // Only tags of the frame's length are tried, so a frame costs one check as a rule.
    for (auto it = heldTags_.begin(); it != heldTags_.end(); ++it) {
        if (it->frameLength == unit.size() &&
            protocol::MediaAuth::verifyFrame(*mediaKey_, *it, unit)) {
            heldTags_.erase(it);
            return true;
        }
    }
    return false;
}

void StreamReceiver::receive(ByteView message, VideoSource source,
                             const std::function<void()>& askForKeyframe) {
    bool ask = false;
    const std::uint64_t arrivedUs = options_.stampClockMicros ? options_.stampClockMicros() : 0;
    {
        std::lock_guard lock(mutex_);
        activity_ = true;
        // Dropped before anything reads it: a forged frame must neither be shown nor disturb
        // the real stream (no keyframe wait, no request).
        if (mediaKey_ && source == VideoSource::unicast && !provenLocked(message)) {
            ++current_.tagDrops;
            return;
        }
        current_.source = source;
        runtime::Bytes damaged;
        if (options_.damageFrames) {
            damaged.assign(message.begin(), message.end());
            for (std::size_t i = std::min<std::size_t>(damaged.size(), 40); i < damaged.size(); ++i)
                damaged[i] = static_cast<std::uint8_t>(damaged[i] ^ 0x5A);
            message = damaged;
        }
        std::string why;
        const auto frame = readVideoMessage(message, why);
        if (!frame) {
            ++current_.errors;
            ask = keyframeRequestDueLocked();
        } else {
            current_.tier = frame->tier;
            auto& slot = streams_[{source, frame->tier}];
            if (!slot)
                slot = std::make_unique<Stream>();
            Stream& stream = *slot;
            if (stream.awaitingKeyframe && !frame->isKeyframe) {
                // Not an error: a delta before the first keyframe cannot be shown by anyone.
                ++current_.awaitingKeyframe;
                ask = keyframeRequestDueLocked();
            } else {
                const int errorsBefore = current_.errors;
                acceptLocked(stream, *frame, arrivedUs, why);
                if (current_.errors != errorsBefore) {
                    stream.awaitingKeyframe = true;
                    if (stream.decoder)
                        stream.decoder->flush();
                    ask = keyframeRequestDueLocked();
                } else {
                    stream.awaitingKeyframe = false;
                }
            }
            if (frame->timestampUs && *frame->timestampUs != 0) {
                const double latencyMs = (static_cast<double>(options_.stampClockMicros()) -
                                          static_cast<double>(*frame->timestampUs)) /
                                         1000.0;
                if (latencyMs > -plausibleLatencyMs && latencyMs < plausibleLatencyMs)
                    latenciesMs_.push_back(std::max(latencyMs, 0.0));
            }
        }
    }
    if (ask && askForKeyframe)
        askForKeyframe();
}

void StreamReceiver::missed(VideoSource source, const std::function<void()>& askForKeyframe) {
    bool ask = false;
    {
        std::lock_guard lock(mutex_);
        // Nothing of this source shown yet: it waits for its first keyframe anyway.
        bool shown = false;
        for (auto& [key, stream] : streams_) {
            if (key.first != source || !stream)
                continue;
            shown = true;
            stream->awaitingKeyframe = true;
            if (stream->decoder)
                stream->decoder->flush();
        }
        ask = shown && keyframeRequestDueLocked();
    }
    if (ask && askForKeyframe)
        askForKeyframe();
}

void StreamReceiver::acceptLocked(Stream& stream, const ReceivedFrame& frame,
                                  std::uint64_t arrivedUs, std::string& why) {
    std::optional<ByteView> sps = frame.sps;
    std::optional<ByteView> pps = frame.pps;
    if (frame.isKeyframe && (!sps || !pps)) {
        // Parameter sets inside the access unit count as well as those beside it.
        const auto inBand = protocol::extractParameterSetsFromAVCC(frame.avcc);
        if (inBand.sps && inBand.pps)
            stream.sawParameterSets = true;
    }
    if (sps && pps)
        stream.sawParameterSets = true;

    if (options_.decode) {
        if (!stream.decoder)
            stream.decoder = std::make_unique<capture::H264Decoder>(1);
        PictureSize decoded;
        const auto result = stream.decoder->decode(
            frame.avcc, sps, pps,
            [this, &stream, &decoded, &frame, arrivedUs](const capture::DecodedPicture& picture) {
                decoded = {picture.width, picture.height};
                if (options_.onPicture)
                    options_.onPicture(picture);
                if (options_.onGlassChange)
                    if (const auto change = stream.glass.read(picture))
                        options_.onGlassChange(
                            GlassSighting{*change, frame.timestampUs.value_or(0), arrivedUs});
            });
        if (result.failed || result.pictures == 0) {
            why = "the decoder refused the access unit";
            ++current_.errors;
            return;
        }
        current_.size = decoded;
    } else {
        if (!avccLengthsAddUp(frame.avcc)) {
            why = "AVCC lengths do not add up";
            ++current_.errors;
            return;
        }
        if (frame.isKeyframe && !stream.sawParameterSets) {
            why = "keyframe without parameter sets";
            ++current_.errors;
            return;
        }
        if (sps) {
            if (auto size = pictureSizeFromSPS(*sps))
                current_.size = *size;
        }
    }
    ++current_.frames;
    current_.bytes += static_cast<std::int64_t>(frame.avcc.size());
    if (frame.isKeyframe)
        ++current_.keyframes;
}

StreamReceiver::Second StreamReceiver::takeSecond() {
    std::lock_guard lock(mutex_);
    Second second = current_;
    if (!latenciesMs_.empty()) {
        std::sort(latenciesMs_.begin(), latenciesMs_.end());
        second.latencyP50Ms = latenciesMs_[(latenciesMs_.size() - 1) / 2];
        second.latencyMaxMs = latenciesMs_.back();
    }
    latenciesMs_.clear();
    second.tagged = mediaKey_.has_value();
    current_.frames = current_.keyframes = current_.errors = current_.tagDrops =
        current_.awaitingKeyframe = 0;
    current_.bytes = 0;
    activity_ = false;
    return second;
}

bool StreamReceiver::hasActivity() const {
    std::lock_guard lock(mutex_);
    return activity_;
}

void StreamReceiver::reset() {
    std::lock_guard lock(mutex_);
    streams_.clear();
    lastKeyframeRequestAt_.reset();
}

std::string StreamReceiver::statsText(const Second& s) {
    char text[256];
    int n = std::snprintf(
        text, sizeof text,
        "video frames=%d keyframes=%d errors=%d width=%d height=%d tier=%s source=%s bytes=%lld",
        s.frames, s.keyframes, s.errors, s.size.width, s.size.height,
        std::string(protocol::label(s.tier)).c_str(), std::string(label(s.source)).c_str(),
        static_cast<long long>(s.bytes));
    std::string line(text, static_cast<std::size_t>(std::max(n, 0)));
    if (s.latencyP50Ms && s.latencyMaxMs) {
        n = std::snprintf(text, sizeof text, " latency_p50_ms=%.1f latency_max_ms=%.1f",
                          *s.latencyP50Ms, *s.latencyMaxMs);
        line.append(text, static_cast<std::size_t>(std::max(n, 0)));
    }
    if (s.tagged || s.tagDrops > 0)
        line += " tag_drops=" + std::to_string(s.tagDrops);
    return line;
}

}  // namespace kalvora::node
