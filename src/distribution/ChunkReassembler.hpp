#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/MediaAuth.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::distribution {

// Puts chunked multicast messages (KVMC chunks and KVFE parities, see MulticastFec.hpp) back
// together, rebuilding a single lost chunk per parity group, and passes every other datagram
// through. Owned by one receive thread; not thread-safe.
//
// Delivery is in completion order: when a message completes, every older message still in
// reassembly is abandoned rather than waited for, and a late chunk of an abandoned or delivered
// message is recognised by its ID (within a window of 4096 IDs behind the last delivered one,
// with 32-bit wrap-around) and dropped.
//
// A message far ahead of the last delivered one (more than maxAdvance IDs) is delivered but
// does not move the window until farConfirmations such messages in a row agree: one corrupt or
// forged datagram must not make the stream's own next thousands of messages look stale, while
// a sender that restarted with new IDs is followed after a few messages.
//
// With a media key set, a complete message is delivered only when a tag datagram for its ID
// (MediaAuth) proves it; one whose tag never comes, or never matches, is dropped and counted,
// and moves nothing. Without a key, tag datagrams are dropped like any parity that covers no
// chunk, and everything is as the formats say.
class ChunkReassembler {
  public:
    static constexpr std::size_t maxBuckets = 10;
    static constexpr std::uint32_t staleWindow = 4096;
    // About a second of video: wider than the loss bursts a classroom network has, and the most
    // one stray datagram can make the receiver skip.
    static constexpr std::uint32_t maxAdvance = 32;
    static constexpr int farConfirmations = 3;
    // Tags kept for messages not yet complete, and complete messages kept waiting for a tag.
    static constexpr std::size_t maxHeldTags = 64;
    static constexpr std::size_t maxAwaitingTag = 2;
    // Larger messages are refused: a bucket holds at most this many chunk slots.
    static constexpr std::size_t maxChunkCount = 4096;

    ChunkReassembler();
    ~ChunkReassembler();
    ChunkReassembler(const ChunkReassembler&) = delete;
    ChunkReassembler& operator=(const ChunkReassembler&) = delete;

    // What one received datagram yields: the message it completes, the datagram itself when it is
    // not part of a chunked message, or nothing (kept for later, or dropped).
    std::optional<runtime::Bytes> handleDatagram(runtime::ByteView datagram);

    // The bucket of a message, created if new (evicting the oldest when all are taken); nothing
    // when a bucket of that ID exists with another chunk count.
    std::optional<std::size_t> getOrCreateBucket(std::uint32_t msgID, std::size_t chunkCount);
    // Rebuilds every chunk that some parity of the bucket makes recoverable.
    void attemptFECRecovery(std::size_t bucketIdx);
    // The whole message when every chunk is in (the bucket is then removed).
    std::optional<runtime::Bytes> finalizeIfComplete(std::size_t bucketIdx);

    // Set or clear the broadcast's media key; forgets the tags and waiting messages.
    void setMediaKey(std::optional<protocol::MediaKey> key);
    bool hasMediaKey() const { return key_.has_value(); }
    // Complete messages dropped for want of a valid tag.
    std::uint64_t tagDrops() const { return tagDrops_; }

    std::optional<std::uint32_t> lastDeliveredMessageID() const { return lastDelivered_; }
    // Messages of the stream that were never delivered: the IDs a delivery skipped over (lost
    // beyond repair or abandoned; the sender numbers a message only when it sends it, so what
    // it drops for overload leaves no gap). A jump further than the stale window is a new
    // sender, not a loss.
    std::uint64_t skippedMessages() const { return skipped_; }
    // Chunks rebuilt from parity.
    std::uint64_t repairedChunks() const { return repaired_; }
    bool isStale(std::uint32_t msgID) const;
    // Message IDs in reassembly, oldest first.
    std::vector<std::uint32_t> bucketMessageIDs() const;
    // Bytes the messages in reassembly hold (buffers, waiting chunks, parities), for tests.
    std::size_t heldBytes() const;

  private:
    struct FECParityBlock {
        std::size_t groupStart = 0;
        std::size_t groupLen = 0;
        std::uint16_t xorPayloadLen = 0;
        runtime::Bytes parityPayload;
    };
    struct AssemblyBucket;

    std::optional<runtime::Bytes> handleParity(runtime::ByteView datagram);
    std::optional<runtime::Bytes> handleChunk(runtime::ByteView datagram);
    void markDelivered(std::uint32_t msgID);
    // A complete message: delivered now, or with a key only once a tag proves it.
    std::optional<runtime::Bytes> release(std::uint32_t msgID, runtime::Bytes message);
    std::optional<runtime::Bytes> handleTag(const protocol::MediaAuth::MessageTag& tag);
    bool provenByHeldTag(std::uint32_t msgID, runtime::ByteView message) const;
    void dropStaleAwaiting();
    bool fillSlot(AssemblyBucket& bucket, std::size_t index, runtime::ByteView payload);
    // Rebuilds the one missing chunk of the block's group if it can; its index if it did.
    std::optional<std::size_t> recoverWith(AssemblyBucket& bucket,
                                                  const FECParityBlock& block);
    void recoverAround(AssemblyBucket& bucket, std::size_t changed);

    std::vector<std::unique_ptr<AssemblyBucket>> buckets_;  // oldest first
    std::optional<std::uint32_t> lastDelivered_;
    // The last far-ahead delivery and how many in a row led up to it.
    std::optional<std::uint32_t> farAnchor_;
    int farRun_ = 0;
    std::uint32_t farRunStart_ = 0;
    // Outlives the run, so a late copy of a far message is not delivered twice.
    std::optional<std::uint32_t> lastFarDelivered_;
    std::uint64_t skipped_ = 0;
    std::uint64_t repaired_ = 0;
    std::optional<protocol::MediaKey> key_;
    std::deque<protocol::MediaAuth::MessageTag> heldTags_;  // oldest first
    struct Awaiting {
        std::uint32_t messageID;
        runtime::Bytes message;
    };
    std::deque<Awaiting> awaiting_;  // oldest first
    std::uint64_t tagDrops_ = 0;
    std::vector<std::size_t> recoveryScratch_;
};

}  // namespace kalvora::distribution
