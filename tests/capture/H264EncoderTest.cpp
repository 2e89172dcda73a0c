// The real encoder against the real libavcodec H.264 decoder, on small frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/H264Decoder.hpp"
#include "capture/H264Encoder.hpp"
#include "support/DiagLogTail.hpp"

using kalvora::capture::avccUnits;
using kalvora::capture::H264Encoder;
using kalvora::capture::H264EncoderOptions;
using kalvora::capture::PixelFormat;
using kalvora::capture::RawFrame;
using kalvora::runtime::ByteReader;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;
using kalvora::testing::DiagLogTail;

namespace {

// Shared settings for most tests. Both sides are even, so a start at exactly this size is expected
// to encode at this size with no rounding down.
constexpr int width = 320;
constexpr int height = 240;
constexpr int fps = 30;
constexpr std::int64_t bitrate = 2'000'000;
// Upper bound for each waitFor, so a lost output fails the test instead of hanging it.
constexpr auto outputTimeout = std::chrono::seconds(20);

// One callback invocation, stored as received: the AVCC payload, the keyframe flag, the SPS and
// PPS passed beside the payload, and the pts handed to encode.
struct Output {
    Bytes payload;
    bool isKeyframe = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    double pts = 0;
};

// Collects encoder output across threads. mutex_ guards received_ and holding_. changed_ wakes
// both waitFor callers and a callback parked by hold(true).
class Outputs {
  public:
    // The lambda captures this, so an Outputs must outlive every encoder session that was given
    // its callback.
    H264Encoder::OutputCallback callback() {
        return [this](Bytes payload, bool isKeyframe, std::optional<Bytes> sps,
                      std::optional<Bytes> pps, double pts) {
            // The lock stays held from the push through the wait. The wait releases it while
            // parked, which lets hold(false) and waitFor get in.
            std::unique_lock lock(mutex_);
            received_.push_back(
                Output{std::move(payload), isKeyframe, std::move(sps), std::move(pps), pts});
            changed_.notify_all();
            // A test may hold the output thread here to keep frames inside the encoder.
            changed_.wait(lock, [&] { return !holding_; });
        };
    }
    // Counts are cumulative over the object's life, so callers pass an absolute target such as
    // size() + 1. Returns false if the count is not reached within outputTimeout.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, outputTimeout, [&] { return received_.size() >= count; });
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    // Returns a copy, so tests can inspect the results without holding the lock while callbacks
    // keep arriving.
    std::vector<Output> all() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // notify_all makes a callback parked in wait re-check holding_ as soon as it is cleared.
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        holding_ = on;
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Output> received_;
    bool holding_ = false;
};

// A raw picture with storage; frame() is the borrowed view the encoder takes.
struct Picture {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::nv12;
    // Planes that a format does not use stay empty. frame() turns them into nullptr.
    std::vector<std::uint8_t> planes[3];
    int strides[3] = {};

    // The pointers borrow this Picture's vectors. They stay valid only while the Picture lives and
    // its planes are not resized.
    RawFrame frame() const {
        RawFrame raw;
        raw.width = width;
        raw.height = height;
        raw.format = format;
        for (int i = 0; i < 3; ++i) {
            raw.planes[i] = planes[i].empty() ? nullptr : planes[i].data();
            raw.strides[i] = strides[i];
        }
        return raw;
    }
};

// Planes are tightly packed: each stride is the row width in bytes. Luma is 0 and chroma is 128,
// the neutral value. For BGRA, every byte is 0, alpha included.
Picture blankPicture(int w, int h, PixelFormat format) {
    Picture p;
    p.width = w;
    p.height = h;
    p.format = format;
    // Rounds up, so odd sizes keep a chroma sample for the last column and row. With w = 321,
    // chromaWidth is 161, the NV12 stride is 322 and both I420 chroma strides are 161.
    const int chromaWidth = (w + 1) / 2;
    const int chromaHeight = (h + 1) / 2;
    switch (format) {
        case PixelFormat::bgra:
            p.strides[0] = w * 4;
            p.planes[0].assign(static_cast<std::size_t>(p.strides[0] * h), 0);
            break;
        case PixelFormat::nv12:
            p.strides[0] = w;
            p.strides[1] = chromaWidth * 2;
            p.planes[0].assign(static_cast<std::size_t>(w * h), 0);
            p.planes[1].assign(static_cast<std::size_t>(p.strides[1] * chromaHeight), 128);
            break;
        case PixelFormat::i420:
            p.strides[0] = w;
            p.strides[1] = p.strides[2] = chromaWidth;
            p.planes[0].assign(static_cast<std::size_t>(w * h), 0);
            p.planes[1].assign(static_cast<std::size_t>(chromaWidth * chromaHeight), 128);
            p.planes[2].assign(static_cast<std::size_t>(chromaWidth * chromaHeight), 128);
            break;
    }
    return p;
}

// Smooth motion: a gradient sliding two pixels per frame and a bright block, nothing the encoder
// would take for a scene cut.
Picture movingPicture(int index, int w = width, int h = height) {
    // Writes luma only. Chroma stays at the neutral 128 from blankPicture, so the picture is
    // grey-scale.
    Picture p = blankPicture(w, h, PixelFormat::nv12);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The gradient ranges from 40 to 199. With x = 10 and index = 3, value = 40 + 16 = 56.
            // The 230 block spans x in [40+index, 100+index) and y in [60, 120), so it moves one
            // pixel per frame.
            int value = 40 + ((x + 2 * index) % 160);
            if (x >= 40 + index && x < 100 + index && y >= 60 && y < 120)
                value = 230;
            p.planes[0][static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(value);
        }
    }
    return p;
}

// Each luma byte takes the low 8 bits of one generator draw, so the same seed gives the same
// picture sequence. Chroma stays neutral.
Picture noisePicture(std::mt19937& random) {
    Picture p = blankPicture(width, height, PixelFormat::nv12);
    for (auto& byte : p.planes[0])
        byte = static_cast<std::uint8_t>(random());
    return p;
}

// Returns the low five bits of the NAL header byte. In H.264, 1 is a non-IDR slice, 5 is an IDR
// slice, 6 is SEI, 7 is SPS and 8 is PPS. The unit must not be empty.
int nalType(ByteView unit) {
    return unit[0] & 0x1F;
}

// entropy_coding_mode_flag: the bit after pic_parameter_set_id and seq_parameter_set_id.
std::optional<bool> ppsUsesCabac(const Bytes& pps) {
    // bit is an absolute index into pps, read most significant bit first, so 8 points at the first
    // bit of byte 1.
    std::size_t bit = 8;  // past the NAL header
    // Yields nullopt once the index runs past the buffer. The caller turns that into nullopt for
    // the whole parse.
    auto readBit = [&]() -> std::optional<int> {
        if (bit / 8 >= pps.size())
            return std::nullopt;
        const int value = (pps[bit / 8] >> (7 - bit % 8)) & 1;
        ++bit;
        return value;
    };
    // Skips one ue(v) code: it counts zero bits up to the first 1, then skips that many more bits.
    // A lone '1' (value 0) takes one bit, and '010' takes three.
    auto skipExpGolomb = [&]() -> bool {
        int zeros = 0;
        for (;;) {
            const auto b = readBit();
            if (!b)
                return false;
            if (*b == 1)
                break;
            ++zeros;
        }
        for (int i = 0; i < zeros; ++i) {
            if (!readBit())
                return false;
        }
        return true;
    };
    // When both ids are 0, each is a single '1' bit, so the flag is the third bit of byte 1. For
    // example, byte 1 = 0xE0 gives ids 0 and 0 and CABAC true.
    if (!skipExpGolomb() || !skipExpGolomb())
        return std::nullopt;
    const auto flag = readBit();
    if (!flag)
        return std::nullopt;
    return *flag == 1;
}

// Decoded pictures copied out of the decoder, so a test can look at several at once.
struct DecodedCopy {
    int width = 0;
    int height = 0;
    // '?' stays only if the decoder reports no type. Tests compare this against 'B'.
    char pictureType = '?';
    std::array<std::vector<std::uint8_t>, 3> planes;
    std::array<int, 3> strides{};
};

// Keeps one H264Decoder across decode calls, so later P frames can reference earlier ones. Outputs
// must therefore be fed in the order they arrived.
class Decoder {
  public:
    // Passes the SPS and PPS only when the output carries them. Returns every picture the decoder
    // emitted for this one payload, which may be none.
    std::vector<std::unique_ptr<DecodedCopy>> decode(const Output& out) {
        std::vector<std::unique_ptr<DecodedCopy>> frames;
        std::optional<ByteView> sps, pps;
        if (out.sps)
            sps = ByteView(*out.sps);
        if (out.pps)
            pps = ByteView(*out.pps);
        decoder_.decode(
            out.payload, sps, pps, [&frames](const kalvora::capture::DecodedPicture& picture) {
                auto copy = std::make_unique<DecodedCopy>();
                copy->width = picture.width;
                copy->height = picture.height;
                copy->pictureType = picture.pictureType;
                for (std::size_t i = 0; i < 3; ++i) {
                    // Chroma rows round up: 240 gives 120. Each plane copies rows × stride bytes,
                    // so any row padding beyond the width is copied too.
                    const int rows = i == 0 ? picture.height : (picture.height + 1) / 2;
                    copy->strides[i] = picture.strides[i];
                    copy->planes[i].assign(picture.planes[i],
                                           picture.planes[i] + rows * picture.strides[i]);
                }
                frames.push_back(std::move(copy));
            });
        return frames;
    }

  private:
    kalvora::capture::H264Decoder decoder_;
};

// Plane 0 takes luma coordinates. Planes 1 and 2 take half-resolution chroma coordinates. The
// caller keeps x and y inside the chosen plane.
int sample(const DecodedCopy& frame, int plane, int x, int y) {
    const auto p = static_cast<std::size_t>(plane);
    return frame.planes[p][static_cast<std::size_t>(y * frame.strides[p] + x)];
}

// Disabling hardware makes the tests expect the libx264 backend. The clock is passed through as
// given, and is empty by default.
H264EncoderOptions softwareOptions(std::function<double()> clock = {}) {
    H264EncoderOptions options;
    options.allowHardware = false;
    options.clock = std::move(clock);
    return options;
}

// Encodes one frame and waits for its output, so nothing is ever dropped for lack of a slot.
void encodeAndWait(H264Encoder& encoder, Outputs& outputs, const Picture& picture, double pts) {
    // Waiting for exactly one more output than before submission means the next frame is sent only
    // after this one came back. At most one frame is ever in flight.
    const std::size_t before = outputs.size();
    ASSERT_TRUE(encoder.encode(picture.frame(), pts));
    ASSERT_TRUE(outputs.waitFor(before + 1));
}

}  // namespace

TEST(H264Encoder, FirstFrameIsIdrWithParameterSetsBesideAnAvccPayloadAndDecodes) {
    // An odd-sized display runs at the even size below it.
    H264Encoder encoder(softwareOptions());
    Outputs outputs;
    // Asks for 321×241. The encoded size is expected to drop to the even 320×240 below it.
    ASSERT_TRUE(encoder.start(width + 1, height + 1, fps, bitrate, outputs.callback()));
    EXPECT_EQ(encoder.encodedWidth(), width);
    EXPECT_EQ(encoder.encodedHeight(), height);
    EXPECT_EQ(encoder.backendName(), "libx264");

    for (int i = 0; i < 3; ++i)
        encodeAndWait(encoder, outputs, movingPicture(i, width + 1, height + 1), 10.0 + i / 30.0);
    const auto out = outputs.all();
    ASSERT_EQ(out.size(), 3u);

    const Output& first = out[0];
    EXPECT_TRUE(first.isKeyframe);
    ASSERT_TRUE(first.sps && first.pps);
    EXPECT_EQ(nalType(*first.sps), 7);
    // Byte 1 of an SPS is profile_idc, and 100 is the High profile.
    EXPECT_EQ((*first.sps)[1], 100) << "profile_idc: High";
    EXPECT_EQ(nalType(*first.pps), 8);
    EXPECT_EQ(ppsUsesCabac(*first.pps), true);

    // Every NAL unit in a payload must be a slice of the matching kind: IDR on keyframes, non-IDR
    // otherwise.
    for (const Output& o : out) {
        const auto units = avccUnits(o.payload);
        ASSERT_TRUE(units) << "lengths must tile the payload exactly";
        ASSERT_FALSE(units->empty());
        for (ByteView unit : *units) {
            EXPECT_NE(nalType(unit), 6) << "SEI stays out of the payload";
            EXPECT_NE(nalType(unit), 7) << "SPS travels beside the payload";
            EXPECT_NE(nalType(unit), 8) << "PPS travels beside the payload";
            EXPECT_EQ(nalType(unit), o.isKeyframe ? 5 : 1);
        }
    }
    EXPECT_FALSE(out[1].isKeyframe);
    EXPECT_FALSE(out[1].sps || out[1].pps) << "parameter sets only beside keyframes";

    // A fresh decoder is enough for the first output alone, because it carries its own SPS and
    // PPS.
    Decoder decoder;
    const auto frames = decoder.decode(first);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->width, width);
    EXPECT_EQ(frames[0]->height, height);
}

TEST(H264Encoder, NoBFramesEveryAccessUnitDecodesAtOnceInSubmissionOrder) {
    H264Encoder encoder(softwareOptions());
    Outputs outputs;
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, outputs.callback()));
    constexpr int count = 12;
    for (int i = 0; i < count; ++i)
        encodeAndWait(encoder, outputs, movingPicture(i), 5.0 + i / 30.0);

    Decoder decoder;
    const auto out = outputs.all();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // pts values must come back unchanged and in submission order. Exactly one picture per
        // output means the decoder never needs a later access unit to emit a frame.
        EXPECT_DOUBLE_EQ(out[static_cast<std::size_t>(i)].pts, 5.0 + i / 30.0);
        const auto frames = decoder.decode(out[static_cast<std::size_t>(i)]);
        ASSERT_EQ(frames.size(), 1u) << "access unit " << i << " was held back or lost";
        EXPECT_NE(frames[0]->pictureType, 'B');
    }
}

TEST(H264Encoder, EveryPixelFormatDecodesToTheSameBt709Picture) {
    // Left half pure red, right half white; BT.709 limited range: red is Y 63, U 102, V 240.
    struct Case {
        PixelFormat format;
        const char* name;
    };
    const Case cases[] = {
        {PixelFormat::bgra, "bgra"}, {PixelFormat::nv12, "nv12"}, {PixelFormat::i420, "i420"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The BGRA plane is width × 4 bytes per row. The YUV planes get luma here and chroma in
        // the second loop.
        Picture picture = blankPicture(width, height, c.format);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool red = x < width / 2;
                const auto at = static_cast<std::size_t>(y * width + x);
                if (c.format == PixelFormat::bgra) {
                    // Bytes are in B, G, R, A order. Red is 0, 0, 255, 255 and white is all 255.
                    const std::uint8_t bgra[4] = {static_cast<std::uint8_t>(red ? 0 : 255),
                                                  static_cast<std::uint8_t>(red ? 0 : 255), 255,
                                                  255};
                    std::copy(bgra, bgra + 4,
                              picture.planes[0].begin() + static_cast<long>(at * 4));
                } else {
                    // 235 is limited-range white luma. The left half is 63, matching the red
                    // stated above.
                    picture.planes[0][at] = red ? 63 : 235;
                }
            }
        }
        // Chroma is half resolution: x < 80 chroma columns covers the same 160 red luma columns.
        // For BGRA neither branch runs.
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x) {
                const bool red = x < width / 4;
                const std::uint8_t u = red ? 102 : 128;
                const std::uint8_t v = red ? 240 : 128;
                if (c.format == PixelFormat::nv12) {
                    const auto at = static_cast<std::size_t>(y * picture.strides[1] + 2 * x);
                    picture.planes[1][at] = u;
                    picture.planes[1][at + 1] = v;
                } else if (c.format == PixelFormat::i420) {
                    const auto at = static_cast<std::size_t>(y * picture.strides[1] + x);
                    picture.planes[1][at] = u;
                    picture.planes[2][at] = v;
                }
            }
        }

        H264Encoder encoder(softwareOptions());
        Outputs outputs;
        ASSERT_TRUE(encoder.start(width, height, fps, bitrate, outputs.callback()));
        encodeAndWait(encoder, outputs, picture, 1.0);
        Decoder decoder;
        const auto frames = decoder.decode(outputs.all().at(0));
        ASSERT_EQ(frames.size(), 1u);
        const DecodedCopy& f = *frames[0];
        // Each check samples the middle of one half: luma x = 80 or 240 and chroma x = 40 or 120,
        // at mid height. Each allows ±5 for conversion and coding error.
        EXPECT_NEAR(sample(f, 0, width / 4, height / 2), 63, 5);
        EXPECT_NEAR(sample(f, 1, width / 8, height / 4), 102, 5);
        EXPECT_NEAR(sample(f, 2, width / 8, height / 4), 240, 5);
        EXPECT_NEAR(sample(f, 0, 3 * width / 4, height / 2), 235, 5);
        EXPECT_NEAR(sample(f, 1, 3 * width / 8, height / 4), 128, 5);
        EXPECT_NEAR(sample(f, 2, 3 * width / 8, height / 4), 128, 5);
    }
}

TEST(H264Encoder, KeyframeRequestsCloserThanTwoTenthsOfASecondCollapseIntoOne) {
    double now = 100.0;
    H264Encoder encoder(softwareOptions([&] { return now; }));
    Outputs outputs;
    // A long interval, so only requests force keyframes here.
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, 100.0, outputs.callback()));
    int index = 0;
    auto next = [&] {
        encodeAndWait(encoder, outputs, movingPicture(index), index / 30.0);
        ++index;
    };

    // The expected keys are: frame 0 IDR, frame 2 from the 101.0 request (101.1 merges into it),
    // frame 4 from 102.0, and frame 5 from 102.2. Frames 1, 3 and 6 are not keyframes.
    next();  // the first frame: IDR
    next();
    now = 101.0;
    encoder.requestKeyframe();
    now = 101.1;
    encoder.requestKeyframe();  // 0.1 s later: the same request
    next();
    next();
    now = 102.0;
    encoder.requestKeyframe();
    next();
    now = 102.2;
    // Exactly 0.2 s apart counts as new, so the merge window excludes its upper bound.
    encoder.requestKeyframe();  // 0.2 s later: a new request
    next();
    next();

    std::vector<bool> keys;
    for (const Output& o : outputs.all())
        keys.push_back(o.isKeyframe);
    EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false, true, true, false}));
}

TEST(H264Encoder, FramesFromTheKeyframeIntervalOnAreForced) {
    // Frames every 1/16 s with a 1.5 s interval: frame 24 is the first at 1.5 s.
    double now = 200.0;
    H264Encoder encoder(softwareOptions([&] { return now; }));
    Outputs outputs;
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, 1.5, outputs.callback()));
    // Frames 0 through 26 give 27 outputs. 1/16 is exact in binary, so i / 16.0 adds no rounding,
    // and frame 24 lands exactly 1.5 s after the IDR at 200.0.
    for (int i = 0; i <= 26; ++i) {
        now = 200.0 + i / 16.0;
        encodeAndWait(encoder, outputs, movingPicture(i), now);
    }
    std::vector<int> keyframes;
    const auto out = outputs.all();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].isKeyframe)
            keyframes.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(keyframes, (std::vector<int>{0, 24}));
}

TEST(H264Encoder, AThirdFrameWhileTwoAreInFlightIsDroppedNotQueued) {
    H264Encoder encoder(softwareOptions());
    Outputs outputs;
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, outputs.callback()));

    // Hold the output thread inside the first frame's callback: that frame has given its slot
    // back, the next two stay inside the encoder.
    outputs.hold(true);
    // The callback for frame 0 parks inside hold, so its output counts while the output thread
    // stays blocked.
    ASSERT_TRUE(encoder.encode(movingPicture(0).frame(), 1.0));
    ASSERT_TRUE(outputs.waitFor(1));
    // Frames 1 and 2 are accepted. Frame 3 finds both slots taken and encode returns false at once
    // rather than queuing it.
    EXPECT_TRUE(encoder.encode(movingPicture(1).frame(), 2.0));
    EXPECT_TRUE(encoder.encode(movingPicture(2).frame(), 3.0));
    EXPECT_FALSE(encoder.encode(movingPicture(3).frame(), 4.0));
    outputs.hold(false);

    ASSERT_TRUE(outputs.waitFor(3));
    // Once an output has come back, the next frame gets in again.
    ASSERT_TRUE(encoder.encode(movingPicture(4).frame(), 5.0));
    ASSERT_TRUE(outputs.waitFor(4));
    std::vector<double> stamps;
    for (const Output& o : outputs.all())
        stamps.push_back(o.pts);
    // 4.0 never appears: the dropped frame is gone for good, not delayed.
    EXPECT_EQ(stamps, (std::vector<double>{1.0, 2.0, 3.0, 5.0}));
}

TEST(H264Encoder, BitrateChangesSmallerThan250000AreIgnored) {
    H264Encoder encoder(softwareOptions());
    Outputs outputs;
    ASSERT_TRUE(encoder.start(width, height, fps, 10'500'000, outputs.callback()));
    // The log tail starts after start, so only the lines from updateBitrate are counted below.
    DiagLogTail log;

    // 10,300,000 is 200,000 below the current 10,500,000, so it is ignored.
    encoder.updateBitrate(10'300'000);
    encoder.updateBitrate(10'250'001);  // 249,999 away
    EXPECT_EQ(encoder.currentBitrate(), 10'500'000);
    // Exactly 250,000 away is accepted, so the threshold is inclusive. The log shows it as 10250
    // kbps, the rate divided by 1000.
    encoder.updateBitrate(10'250'000);
    EXPECT_EQ(encoder.currentBitrate(), 10'250'000);
    // 10,500,000 is again 250,000 away, this time from the new 10,250,000. This accepted change is
    // the second logged line.
    encoder.updateBitrate(10'500'000);
    EXPECT_EQ(encoder.currentBitrate(), 10'500'000);

    const std::string text = log.text();
    EXPECT_NE(text.find("H.264 動態碼率調整為 10250kbps\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("10300kbps"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

    // After stop, currentBitrate keeps the last value it had.
    encoder.stop();
    encoder.updateBitrate(3'000'000);
    EXPECT_EQ(encoder.currentBitrate(), 10'500'000) << "a stopped encoder has no rate to change";
}

TEST(H264Encoder, ABitrateChangeReachesTheRunningEncoderAndOnlyARiseAboveTheStartCostsAKeyframe) {
    // Fresh noise needs every bit it is given, so the frame size follows the rate. Only the
    // lower half is fresh: a picture that is all new noise is one x264 rightly starts afresh
    // with an IDR frame of its own (a scene cut), whatever the rate.
    std::mt19937 random(7);
    const Picture still = noisePicture(random);
    auto halfNoise = [&] {
        Picture p = still;
        // Luma rows are packed with stride equal to width, so the second half of the buffer is
        // exactly the lower 120 rows.
        for (std::size_t i = p.planes[0].size() / 2; i < p.planes[0].size(); ++i)
            p.planes[0][i] = static_cast<std::uint8_t>(random());
        return p;
    };
    H264Encoder encoder(softwareOptions());
    Outputs outputs;
    ASSERT_TRUE(encoder.start(width, height, fps, 4'000'000, 100.0, outputs.callback()));
    // pts is shared by reference, so timestamps keep advancing by 1/30 across all four calls. The
    // total comes to 30 + 30 + 30 + 2 = 92 outputs.
    auto averageSize = [&](int frames, double& pts) {
        const std::size_t begin = outputs.size();
        for (int i = 0; i < frames; ++i) {
            encodeAndWait(encoder, outputs, halfNoise(), pts);
            pts += 1.0 / fps;
        }
        const auto out = outputs.all();
        std::size_t bytes = 0;
        // The second half: rate control has settled by then.
        for (std::size_t i = begin + static_cast<std::size_t>(frames / 2); i < out.size(); ++i)
            bytes += out[i].payload.size();
        // The divisor matches the loop's range: for 30 frames it covers the last 15, and for 2
        // frames only the last one.
        return static_cast<double>(bytes) / (frames - frames / 2);
    };
    double pts = 0;
    const double high = averageSize(30, pts);
    encoder.updateBitrate(200'000);  // a class growing: the same codec, capped
    const double low = averageSize(30, pts);
    encoder.updateBitrate(4'000'000);  // and shrinking back to where it started
    const double highAgain = averageSize(30, pts);
    encoder.updateBitrate(8'000'000);  // above the start: only a new codec can
    averageSize(2, pts);
    EXPECT_LT(low, high / 4) << "high " << high << " B/frame, low " << low << " B/frame";
    EXPECT_GT(highAgain, 4 * low) << "low " << low << " B/frame, high again " << highAgain;
    const auto out = outputs.all();
    ASSERT_EQ(out.size(), 92u);
    Decoder decoder;
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Only the very first frame and index 90 may be keyframes. Index 90 is the first frame
        // after the rise to 8,000,000, above the starting 4,000,000. The drop to 200,000 and the
        // return to 4,000,000 must cost none.
        const bool keyframeExpected = i == 0 || i == 90;
        EXPECT_EQ(out[i].isKeyframe, keyframeExpected) << "frame " << i;
        EXPECT_EQ(out[i].sps.has_value(), keyframeExpected) << "frame " << i;
        decoded += decoder.decode(out[i]).size();
    }
    // One decoder follows the stream across every change.
    EXPECT_EQ(decoded, out.size());
}

TEST(H264Encoder, StopWaitsForAnEncodeCallInsideTheSessionAndNothingArrivesAfterIt) {
    // The clock is read a second time inside encode, after the frame took its slot, to stamp a
    // frame that came without a time: a clock that blocks there holds the call inside.
    std::mutex mutex;
    std::condition_variable changed;
    int callsUntilBlock = 0;
    bool inside = false;
    bool released = false;
    // The lambda blocks only on the call that brings callsUntilBlock down to zero. Once it is
    // zero, the > 0 test keeps every later call from blocking.
    auto clock = [&] {
        std::unique_lock lock(mutex);
        if (callsUntilBlock > 0 && --callsUntilBlock == 0) {
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return 50.0;
    };
    H264Encoder encoder(softwareOptions(clock));
    Outputs outputs;
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, outputs.callback()));
    encodeAndWait(encoder, outputs, movingPicture(0), 49.0);

    {
        std::lock_guard lock(mutex);
        // The first clock read after this returns at once. The second one, inside the one-argument
        // encode below, is the one that parks.
        callsUntilBlock = 2;
    }
    const Picture picture = movingPicture(1);
    std::thread producer([&] { encoder.encode(picture.frame()); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    // stop runs on its own thread, so the test can observe that it is still waiting.
    auto stopped = std::async(std::launch::async, [&] { encoder.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "stop returned while an encode call was inside the session";
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The clock is released first, and only then do stop and the producer finish. Joining both
    // makes sure no callback still runs when outputs is inspected.
    stopped.get();
    producer.join();

    // Only the frame encoded before the stop may be reported. The frame caught inside encode must
    // never reach the callback.
    EXPECT_EQ(outputs.size(), 1u) << "the frame submitted during the stop came out";
    EXPECT_FALSE(encoder.encode(movingPicture(2).frame(), 51.0)) << "a stopped encoder drops";
    EXPECT_EQ(encoder.backendName(), "");
}

TEST(H264Encoder, AReplacedSessionNeverReachesTheNewOwnerOrCallsBackAfterTheRestart) {
    H264Encoder encoder(softwareOptions());
    Outputs first;
    Outputs second;
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, first.callback()));
    // Frames are sent without waiting, so the first session may still hold them when start is
    // called again.
    encoder.encode(movingPicture(0).frame(), 1.0);
    encoder.encode(movingPicture(1).frame(), 2.0);
    ASSERT_TRUE(encoder.start(width / 2, height / 2, fps, bitrate, second.callback()));
    // Snapshot taken right after the restart returns. Any later growth in first would be a
    // callback from the replaced session.
    const std::size_t firstCount = first.size();

    for (int i = 0; i < 3; ++i)
        encodeAndWait(encoder, second, movingPicture(i, width / 2, height / 2), 10.0 + i);
    const auto out = second.all();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].isKeyframe) << "a new session starts with an IDR frame";
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_DOUBLE_EQ(out[i].pts, 10.0 + static_cast<double>(i));
    EXPECT_EQ(first.size(), firstCount);
    Decoder decoder;
    const auto frames = decoder.decode(out[0]);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->width, width / 2);
}

TEST(H264Encoder, AFailingHardwarePathFallsBackToLibx264WithOneDiagnosticLine) {
    DiagLogTail log;
    H264EncoderOptions options;
    // Apart from renderNode, every option keeps its default, hardware included.
    options.renderNode = "/dev/null";  // opens, but is no VAAPI device
    H264Encoder encoder(options);
    Outputs outputs;
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, outputs.callback()));
    EXPECT_EQ(encoder.backendName(), "libx264");
    encodeAndWait(encoder, outputs, movingPicture(0), 1.0);
    EXPECT_TRUE(outputs.all().at(0).isKeyframe);
    // The machine's answer is remembered: a restart does not try (and log) again.
    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, outputs.callback()));

    const std::string text = log.text();
    std::size_t hardwareLines = 0;
    // Each search restarts one character past the previous hit, so every occurrence is counted
    // once, across both starts.
    for (std::size_t at = text.find("h264_vaapi"); at != std::string::npos;
         at = text.find("h264_vaapi", at + 1))
        ++hardwareLines;
    EXPECT_EQ(hardwareLines, 1u) << text;
    EXPECT_NE(text.find("H.264 硬體編碼器 h264_vaapi 無法使用（/dev/null: "), std::string::npos)
        << text;
    EXPECT_NE(text.find("改用 libx264"), std::string::npos) << text;
    EXPECT_EQ(text.find("FFmpeg"), std::string::npos) << "codec chatter stays out of the log";

    // Without any render node there is nothing to fall back from and nothing to report.
    DiagLogTail quiet;
    H264EncoderOptions absent;
    // The path does not exist, so nothing is attempted, and the quiet log must not mention the
    // hardware encoder.
    absent.renderNode = "/nonexistent/renderD128";
    H264Encoder plain(absent);
    ASSERT_TRUE(plain.start(width, height, fps, bitrate, outputs.callback()));
    EXPECT_EQ(plain.backendName(), "libx264");
    EXPECT_EQ(quiet.text().find("h264_vaapi"), std::string::npos) << quiet.text();
}

TEST(H264Encoder, UnusableSettingsAndFramesAreRefused) {
    H264Encoder encoder(softwareOptions());
    Outputs outputs;
    // encode before any start must refuse without needing a callback.
    EXPECT_FALSE(encoder.encode(movingPicture(0).frame(), 1.0)) << "never started";

    struct Case {
        int fps;
        std::int64_t bitrate;
        double interval;
    };
    // Cases: zero fps, zero bitrate, zero interval and a NaN interval. Each must fail start with
    // the same logged error code.
    for (const Case& c : {Case{0, bitrate, 1.5}, Case{fps, 0, 1.5}, Case{fps, bitrate, 0.0},
                          Case{fps, bitrate, std::nan("")}}) {
        DiagLogTail log;
        EXPECT_FALSE(
            encoder.start(width, height, c.fps, c.bitrate, c.interval, outputs.callback()));
        EXPECT_NE(log.text().find("H.264 編碼器建立失敗: -22\n"), std::string::npos) << log.text();
        EXPECT_FALSE(encoder.encode(movingPicture(0).frame(), 1.0))
            << "a failed start stays stopped";
    }

    ASSERT_TRUE(encoder.start(width, height, fps, bitrate, outputs.callback()));
    RawFrame missingPlane = movingPicture(0).frame();
    // The missing chroma plane is invalid for NV12, which needs two planes.
    missingPlane.planes[1] = nullptr;
    RawFrame shortStride = movingPicture(0).frame();
    shortStride.format = PixelFormat::bgra;  // a BGRA row needs four bytes a pixel
    RawFrame empty = movingPicture(0).frame();
    empty.width = 0;
    for (const RawFrame& bad : {missingPlane, shortStride, empty})
        EXPECT_FALSE(encoder.encode(bad, 1.0));
    encodeAndWait(encoder, outputs, movingPicture(0), 1.0);
    // The first frame accepted after the refusals must still be the session's opening keyframe.
    EXPECT_TRUE(outputs.all().at(0).isKeyframe) << "refused frames take no slot and no keyframe";
}

TEST(H264Encoder, KeyframeSpacingAndPeakRateFollowTheirRules) {
    struct KeyframeCase {
        int fps;
        double interval;
        int frames;
    };
    for (const auto& c : {KeyframeCase{30, 2.0, 60}, KeyframeCase{24, 1.0, 24},
                          KeyframeCase{30, 0.5, 30}, KeyframeCase{30, 1.5, 45}}) {
        // Expected counts: 30 × 2 = 60, 24 × 1 = 24 and 30 × 1.5 = 45. A 0.5 s interval at 30 fps
        // must still give 30 frames.
        EXPECT_EQ(H264Encoder::maxKeyframeIntervalFrames(c.fps, c.interval), c.frames)
            << c.fps << " fps, " << c.interval << " s";
    }
    struct PeakCase {
        std::int64_t bitrate;
        std::int64_t bytes;
    };
    for (const auto& c : {PeakCase{300'000, 64'000}, PeakCase{1'200'000, 240'000},
                          PeakCase{10'500'000, 2'100'000}, PeakCase{10'000'001, 2'000'000}}) {
        // The expected values match one fifth of the bitrate, rounded down, with 64,000 as the
        // least. For example, 10,000,001 / 5 = 2,000,000.2 becomes 2,000,000, and 300,000 / 5 =
        // 60,000 is raised to 64,000.
        EXPECT_EQ(H264Encoder::peakBytesPerSecond(c.bitrate), c.bytes) << c.bitrate;
    }
}
