/*
 * Decodes the encoder's H.264 stream with libavcodec. Each AVCC access unit is split into NAL
 * units and rewritten as one Annex B packet, with any SPS and PPS placed in front. The packet is
 * sent to the codec, and every picture the codec then returns is lent to a callback. decodeWrapped
 * first unpacks a KVHV message and then goes through decode. Impl owns the codec context, one
 * reused packet, one reused frame and the Annex B buffer.
 */
#include "capture/H264Decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

#include "protocol/H264Frame.hpp"

namespace kalvora::capture {

using runtime::ByteView;

// Walks length-prefixed units: the payload 00 00 00 02 AA BB yields one two-byte unit. An empty
// payload gives an empty list rather than nothing, and decode counts that as failed.
std::optional<std::vector<ByteView>> avccUnits(ByteView payload) {
    std::vector<ByteView> units;
    runtime::ByteReader reader(payload);
    while (!reader.atEnd()) {
        const auto length = reader.u32BE();
        if (!length || *length == 0)
            return std::nullopt;
        const auto unit = reader.take(*length);
        if (!unit)
            return std::nullopt;
        units.push_back(*unit);
    }
    return units;
}

struct H264Decoder::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    runtime::Bytes annexB;  // reused: one access unit with start codes

    // The libav free calls accept null and leave each pointer null, so a half-built decoder tears
    // down too.
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

H264Decoder::H264Decoder(int threads) : impl_(std::make_unique<Impl>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return;
    impl_->context = avcodec_alloc_context3(codec);
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
    if (!impl_->context || !impl_->packet || !impl_->frame)
        return;
    impl_->context->thread_count = threads;
    // Slice threads keep one picture out per unit; frame threads would add a frame of delay each.
    impl_->context->thread_type = FF_THREAD_SLICE;
    impl_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // A failed open frees the context, and a null context is what isOpen reports as closed.
    if (avcodec_open2(impl_->context, codec, nullptr) != 0)
        avcodec_free_context(&impl_->context);
}

H264Decoder::~H264Decoder() = default;

bool H264Decoder::isOpen() const {
    return impl_->context != nullptr;
}

H264Decoder::Result H264Decoder::decode(ByteView avcc, std::optional<ByteView> sps,
                                        std::optional<ByteView> pps,
                                        const PictureCallback& onPicture) {
    Result result;
    const auto units = avccUnits(avcc);
    if (!isOpen() || !units || units->empty()) {
        result.failed = true;
        return result;
    }
    auto& annexB = impl_->annexB;
    annexB.clear();
    // Example: a 4-byte SPS, a 3-byte PPS and one 10-byte unit make 8 + 7 + 14 = 29 bytes, with
    // the parameter sets first so the slices after them can be parsed.
    auto append = [&annexB](ByteView unit) {
        static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
        annexB.insert(annexB.end(), std::begin(startCode), std::end(startCode));
        annexB.insert(annexB.end(), unit.begin(), unit.end());
    };
    if (sps && !sps->empty())
        append(*sps);
    if (pps && !pps->empty())
        append(*pps);
    for (ByteView unit : *units)
        append(unit);

    AVPacket* packet = impl_->packet;
    // The one packet is reused: its data is released right after sending, whatever the codec
    // answered.
    if (av_new_packet(packet, static_cast<int>(annexB.size())) != 0) {
        result.failed = true;
        return result;
    }
    std::copy(annexB.begin(), annexB.end(), packet->data);
    const int sent = avcodec_send_packet(impl_->context, packet);
    av_packet_unref(packet);
    if (sent != 0) {
        result.failed = true;
        return result;
    }
    AVFrame* frame = impl_->frame;
    // Drains every picture this unit finished. A damaged picture is still counted and passed on,
    // only flagged as failed.
    while (avcodec_receive_frame(impl_->context, frame) == 0) {
        // A picture concealed from missing references is not a picture the sender made.
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0)
            result.failed = true;
        ++result.pictures;
        if (onPicture) {
            DecodedPicture picture;
            picture.width = frame->width;
            picture.height = frame->height;
            picture.isKeyframe = frame->key_frame != 0;
            picture.pictureType = av_get_picture_type_char(frame->pict_type);
            // The planes point into the codec's frame and stay valid only until the unref below.
            for (int i = 0; i < 3; ++i) {
                picture.planes[static_cast<std::size_t>(i)] = frame->data[i];
                picture.strides[static_cast<std::size_t>(i)] = frame->linesize[i];
            }
            onPicture(picture);
        }
        av_frame_unref(frame);
    }
    return result;
}

// A message that does not unpack fails without touching the codec.
H264Decoder::Result H264Decoder::decodeWrapped(ByteView kvhv, const PictureCallback& onPicture) {
    const auto unpacked = protocol::unpackH264Frame(kvhv);
    if (!unpacked)
        return Result{0, true};
    std::optional<ByteView> sps, pps;
    if (unpacked->sps)
        sps = ByteView(*unpacked->sps);
    if (unpacked->pps)
        pps = ByteView(*unpacked->pps);
    return decode(unpacked->annexB, sps, pps, onPicture);
}

// Does nothing on a decoder that never opened.
void H264Decoder::flush() {
    if (isOpen())
        avcodec_flush_buffers(impl_->context);
}

}  // namespace kalvora::capture
