/*
 * Turns captured frames into NV12 pictures on the submitting thread, queues them as jobs, and
 * encodes them on one worker thread that hands every result to the owning encoder's deliver.
 * launch must come first: it sizes the buffer pool that convert draws from and starts the worker.
 * queueMutex_ guards the jobs, the pending bitrate and the closing flag shared by submit,
 * requestBitrate, close and run, while convertMutex_ serialises conversions from several
 * submitting threads. The codec, its settings and the time stamps are touched only by the worker
 * once it runs, and close ends it by dropping the queue and joining or detaching the thread.
 */
#include "capture/H264EncoderSession.hpp"

#include <cmath>
#include <limits>
#include <system_error>

#include "platform/linux/NV12Conversion.hpp"
#include "runtime/StageTrace.hpp"
#include "runtime/ThreadName.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace kalvora::capture::h264 {

namespace {

// Any value outside the three cases gives AV_PIX_FMT_NONE, for which the scaler context cannot be
// made and convert returns null.
AVPixelFormat libavFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::bgra:
            return AV_PIX_FMT_BGRA;
        case PixelFormat::nv12:
            return AV_PIX_FMT_NV12;
        case PixelFormat::i420:
            return AV_PIX_FMT_YUV420P;
    }
    return AV_PIX_FMT_NONE;
}

// "encode pts_us=… start_us=… end_us=… bytes=… key=…": the picture taken at pts, and what the
// codec made of it.
void traceEncode(const Job& job, std::uint64_t startUs, const std::vector<PacketPtr>& packets) {
    // Sizes and key flags are summed over all packets of one encode call, so a call that yields
    // several packets traces as a single line and one with none traces bytes=0 key=0.
    std::size_t bytes = 0;
    bool key = false;
    for (const PacketPtr& packet : packets) {
        bytes += static_cast<std::size_t>(packet->size);
        key = key || (packet->flags & AV_PKT_FLAG_KEY) != 0;
    }
    runtime::StageTrace::note("encode pts_us=" + std::to_string(std::llround(job.pts * 1e6)) +
                              " start_us=" + std::to_string(startUs) +
                              " end_us=" + std::to_string(runtime::StageTrace::nowUs()) +
                              " bytes=" + std::to_string(bytes) + " key=" + (key ? "1" : "0"));
}

}  // namespace

bool Session::launch(const std::shared_ptr<H264Encoder::Impl>& owner) {
    // One NV12 picture at the session size with frameAlignment line padding; each pool buffer adds
    // AV_INPUT_BUFFER_PADDING_SIZE on top, and a non-positive size fails launch before any thread
    // starts.
    const int size =
        av_image_get_buffer_size(AV_PIX_FMT_NV12, pictureWidth_, pictureHeight_, frameAlignment);
    if (size <= 0)
        return false;
    pool_.reset(av_buffer_pool_init(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE,
                                    av_buffer_alloc));
    if (!pool_)
        return false;
    try {
        // The thread holds its session: one stopped from inside its own callback outlives
        // the stop until the thread has returned.
        worker_ = std::thread([self = shared_from_this(), owner] { self->run(owner); });
    } catch (const std::system_error&) {
        // The thread could not be created: no worker runs, so nothing queued would ever be encoded
        // and the caller must treat the session as failed.
        return false;
    }
    return true;
}

// Conversion runs before queueMutex_ is taken, so a slow conversion holds up only other submitters
// on convertMutex_ and never the worker; a frame converted while close runs is thrown away and
// reported as false.
bool Session::submit(const RawFrame& frame, double pts, bool forceKeyframe) {
    FramePtr picture = convert(frame);
    if (!picture)
        return false;
    {
        std::lock_guard lock(queueMutex_);
        if (closing_)
            return false;
        jobs_.push_back(Job{std::move(picture), forceKeyframe, pts});
    }
    queueCondition_.notify_one();
    return true;
}

// Only the latest request is kept: the worker takes it with the next job, so several requests
// between two frames collapse into one rate change applied at a frame boundary.
void Session::requestBitrate(std::int64_t bitrate) {
    std::lock_guard lock(queueMutex_);
    pendingBitrate_ = bitrate;
}

void Session::close() {
    {
        std::lock_guard lock(queueMutex_);
        closing_ = true;
        jobs_.clear();
    }
    queueCondition_.notify_all();
    // A session that was never launched has no thread to wait for.
    if (!worker_.joinable())
        return;
    if (worker_.get_id() == std::this_thread::get_id()) {
        // Stopped from inside its own callback: the thread ends on its own after returning.
        worker_.detach();
    } else {
        worker_.join();
    }
}

void Session::run(std::shared_ptr<H264Encoder::Impl> owner) {
    runtime::setCurrentThreadName(threadLabel_);
    std::vector<PacketPtr> packets;
    std::int64_t lastCodecPts = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        Job job;
        std::optional<std::int64_t> bitrate;
        {
            std::unique_lock lock(queueMutex_);
            // closing_ is checked before the queue, and close also empties it, so no job is
            // encoded once close has begun.
            queueCondition_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
            if (closing_)
                break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Taking the pending rate under the same lock as the job ties the change to this frame
            // and clears it so it is applied once.
            bitrate = std::exchange(pendingBitrate_, std::nullopt);
        }
        if (bitrate)
            applyBitrate(*owner, *bitrate);

        // x264's rate control reads time from the stamps, which must strictly increase.
        std::int64_t codecPts = std::llround(job.pts * ptsPerSecond);
        // Two jobs whose times round to the same codec stamp, say 5000 and 5000, are encoded as
        // 5000 and 5001.
        if (codecPts <= lastCodecPts)
            codecPts = lastCodecPts + 1;
        lastCodecPts = codecPts;
        job.picture->pts = codecPts;
        stamps_.emplace_back(codecPts, job.pts);
        // Only the last 16 stamps are kept for deliver to map packets back to the caller's times;
        // a packet whose stamp has dropped out gets the fallback time.
        if (stamps_.size() > 16)
            stamps_.pop_front();

        packets.clear();
        const std::uint64_t encodeStartUs = runtime::StageTrace::nowUs();
        // With no codec (a software reopen failed earlier) the status is an error and no packets
        // come out, but deliver below still runs so the job's slot is given back.
        int status = codec_ ? codec_->encode(job.picture.get(), job.forceKeyframe, packets)
                            : AVERROR(EINVAL);
        if (runtime::StageTrace::enabled())
            traceEncode(job, encodeStartUs, packets);
        // A hardware codec that fails before it has ever produced a packet is replaced by libx264
        // for the rest of the session; a hardware failure after output is not retried, and the
        // same picture is encoded again on the new codec as a forced keyframe.
        if (status < 0 && codec_ && codec_->isHardware() && !codecProducedOutput_) {
            owner->noteHardwareFailure(renderNode_, status);
            packets.clear();
            // If this open fails codec_ is null, and every later job takes the no-codec path
            // above.
            codec_ = Codec::openSoftware(codecSettings_, status);
            if (codec_) {
                owner->noteBackend(generation_, codec_->name());
                status = codec_->encode(job.picture.get(), true, packets);
            } else {
                logCreationFailure(status);
            }
        }
        if (!packets.empty())
            codecProducedOutput_ = true;
        // true: this job holds a slot, which deliver releases with its first packet or, when there
        // are none, after its loop; the job's own time is the fallback for unmatched packets.
        owner->deliver(generation_, packets, true, stamps_, job.pts, parameterSets_);
    }
    // The codec is freed here on the worker, after the last encode, rather than by whichever
    // thread calls close.
    codec_.reset();
}

// Builds a session-size NV12 picture by one of three paths: a plain plane copy for NV12 of the
// right size, the capture's own BGRA converter for BGRA of the right size, and swscale for
// everything else; null on any allocation or conversion failure.
FramePtr Session::convert(const RawFrame& frame) {
    std::lock_guard lock(convertMutex_);
    const int width = pictureWidth_;
    const int height = pictureHeight_;
    FramePtr picture(av_frame_alloc());
    if (!picture)
        return nullptr;
    picture->buf[0] = av_buffer_pool_get(pool_.get());
    if (picture->buf[0] == nullptr)
        return nullptr;
    picture->format = AV_PIX_FMT_NV12;
    picture->width = width;
    picture->height = height;
    if (av_image_fill_arrays(picture->data, picture->linesize, picture->buf[0]->data,
                             AV_PIX_FMT_NV12, width, height, frameAlignment) < 0) {
        return nullptr;
    }

    // The session's even size drops the last column or row of an odd-sized display; cropping
    // it keeps the picture sharp where rescaling by one pixel would blur all of it.
    int sourceWidth = frame.width;
    int sourceHeight = frame.height;
    // A 1921x1081 display into a 1920x1080 session takes the copy or BGRA path on its top-left
    // 1920x1080; a 1922-wide one still goes through swscale.
    if (sourceWidth == width + 1)
        sourceWidth = width;
    if (sourceHeight == height + 1)
        sourceHeight = height;

    if (frame.format == PixelFormat::nv12 && sourceWidth == width && sourceHeight == height) {
        // Luma is width bytes by height rows; the interleaved UV plane is also width bytes across
        // but half the rows.
        av_image_copy_plane(picture->data[0], picture->linesize[0], frame.planes[0],
                            frame.strides[0], width, height);
        av_image_copy_plane(picture->data[1], picture->linesize[1], frame.planes[1],
                            frame.strides[1], width, height / 2);
        return picture;
    }
    if (frame.format == PixelFormat::bgra && sourceWidth == width && sourceHeight == height) {
        // The capture's own full-size conversion (BT.709 video range from full-range RGB,
        // as swscale is set up below): swscale's generic path costs several times more.
        platform::convertBgrxToNv12(frame.planes[0], frame.strides[0], width, height,
                                    picture->data[0], picture->linesize[0], picture->data[1],
                                    picture->linesize[1]);
        return picture;
    }

    const AVPixelFormat sourceFormat = libavFormat(frame.format);
    // The cached context is reused when size and formats are unchanged and replaced otherwise;
    // release hands the old one to swscale, which owns it from then on.
    scaler_.reset(sws_getCachedContext(scaler_.release(), sourceWidth, sourceHeight, sourceFormat,
                                       width, height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr));
    if (!scaler_) {
        // Clearing the key makes the next context that does open get its colourspace set again.
        scalerKey_ = {};
        return nullptr;
    }
    const std::array<int, 3> key{sourceWidth, sourceHeight, static_cast<int>(sourceFormat)};
    // Colourspace details are set only when the source size or format changes, which is also the
    // only time the cached context can be a new one.
    if (key != scalerKey_) {
        // The stream is tagged BT.709 limited range; swscale converts with BT.601 unless told.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // BGRA sources are read as full-range RGB; YUV sources as limited range. The destination
        // is always limited range.
        const int sourceFullRange = frame.format == PixelFormat::bgra ? 1 : 0;
        sws_setColorspaceDetails(scaler_.get(), bt709, sourceFullRange, bt709, 0, 0, 1 << 16,
                                 1 << 16);
        scalerKey_ = key;
    }
    // swscale reads four plane pointers whatever the format.
    const std::uint8_t* sourcePlanes[4] = {frame.planes[0], frame.planes[1], frame.planes[2],
                                           nullptr};
    const int sourceStrides[4] = {frame.strides[0], frame.strides[1], frame.strides[2], 0};
    // sws_scale returns the number of output rows written; zero or a negative value means no
    // usable picture.
    if (sws_scale(scaler_.get(), sourcePlanes, sourceStrides, 0, sourceHeight, picture->data,
                  picture->linesize) <= 0) {
        return nullptr;
    }
    return picture;
}

}  // namespace kalvora::capture::h264
