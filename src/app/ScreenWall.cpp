/*
 * Takes students' screen messages from link threads, limits their rate per machine and kind, and
 * decodes them in order on one worker, keeping the latest picture of each stream. submit() checks
 * the header, queues under mutex_ and posts a decode job only when none is pending for that
 * machine. decodeQueued() drains that queue. decodeOne() skips deltas after any loss until a
 * keyframe comes, and askKeyframe() limits how often keyframes are requested. Messages count only
 * for admitted machines; a forgotten machine's pending work returns early.
 */
#include "app/ScreenWall.hpp"

#include <algorithm>
#include <condition_variable>

#include "capture/H264Decoder.hpp"
#include "runtime/Clocks.hpp"

namespace kalvora::app {

using protocol::StudentScreenPacket;
using protocol::WatchMode;

ScreenWall::ScreenWall(Options options)
    : options_(std::move(options)), worker_("kalvora.screen.wall") {}

ScreenWall::~ScreenWall() {
    worker_.stop();
}

double ScreenWall::now() const {
    // A clock from the options lets tests drive the rate limit and the keyframe interval.
    return options_.clock ? options_.clock() : runtime::Clocks::mediaSeconds();
}

void ScreenWall::admit(const std::string& id) {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an already admitted machine, with its queue and decoders, untouched.
    machines_.try_emplace(id, std::make_shared<Machine>());
}

void ScreenWall::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    machines_.erase(id);
}

void ScreenWall::submit(const std::string& id, const runtime::SharedBytes& message) {
    if (!message)
        return;
    // Only the magic, the kind and the size are looked at here; the rest is read on the decode
    // thread.
    const bool known = message->size() > StudentScreenPacket::headerSize &&
                       runtime::startsWith(*message, StudentScreenPacket::magic);
    // An unknown or too short message gets WatchMode::off, which is counted as unreadable below,
    // but only after the roster check.
    const auto kind = known ? static_cast<WatchMode>((*message)[StudentScreenPacket::magic.size()])
                            : WatchMode::off;
    const double at = now();
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = machines_.find(id);
        if (found == machines_.end()) {
            ++counts_.notInRoster;
            return;
        }
        if ((kind != WatchMode::thumbnail && kind != WatchMode::view) ||
            message->size() > StudentScreenPacket::maxBytes(kind)) {
            ++counts_.unreadable;
            return;
        }
        Machine& machine = *found->second;
        Stream& stream = machine.stream(kind);
        const double rate = kind == WatchMode::view ? viewRate : thumbnailRate;
        const double burst = kind == WatchMode::view ? viewBurst : thumbnailBurst;
        // Token bucket per stream. Tokens refill at `rate` per second up to `burst`, and a stream
        // starts full (negative tokensAt). Example with rate 2: an empty bucket holds 0.5 a
        // quarter second later, below 1, so the message is dropped.
        stream.tokens = stream.tokensAt < 0
                            ? burst
                            : std::min(burst, stream.tokens + (at - stream.tokensAt) * rate);
        stream.tokensAt = at;
        if (stream.tokens < 1.0) {
            ++counts_.tooFast;
            // What follows a dropped picture does not decode until the next keyframe.
            stream.awaitingKeyframe = true;
            dropped = true;
        } else if (machine.queue.size() >= queuedPerMachine) {
            stream.tokens -= 1.0;
            counts_.overflow += machine.queue.size() + 1;
            machine.queue.clear();
            machine.thumbnail.awaitingKeyframe = true;
            machine.view.awaitingKeyframe = true;
            dropped = true;
        } else {
            stream.tokens -= 1.0;
            machine.queue.push_back(message);
            // A decode job for this machine is already pending and will take the message;
            // decodeQueued() clears scheduled when it finds the queue empty.
            if (machine.scheduled)
                return;
            machine.scheduled = true;
        }
    }
    if (dropped)
        // Without it a screen that then stays still would keep a picture from before the gap.
        worker_.post([this, id, kind] { askKeyframe(id, kind); });
    else
        worker_.post([this, id] { decodeQueued(id); });
}

void ScreenWall::decodeQueued(const std::string& id) {
    // Takes one message at a time under the lock and decodes it outside, so submit() can queue
    // meanwhile. Because scheduled is cleared under the same lock that submit() checks, a queued
    // message always has a pending job.
    for (;;) {
        runtime::SharedBytes message;
        {
            std::lock_guard lock(mutex_);
            const auto found = machines_.find(id);
            if (found == machines_.end())
                return;
            Machine& machine = *found->second;
            if (machine.queue.empty()) {
                machine.scheduled = false;
                return;
            }
            message = std::move(machine.queue.front());
            machine.queue.pop_front();
        }
        decodeOne(id, message);
    }
}

void ScreenWall::decodeOne(const std::string& id, const runtime::SharedBytes& message) {
    const double arrived = now();
    // Parsed before the lock; an unreadable packet is counted only while the machine is still
    // admitted.
    auto packet = StudentScreenPacket::unpack(*message);
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard lock(mutex_);
        const auto found = machines_.find(id);
        if (found == machines_.end())
            return;
        machine = found->second;
        if (!packet) {
            ++counts_.unreadable;
            return;
        }
    }
    // Only this thread touches the decoders; the machine is kept alive by `machine` even if it
    // is forgotten meanwhile.
    Stream& stream = machine->stream(packet->kind);
    bool awaiting = false;
    {
        std::lock_guard lock(mutex_);
        // A gap in the numbers (the machine's link dropped deltas) breaks the reference chain.
        const bool gap = stream.lastSeq && packet->seq != *stream.lastSeq + 1;
        // lastSeq is set once a packet reaches the decoder. After seq 7, seq 8 continues the chain
        // and seq 9 is a gap.
        if (!packet->isKeyframe() && (stream.awaitingKeyframe || gap)) {
            stream.awaitingKeyframe = true;
            ++counts_.waitingKeyframe;
            awaiting = true;
        } else {
            stream.awaitingKeyframe = false;
        }
    }
    if (awaiting) {
        askKeyframe(id, packet->kind);
        return;
    }
    if (!stream.decoder)
        stream.decoder = std::make_unique<capture::H264Decoder>(1);
    capture::SharedPreviewImage image;
    const auto result = stream.decoder->decodeWrapped(
        packet->kvhv, [&](const capture::DecodedPicture& picture) {
            image = capture::makePreviewImage(picture);
        });
    {
        std::lock_guard lock(mutex_);
        // Recorded even when decoding fails, so the gap check follows what the decoder was fed.
        stream.lastSeq = packet->seq;
    }
    if (result.failed || !image) {
        // Flushing drops the decoder's state from the broken chain; the stream then waits for a
        // keyframe and asks for one.
        stream.decoder->flush();
        {
            std::lock_guard lock(mutex_);
            ++counts_.undecodable;
            stream.awaitingKeyframe = true;
        }
        askKeyframe(id, packet->kind);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++counts_.shown;
        stream.latest = Picture{std::move(image), packet->seq, packet->captureUs, arrived};
        machine->lastPictureAt = arrived;
    }
    // onDecoded gets the picture's numbers without the image, plus the time decoding finished.
    if (options_.onDecoded)
        options_.onDecoded(id, packet->kind,
                           Picture{nullptr, packet->seq, packet->captureUs, arrived}, now());
    if (packet->kind == WatchMode::view && options_.onViewPacket)
        options_.onViewPacket(id, *packet);
    if (options_.onPicture)
        options_.onPicture(id, packet->kind);
}

void ScreenWall::askKeyframe(const std::string& id, WatchMode kind) {
    {
        std::lock_guard lock(mutex_);
        const auto found = machines_.find(id);
        if (found == machines_.end())
            return;
        Stream& stream = found->second->stream(kind);
        const double at = now();
        // At most one request per stream per keyframeAskInterval, however many drops or failures
        // ask.
        if (at - stream.lastKeyframeAsk < keyframeAskInterval)
            return;
        stream.lastKeyframeAsk = at;
    }
    if (options_.onKeyframeNeeded)
        options_.onKeyframeNeeded(id, kind);
}

std::optional<ScreenWall::Picture> ScreenWall::latest(const std::string& id, WatchMode kind) const {
    std::lock_guard lock(mutex_);
    const auto found = machines_.find(id);
    if (found == machines_.end())
        return std::nullopt;
    return found->second->stream(kind).latest;
}

std::optional<double> ScreenWall::lastPictureAt(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = machines_.find(id);
    if (found == machines_.end())
        return std::nullopt;
    return found->second->lastPictureAt;
}

ScreenWall::Counts ScreenWall::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

// Posts a marker job and blocks until the worker has run it.
void ScreenWall::drain() {
    std::mutex doneMutex;
    std::condition_variable done;
    bool finished = false;
    worker_.post([&] {
        std::lock_guard lock(doneMutex);
        finished = true;
        done.notify_one();
    });
    // The predicate covers a notify that comes before the wait begins, and spurious wakeups.
    std::unique_lock lock(doneMutex);
    done.wait(lock, [&] { return finished; });
}

}  // namespace kalvora::app
