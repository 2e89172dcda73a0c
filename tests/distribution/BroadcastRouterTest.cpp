// The router's fan-out over real peer connections on 127.0.0.1: the teacher's side of each link
// is a router target, the other side records what a student or relay would receive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distribution/BroadcastRouter.hpp"
#include "net/LoopbackListener.hpp"
#include "net/PeerConnection.hpp"
#include "protocol/MediaAuth.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"

using kalvora::distribution::BroadcastRouter;
using kalvora::net::ConnectionState;
using kalvora::net::PeerConnection;
using kalvora::protocol::RelayFramePacket;
using kalvora::protocol::StreamTier;
using kalvora::runtime::Bytes;
using kalvora::runtime::SharedBytes;

namespace {

// Upper bound on every wait below, so a lost packet fails the test instead of hanging it.
constexpr auto patience = std::chrono::seconds(30);

// A KVHV-prefixed buffer padded with tag up to size bytes, so frames can be told apart by content;
// a size below 5 would cut off the prefix.
Bytes keyframe(std::uint8_t tag, std::size_t size = 64) {
    Bytes out = {'K', 'V', 'H', 'V', 1};
    out.resize(size, tag);
    return out;
}

// What one receiving machine got, in arrival order.
struct Receiver {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::vector<RelayFramePacket> tier2;  // KVT2
    std::vector<Bytes> frames;            // the frame inside KVFR

    // Callbacks run on connection threads: each change happens under the mutex, and waiters are
    // woken after it is released.
    template <class F>
    void record(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
    // Returns false once patience runs out, so callers wrap it in ASSERT.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, done);
    }
    bool waitForTier2(std::size_t count) {
        return waitFor([&] { return tier2.size() >= count; });
    }
    bool waitForFrames(std::size_t count) {
        return waitFor([&] { return frames.size() >= count; });
    }
};

// teacherSide is handed to the router as a target; receiverSide records what reaches the other
// end.
struct Link {
    std::shared_ptr<PeerConnection> teacherSide;
    std::shared_ptr<PeerConnection> receiverSide;
    std::shared_ptr<Receiver> received = std::make_shared<Receiver>();
};

// Collects the stress reports the router posts to the main thread.
struct StressReports {
    std::vector<std::function<void()>> posted;
    std::vector<std::pair<int, std::int64_t>> reports;

    // Posted tasks are only stored, so a report reaches reports only after runPosted, which lets
    // tests check that reporting goes through the main thread.
    kalvora::runtime::Executor mainThread() {
        return [this](std::function<void()> task) { posted.push_back(std::move(task)); };
    }
    BroadcastRouter::StressReport report() {
        return [this](int frames, std::int64_t bytes) { reports.emplace_back(frames, bytes); };
    }
    void runPosted() {
        // The list is moved out before any task runs, so tasks that post more work during the run
        // leave it for the next call.
        auto tasks = std::move(posted);
        posted.clear();
        for (auto& task : tasks)
            task();
    }
    int totalFrames() const {
        int total = 0;
        for (const auto& r : reports)
            total += r.first;
        return total;
    }
};

class BroadcastRouterTest : public ::testing::Test {
  protected:
    // Connects a teacher side to the loopback listener, accepts the other end, hooks its KVT2 and
    // frame callbacks, and returns only once the teacher side reports ready, so frames are sent
    // over a link that is already up.
    Link link() {
        Link l;
        l.teacherSide = PeerConnection::connect("127.0.0.1", listener_.port(),
                                                kalvora::runtime::executorOf(commands_));
        auto teacherReady = std::make_shared<Receiver>();
        l.teacherSide->setOnStateChange([teacherReady](ConnectionState state, const std::string&) {
            if (state == ConnectionState::ready)
                teacherReady->record([&] { teacherReady->ready = true; });
        });
        l.teacherSide->start();
        auto accepted = listener_.next({});
        EXPECT_TRUE(accepted);
        l.receiverSide =
            PeerConnection::accept(std::move(*accepted), kalvora::runtime::executorOf(commands_));
        auto received = l.received;
        l.receiverSide->setOnKVT2([received](const SharedBytes& data) {
            auto packet = RelayFramePacket::unpack(*data);
            received->record([&] { received->tier2.push_back(*packet); });
        });
        l.receiverSide->setOnFrame([received](const SharedBytes& data) {
            received->record([&] { received->frames.push_back(*data); });
        });
        l.receiverSide->start();
        EXPECT_TRUE(teacherReady->waitFor([&] { return teacherReady->ready; }));
        return l;
    }

    // Virtual clock read by the router; tests move it by hand to decide when stress batches are
    // due.
    double clock_ = 1000.0;
    // stress_ and clock_ are declared before router_, so they are built before router_'s
    // initializer calls stress_.report() and captures this.
    StressReports stress_;
    kalvora::testing::TempDir dir_;
    kalvora::runtime::SettingsStore settings_{dir_.path() / "settings.json"};
    BroadcastRouter router_{stress_.report(), stress_.mainThread(), [this] { return clock_; },
                            &settings_};
    kalvora::testing::LoopbackListener listener_;
    kalvora::runtime::SerialQueue commands_{"kalvora.test.command"};
};

// An active snapshot that lists only targets, with multicast and relay off.
BroadcastRouter::Snapshot unicast(std::vector<std::shared_ptr<PeerConnection>> targets) {
    BroadcastRouter::Snapshot s;
    s.isActive = true;
    s.targets = std::move(targets);
    return s;
}

}  // namespace

TEST_F(BroadcastRouterTest, UnicastSendsOnePrimaryKVT2StreamToEveryStudent) {
    auto a = link();
    auto b = link();
    router_.installSnapshot(unicast({a.teacherSide, b.teacherSide}));
    router_.handlePrimaryFrame(keyframe(1));
    ASSERT_TRUE(a.received->waitForTier2(1));
    // In unicast mode tier frames are dropped and use no sequence number, so the two primary
    // frames get seq 0 and 1.
    router_.handleTierFrame(StreamTier::primary, keyframe(2));  // not in relay mode: dropped
    router_.handlePrimaryFrame(keyframe(3));
    for (auto* r : {a.received.get(), b.received.get()}) {
        ASSERT_TRUE(r->waitForTier2(2));
        std::lock_guard lock(r->mutex);
        ASSERT_EQ(r->tier2.size(), 2U);
        EXPECT_EQ(r->tier2[0].innerKVHV, keyframe(1));
        EXPECT_EQ(r->tier2[0].seq, 0U);
        EXPECT_EQ(r->tier2[1].innerKVHV, keyframe(3));
        EXPECT_EQ(r->tier2[1].seq, 1U);
        EXPECT_EQ(r->tier2[1].tier, StreamTier::primary);
        EXPECT_TRUE(r->frames.empty());
    }
}

TEST_F(BroadcastRouterTest, RelayModeSendsTiersToRelaysAndKVFRToDirectStudents) {
    auto relay1 = link();
    auto relay2 = link();
    auto direct = link();
    BroadcastRouter::Snapshot s;
    s.isActive = true;
    s.useRelayKVT2 = true;
    s.targets = {relay1.teacherSide, relay2.teacherSide};
    s.primaryTargets = {relay1.teacherSide};
    s.secondaryTargets = {relay2.teacherSide};
    s.directTargets = {direct.teacherSide};
    router_.installSnapshot(s);

    // In relay mode primary frames come only through the tier handler, so keyframe(9) reaches
    // nobody.
    router_.handlePrimaryFrame(keyframe(9));  // the tier handler carries primary frames here
    router_.handleTierFrame(StreamTier::primary, keyframe(1));
    router_.handleTierFrame(StreamTier::secondary, keyframe(2, 30));
    router_.handleTierFrame(StreamTier::primary, keyframe(3));

    ASSERT_TRUE(relay1.received->waitForTier2(2));
    ASSERT_TRUE(relay2.received->waitForTier2(1));
    // Direct students get primary-tier frames inside KVFR, not KVT2; relay1 gets primary KVT2 and
    // relay2 gets secondary.
    ASSERT_TRUE(direct.received->waitForFrames(2));
    {
        std::lock_guard lock(relay1.received->mutex);
        ASSERT_EQ(relay1.received->tier2.size(), 2U);
        EXPECT_EQ(relay1.received->tier2[0].innerKVHV, keyframe(1));
        EXPECT_EQ(relay1.received->tier2[0].seq, 0U);
        EXPECT_EQ(relay1.received->tier2[1].innerKVHV, keyframe(3));
        EXPECT_EQ(relay1.received->tier2[1].seq, 1U);
    }
    {
        std::lock_guard lock(relay2.received->mutex);
        ASSERT_EQ(relay2.received->tier2.size(), 1U);
        EXPECT_EQ(relay2.received->tier2[0].tier, StreamTier::secondary);
        // Each tier keeps its own sequence: the first secondary frame is 0 although primary is
        // already at 1.
        EXPECT_EQ(relay2.received->tier2[0].seq, 0U);
        EXPECT_EQ(relay2.received->tier2[0].innerKVHV, keyframe(2, 30));
    }
    {
        std::lock_guard lock(direct.received->mutex);
        EXPECT_EQ(direct.received->frames, (std::vector<Bytes>{keyframe(1), keyframe(3)}));
        EXPECT_TRUE(direct.received->tier2.empty());
    }
}

TEST_F(BroadcastRouterTest, MulticastModeDropsTierFramesAndSequenceRunsAcrossSnapshots) {
    auto a = link();
    BroadcastRouter::Snapshot multicast = unicast({a.teacherSide});
    multicast.useMulticast = true;
    router_.installSnapshot(multicast);
    router_.handleTierFrame(StreamTier::primary, keyframe(1));
    // Goes to the multicast sender (not started here, so nowhere), never to the targets.
    router_.handlePrimaryFrame(keyframe(2));

    router_.installSnapshot(unicast({a.teacherSide}));
    router_.handlePrimaryFrame(keyframe(3));
    ASSERT_TRUE(a.received->waitForTier2(1));
    std::lock_guard lock(a.received->mutex);
    ASSERT_EQ(a.received->tier2.size(), 1U);
    EXPECT_EQ(a.received->tier2[0].innerKVHV, keyframe(3));
    EXPECT_EQ(a.received->tier2[0].seq, 1U);
}

TEST_F(BroadcastRouterTest, MulticastModeSendsTheStreamByUnicastToTheFallbackStudentsOnly) {
    auto heard = link();
    auto blocked = link();
    BroadcastRouter::Snapshot multicast = unicast({heard.teacherSide, blocked.teacherSide});
    multicast.useMulticast = true;
    // Only targets listed in fallbackTargets get a unicast copy while multicast is on.
    multicast.fallbackTargets = {blocked.teacherSide};
    router_.installSnapshot(multicast);
    router_.handlePrimaryFrame(keyframe(1));
    router_.handlePrimaryFrame(keyframe(2));
    ASSERT_TRUE(blocked.received->waitForTier2(2));
    {
        std::lock_guard lock(blocked.received->mutex);
        EXPECT_EQ(blocked.received->tier2[0].innerKVHV, keyframe(1));
        EXPECT_EQ(blocked.received->tier2[1].seq, 1U);
    }
    // The student the group reaches gets nothing by unicast: a frame sent after switching it
    // to unicast is the first it sees.
    router_.installSnapshot(unicast({heard.teacherSide}));
    router_.handlePrimaryFrame(keyframe(3));
    ASSERT_TRUE(heard.received->waitForTier2(1));
    std::lock_guard lock(heard.received->mutex);
    ASSERT_EQ(heard.received->tier2.size(), 1U);
    EXPECT_EQ(heard.received->tier2[0].innerKVHV, keyframe(3));
}

TEST_F(BroadcastRouterTest, ClearDropsFramesUntilTheNextActiveSnapshotAndRestartsSequences) {
    auto a = link();
    router_.installSnapshot(unicast({a.teacherSide}));
    router_.handlePrimaryFrame(keyframe(1));
    router_.handlePrimaryFrame(keyframe(2));
    // After clear, frames are dropped and keyframe(3) never arrives, so only three frames are
    // received; the next active snapshot starts sequences at 0 again.
    router_.clear();
    EXPECT_FALSE(router_.isActive());
    router_.handlePrimaryFrame(keyframe(3));
    router_.installSnapshot(unicast({a.teacherSide}));
    router_.handlePrimaryFrame(keyframe(4));
    ASSERT_TRUE(a.received->waitForTier2(3));
    std::lock_guard lock(a.received->mutex);
    ASSERT_EQ(a.received->tier2.size(), 3U);
    EXPECT_EQ(a.received->tier2[2].innerKVHV, keyframe(4));
    EXPECT_EQ(a.received->tier2[2].seq, 0U);
}

TEST_F(BroadcastRouterTest, EveryPrimaryFrameIsCountedOnceInEveryMode) {
    struct Mode {
        std::string name;
        bool multicast;
        bool relay;
    };
    for (const Mode& mode : {Mode{"unicast", false, false}, Mode{"multicast", true, false},
                             Mode{"relay", false, true}}) {
        SCOPED_TRACE(mode.name);
        // Clearing the router and the reports isolates each mode's count.
        router_.clear();
        stress_.reports.clear();
        BroadcastRouter::Snapshot s;  // no receivers at all: counted, sent nowhere
        s.isActive = true;
        s.useMulticast = mode.multicast;
        s.useRelayKVT2 = mode.relay;
        router_.installSnapshot(s);
        // Moving the clock 10 s before the frames and again before recordStressSample puts every
        // batch in this mode's window and forces the remainder to be flushed.
        clock_ += 10;
        for (int i = 0; i < 3; ++i) {
            router_.handlePrimaryFrame(keyframe(1, 100));
            router_.handleTierFrame(StreamTier::primary, keyframe(2, 100));
            router_.handleTierFrame(StreamTier::secondary, keyframe(3, 100));
        }
        clock_ += 10;
        router_.recordStressSample(0);  // flushes the rest
        stress_.runPosted();
        EXPECT_EQ(stress_.totalFrames(), 3 + 1);
    }
}

TEST_F(BroadcastRouterTest, StressReportsComeInHalfSecondBatches) {
    router_.installSnapshot(unicast({}));
    // The last report time starts at 0, so the very first frame is reported at once.
    router_.handlePrimaryFrame(keyframe(1, 10'000));
    ASSERT_EQ(stress_.posted.size(), 1U);
    EXPECT_TRUE(stress_.reports.empty());  // only once the main thread runs it
    stress_.runPosted();
    EXPECT_EQ(stress_.reports, (std::vector<std::pair<int, std::int64_t>>{{1, 10'000}}));

    const double start = clock_;
    // 1000 frames spread over 0.4 s: no batch is due, so nothing is posted.
    for (int i = 0; i < 1000; ++i) {
        clock_ = start + 0.4 * i / 1000;
        router_.handlePrimaryFrame(keyframe(2, 10'000));
    }
    EXPECT_TRUE(stress_.posted.empty());
    // At 0.5 s the batch is due: it counts the 1000 held frames plus this one, 1001 frames of
    // 10'000 bytes, which is 10'010'000 bytes.
    clock_ = start + 0.5;
    router_.handlePrimaryFrame(keyframe(3, 10'000));
    stress_.runPosted();
    ASSERT_EQ(stress_.reports.size(), 2U);
    EXPECT_EQ(stress_.reports[1], (std::pair<int, std::int64_t>{1001, 1001 * 10'000}));
}

namespace {

// What the teacher's side of a link has written, once it has written at least `atLeast`.
std::uint64_t bytesWrittenBy(const std::shared_ptr<PeerConnection>& connection,
                             std::uint64_t atLeast) {
    // Polls the send backlog until the count reaches atLeast or patience runs out, then returns
    // whatever was read, so the EXPECT shows the actual byte count.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::promise<std::uint64_t> written;
        // The value is read through a promise inside the connection's callback, and get() waits
        // until the callback has run.
        connection->inspectSendBacklog(
            [&](const PeerConnection::SendBacklog& b) { written.set_value(b.bytesWritten); });
        const auto value = written.get_future().get();
        if (value >= atLeast || std::chrono::steady_clock::now() > deadline)
            return value;
        std::this_thread::yield();
    }
}

}  // namespace

// With a media key, a tag message (36 bytes) goes ahead of each frame to the targets marked as
// tag readers, whatever path they are on; every other target gets exactly the frames it got
// before, and nothing else.
TEST_F(BroadcastRouterTest, TagsGoOnlyToTagReadersAndOthersGetTheSameBytes) {
    auto relay1 = link();
    auto relay2 = link();
    auto direct = link();
    auto formatOnlyDirect = link();
    BroadcastRouter::Snapshot s;
    s.isActive = true;
    s.useRelayKVT2 = true;
    s.targets = {relay1.teacherSide, relay2.teacherSide};
    s.primaryTargets = {relay1.teacherSide};
    s.secondaryTargets = {relay2.teacherSide};
    s.directTargets = {direct.teacherSide, formatOnlyDirect.teacherSide};
    s.tagReaders = {relay1.teacherSide, direct.teacherSide};
    router_.installSnapshot(s);
    // Setting a key turns tagging on for the tagReaders targets.
    router_.setMediaKey(*kalvora::protocol::MediaKey::generate());

    const Bytes f1 = keyframe(1, 4000);
    const Bytes f2 = keyframe(2, 900);
    const Bytes secondary = keyframe(3, 300);
    router_.handleTierFrame(StreamTier::primary, f1);
    router_.handleTierFrame(StreamTier::secondary, secondary);
    router_.handleTierFrame(StreamTier::primary, f2);

    ASSERT_TRUE(relay1.received->waitForTier2(2));
    ASSERT_TRUE(relay2.received->waitForTier2(1));
    ASSERT_TRUE(direct.received->waitForFrames(2));
    ASSERT_TRUE(formatOnlyDirect.received->waitForFrames(2));
    for (auto* r : {direct.received.get(), formatOnlyDirect.received.get()}) {
        std::lock_guard lock(r->mutex);
        EXPECT_EQ(r->frames, (std::vector<Bytes>{f1, f2}));
    }
    {
        std::lock_guard lock(relay2.received->mutex);
        ASSERT_EQ(relay2.received->tier2.size(), 1U);
        EXPECT_EQ(relay2.received->tier2[0].innerKVHV, secondary);
    }
    // With f1 + f2 = 4900 and a 36-byte tag: relay1 writes 4900 + 2*(17+36) = 5006, direct writes
    // 4900 + 2*(4+36) = 4980, formatOnlyDirect writes 4908 and relay2 writes 300 + 17 = 317.
    constexpr std::uint64_t tier2Header = 17;
    constexpr std::uint64_t kvfrMagic = 4;
    const std::uint64_t tag = kalvora::protocol::MediaAuth::frameTagMessageSize;
    const std::uint64_t primaryBytes = f1.size() + f2.size();
    EXPECT_EQ(bytesWrittenBy(relay1.teacherSide, primaryBytes + 2 * (tier2Header + tag)),
              primaryBytes + 2 * (tier2Header + tag));
    EXPECT_EQ(bytesWrittenBy(direct.teacherSide, primaryBytes + 2 * (kvfrMagic + tag)),
              primaryBytes + 2 * (kvfrMagic + tag));
    // Format-only targets: the frames alone, even on the same path as a tag reader.
    EXPECT_EQ(bytesWrittenBy(formatOnlyDirect.teacherSide, primaryBytes + 2 * kvfrMagic),
              primaryBytes + 2 * kvfrMagic);
    EXPECT_EQ(bytesWrittenBy(relay2.teacherSide, secondary.size() + tier2Header),
              secondary.size() + tier2Header);

    // Without a key nothing is tagged, tag readers or not.
    router_.setMediaKey(std::nullopt);
    router_.handleTierFrame(StreamTier::primary, f2);
    ASSERT_TRUE(relay1.received->waitForTier2(3));
    // The peer can read the frame before the sender's write completes: wait for the count.
    const std::uint64_t untagged = primaryBytes + 2 * (tier2Header + tag) + f2.size() + tier2Header;
    EXPECT_EQ(bytesWrittenBy(relay1.teacherSide, untagged), untagged);
}
