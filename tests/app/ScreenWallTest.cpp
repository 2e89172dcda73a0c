// The console's decode wall for the machines' screen pictures, fed by the real encoder: what it
// shows, and everything a machine may send that it must drop and count instead.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/ScreenWall.hpp"
#include "protocol/H264Frame.hpp"
#include "support/EncodedFrames.hpp"

namespace kalvora::app {
namespace {

using namespace std::chrono_literals;
using protocol::StudentScreenPacket;
using protocol::WatchMode;
using runtime::SharedBytes;

constexpr int width = 384;
constexpr int height = 216;

// KVSC thumbnails of a picture whose shade changes with every frame, as a student sends them.
class ThumbnailSource {
  public:
    // The next `count` messages (the first is a keyframe).
    std::vector<SharedBytes> next(int count) {
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
        std::vector<SharedBytes> out;
        for (const auto& frame :
             testing::encodeFrames(width, height, count, 250'000, [&](int, capture::RawFrame& raw) {
                 std::fill(bgra.begin(), bgra.end(), static_cast<std::uint8_t>(40 + 20 * (shade_++ % 10)));
                 raw.format = capture::PixelFormat::bgra;
                 raw.planes = {bgra.data(), nullptr, nullptr};
                 raw.strides = {width * 4, 0, 0};
             }))
            out.push_back(std::make_shared<const runtime::Bytes>(
                *StudentScreenPacket::pack(WatchMode::thumbnail, seq_++, 0, width, height, frame.kvhv())));
        return out;
    }

  private:
    std::uint32_t seq_ = 0;
    int shade_ = 0;
};

// A wall on a clock the test moves, recording its callbacks.
struct WallFixture {
    double now = 0;
    std::mutex mutex;
    std::vector<std::string> pictures;
    std::vector<std::string> keyframeAsks;
    ScreenWall wall{[this] {
        ScreenWall::Options o;
        o.clock = [this] { return now; };
        o.onPicture = [this](const std::string& id, WatchMode) {
            std::lock_guard lock(mutex);
            pictures.push_back(id);
        };
        o.onKeyframeNeeded = [this](const std::string& id, WatchMode) {
            std::lock_guard lock(mutex);
            keyframeAsks.push_back(id);
        };
        return o;
    }()};

    // Each message one rate step after the last, so that the rate never drops it.
    void submitPaced(const std::string& id, const std::vector<SharedBytes>& messages) {
        for (const auto& m : messages) {
            now += 1.0 / ScreenWall::thumbnailRate;
            wall.submit(id, m);
        }
        wall.drain();
    }
    std::size_t asks() {
        std::lock_guard lock(mutex);
        return keyframeAsks.size();
    }
};

TEST(ScreenWall, DecodesEachMachinesPicturesInOrderAndKeepsTheNewest) {
    ThumbnailSource source;
    WallFixture f;
    f.wall.admit("desk-1");
    f.submitPaced("desk-1", source.next(4));
    const auto picture = f.wall.latest("desk-1", WatchMode::thumbnail);
    ASSERT_TRUE(picture && picture->image);
    EXPECT_EQ(picture->image->width, width);
    EXPECT_EQ(picture->image->height, height);
    EXPECT_EQ(picture->seq, 3u);
    EXPECT_EQ(f.wall.counts().shown, 4u);
    EXPECT_EQ(f.pictures.size(), 4u);
    EXPECT_FALSE(f.wall.latest("desk-1", WatchMode::view));
    EXPECT_TRUE(f.wall.lastPictureAt("desk-1"));
    EXPECT_FALSE(f.wall.latest("desk-2", WatchMode::thumbnail));
}

TEST(ScreenWall, DropsAndCountsWhatAMachineMustNotSend) {
    ThumbnailSource source;
    const auto good = source.next(3);  // a keyframe and two deltas
    const auto withKVHV = [&](runtime::Bytes kvhv) {
        return std::make_shared<const runtime::Bytes>(
            *StudentScreenPacket::pack(WatchMode::thumbnail, 0, 0, width, height, kvhv));
    };
    const SharedBytes broken = withKVHV(*protocol::packH264Frame(runtime::Bytes(600, 0x5a), true,
                                                                 std::nullopt, std::nullopt));
    runtime::Bytes oversized = *good[0];
    oversized.resize(StudentScreenPacket::maxThumbnailBytes + 1);
    runtime::Bytes unknownKind = *good[0];
    unknownKind[4] = 9;
    runtime::Bytes notKVSC = *good[0];
    notKVSC[StudentScreenPacket::headerSize] = 'X';

    const struct {
        const char* what;
        std::string id;
        SharedBytes message;
        std::uint64_t ScreenWall::Counts::*counted;
        bool asksKeyframe;
    } cases[] = {
        {"from a machine not in the roster", "stranger", good[0], &ScreenWall::Counts::notInRoster, false},
        {"over the thumbnail size cap", "desk", std::make_shared<const runtime::Bytes>(oversized),
         &ScreenWall::Counts::unreadable, false},
        {"of an unknown kind", "desk", std::make_shared<const runtime::Bytes>(unknownKind),
         &ScreenWall::Counts::unreadable, false},
        {"whose access unit is not KVHV", "desk", std::make_shared<const runtime::Bytes>(notKVSC),
         &ScreenWall::Counts::unreadable, false},
        {"a keyframe that does not decode", "desk", broken, &ScreenWall::Counts::undecodable, true},
        {"a delta with no keyframe before it", "desk", good[1], &ScreenWall::Counts::waitingKeyframe, true},
    };
    for (const auto& [what, id, message, counted, asksKeyframe] : cases) {
        WallFixture f;
        f.wall.admit("desk");
        f.submitPaced(id, {message});
        const auto counts = f.wall.counts();
        EXPECT_EQ(counts.*counted, 1u) << what;
        EXPECT_EQ(counts.shown, 0u) << what;
        EXPECT_FALSE(f.wall.latest("desk", WatchMode::thumbnail)) << what;
        EXPECT_FALSE(f.wall.latest(id, WatchMode::thumbnail)) << what;
        EXPECT_EQ(f.asks(), asksKeyframe ? 1u : 0u) << what;
    }
}

TEST(ScreenWall, AGapInTheNumbersWaitsForTheNextKeyframeAndAsksForItNotTooOften) {
    ThumbnailSource source;
    const auto messages = source.next(4);
    WallFixture f;
    f.wall.admit("desk");
    f.submitPaced("desk", {messages[0], messages[1]});
    ASSERT_EQ(f.wall.counts().shown, 2u);
    // messages[2] was lost on the way: messages[3] would decode against the wrong reference.
    f.submitPaced("desk", {messages[3]});
    EXPECT_EQ(f.wall.counts().waitingKeyframe, 1u);
    EXPECT_EQ(f.wall.latest("desk", WatchMode::thumbnail)->seq, 1u);
    EXPECT_EQ(f.asks(), 1u);
    // Asked again only after keyframeAskInterval.
    f.wall.submit("desk", messages[3]);
    f.wall.drain();
    EXPECT_EQ(f.asks(), 1u);
    f.now += ScreenWall::keyframeAskInterval;
    f.submitPaced("desk", {messages[3]});
    EXPECT_EQ(f.asks(), 2u);
}

TEST(ScreenWall, AMachineSendingFasterThanTheRateIsCutAtItsBurst) {
    ThumbnailSource source;
    const auto messages = source.next(20);
    WallFixture f;
    f.wall.admit("desk");
    for (const auto& m : messages)  // all at one moment
        f.wall.submit("desk", m);
    f.wall.drain();
    const auto counts = f.wall.counts();
    EXPECT_EQ(counts.tooFast + counts.overflow + counts.shown + counts.waitingKeyframe, 20u);
    EXPECT_GE(counts.tooFast, 20u - static_cast<std::uint64_t>(ScreenWall::thumbnailBurst));
    EXPECT_LE(counts.shown, static_cast<std::uint64_t>(ScreenWall::thumbnailBurst));
}

TEST(ScreenWall, AFullQueueIsEmptiedRatherThanGrown) {
    ThumbnailSource source;
    const auto messages = source.next(8);
    // The decode thread is held inside its first picture, so nothing leaves the queue.
    std::mutex gate;
    std::unique_lock held(gate);
    double now = 0;
    ScreenWall::Options options;
    options.clock = [&] { return now; };
    options.onPicture = [&](const std::string&, WatchMode) { std::lock_guard wait(gate); };
    ScreenWall wall(options);
    wall.admit("desk");
    for (const auto& m : messages) {
        now += 1.0;  // never too fast
        wall.submit("desk", m);
    }
    held.unlock();
    wall.drain();
    const auto counts = wall.counts();
    EXPECT_GT(counts.overflow, 0u);
    EXPECT_EQ(counts.overflow + counts.shown + counts.waitingKeyframe, 8u);
}

TEST(ScreenWall, AForgottenMachineKeepsNothing) {
    ThumbnailSource source;
    WallFixture f;
    f.wall.admit("desk");
    f.submitPaced("desk", source.next(1));
    ASSERT_TRUE(f.wall.latest("desk", WatchMode::thumbnail));
    f.wall.forget("desk");
    EXPECT_FALSE(f.wall.latest("desk", WatchMode::thumbnail));
    f.submitPaced("desk", source.next(1));
    EXPECT_EQ(f.wall.counts().notInRoster, 1u);
}

}  // namespace
}  // namespace kalvora::app
