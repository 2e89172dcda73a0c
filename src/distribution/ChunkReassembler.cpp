#include "distribution/ChunkReassembler.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "distribution/MulticastFec.hpp"

namespace kalvora::distribution {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;
namespace fec = MulticastFec;

// One message being rebuilt. Chunk i lives at i * 1360 in one buffer that becomes the message
// itself: chunks from our sender are full except the last, so they already lie end to end and
// the finished message leaves without another copy. The buffer holds only the unbroken run of
// chunks from the first on and grows as they arrive; a chunk that arrives ahead of a gap waits
// in `early` until the gap closes. So memory follows the bytes received, never the chunk count
// a datagram claims: a 13-byte datagram claiming 4096 chunks costs a few bytes, not 5.5 MB. A
// slot length of 0 means the chunk is missing (a chunk always has a payload).
struct ChunkReassembler::AssemblyBucket {
    AssemblyBucket(std::uint32_t id, std::size_t count)
        : messageID(id), chunkCount(count), lengths(count, 0) {}

    // Takes a chunk's bytes into its slot.
    void place(std::size_t index, ByteView bytes) {
        const std::size_t offset = index * fec::maxChunkPayload;
        if (storage.size() != offset) {
            early.emplace(index, Bytes(bytes.begin(), bytes.end()));
            return;
        }
        append(index, bytes);
        // The gap before the waiting chunks may be closed now.
        for (auto it = early.begin();
             it != early.end() && it->first * fec::maxChunkPayload == storage.size();) {
            append(it->first, it->second);
            it = early.erase(it);
        }
    }
    ByteView chunk(std::size_t index) const {
        const std::size_t offset = index * fec::maxChunkPayload;
        if (offset < storage.size())
            return {storage.data() + offset, lengths[index]};
        const auto it = early.find(index);
        return it == early.end() ? ByteView() : ByteView(it->second);
    }

    std::uint32_t messageID;
    std::size_t chunkCount;
    Bytes storage;
    std::map<std::size_t, Bytes> early;  // chunks past the unbroken run, by index
    std::vector<std::uint16_t> lengths;
    std::vector<FECParityBlock> parityBlocks;
    std::size_t receivedChunks = 0;
    std::size_t totalBytes = 0;

  private:
    void append(std::size_t index, ByteView bytes) {
        const std::size_t end = storage.size() + bytes.size();
        if (end > storage.capacity()) {
            // Once an eighth of the claimed size has arrived the sender means it: the whole
            // message is reserved, so the rest lands without being moved again. Before that the
            // buffer only doubles, so a datagram's claim alone costs nothing.
            const std::size_t claimed = chunkCount * fec::maxChunkPayload;
            storage.reserve(end * 8 >= claimed ? std::max(claimed, end)
                                               : std::max(end, 2 * storage.capacity()));
        }
        storage.insert(storage.end(), bytes.begin(), bytes.end());
        // A short chunk before the last (not from our sender) keeps the next one's place; the
        // gap is closed up when the message is finished.
        if (index + 1 < chunkCount)
            storage.resize((index + 1) * fec::maxChunkPayload);
    }
};

ChunkReassembler::ChunkReassembler() = default;
ChunkReassembler::~ChunkReassembler() = default;

bool ChunkReassembler::isStale(std::uint32_t msgID) const {
    // Unsigned subtraction is the mod 2^32 distance; 0 (the last one itself) is stale too. A
    // far-ahead message already delivered is not taken twice either.
    return (lastDelivered_ && static_cast<std::uint32_t>(*lastDelivered_ - msgID) < staleWindow) ||
           (lastFarDelivered_ && *lastFarDelivered_ == msgID);
}

void ChunkReassembler::setMediaKey(std::optional<protocol::MediaKey> key) {
    key_ = std::move(key);
    heldTags_.clear();
    awaiting_.clear();
}

std::vector<std::uint32_t> ChunkReassembler::bucketMessageIDs() const {
    std::vector<std::uint32_t> ids;
    for (const auto& bucket : buckets_)
        ids.push_back(bucket->messageID);
    return ids;
}

std::size_t ChunkReassembler::heldBytes() const {
    std::size_t total = 0;
    for (const auto& bucket : buckets_) {
        total += bucket->storage.capacity() + bucket->lengths.capacity() * sizeof(std::uint16_t);
        for (const auto& [index, bytes] : bucket->early)
            total += bytes.capacity();
        for (const auto& block : bucket->parityBlocks)
            total += block.parityPayload.capacity();
    }
    return total;
}

std::optional<Bytes> ChunkReassembler::handleDatagram(ByteView datagram) {
    if (key_) {
        if (const auto tag = protocol::MediaAuth::unpackMessageTag(datagram))
            return handleTag(*tag);
    }
    if (datagram.size() > fec::fecHeaderSize && runtime::startsWith(datagram, fec::fecMagic))
        return handleParity(datagram);
    if (datagram.size() > fec::chunkHeaderSize && runtime::startsWith(datagram, fec::chunkMagic))
        return handleChunk(datagram);
    return Bytes(datagram.begin(), datagram.end());
}

std::optional<Bytes> ChunkReassembler::handleParity(ByteView datagram) {
    ByteReader reader(datagram);
    reader.skip(fec::fecMagic.size());
    const std::uint32_t msgID = *reader.u32BE();
    const std::size_t groupStart = *reader.u16BE();
    const std::size_t groupLen = *reader.u16BE();
    const std::size_t chunkCount = *reader.u16BE();
    const std::uint16_t xorPayloadLen = *reader.u16BE();
    const ByteView parity = reader.rest();
    // Groups span at most 8 chunks and a parity is never longer than a chunk: anything else is
    // not from a sender of this format, and would let one datagram cost unbounded memory or time.
    if (chunkCount < 2 || chunkCount > maxChunkCount || groupLen < 2 ||
        groupLen > fec::fecGroupSize || groupStart + groupLen > chunkCount ||
        parity.size() > fec::maxChunkPayload || isStale(msgID)) {
        return std::nullopt;
    }
    const auto index = getOrCreateBucket(msgID, chunkCount);
    if (!index)
        return std::nullopt;
    AssemblyBucket& bucket = *buckets_[*index];
    const bool known = std::any_of(
        bucket.parityBlocks.begin(), bucket.parityBlocks.end(),
        [&](const auto& b) { return b.groupStart == groupStart && b.groupLen == groupLen; });
    // A sender covers each chunk once, so more parities than chunks can only be junk.
    if (!known && bucket.parityBlocks.size() < bucket.chunkCount) {
        bucket.parityBlocks.push_back(
            {groupStart, groupLen, xorPayloadLen, Bytes(parity.begin(), parity.end())});
        if (const auto rebuilt = recoverWith(bucket, bucket.parityBlocks.back()))
            recoverAround(bucket, *rebuilt);
    }
    return finalizeIfComplete(*index);
}

std::optional<Bytes> ChunkReassembler::handleChunk(ByteView datagram) {
    ByteReader reader(datagram);
    reader.skip(fec::chunkMagic.size());
    const std::uint32_t msgID = *reader.u32BE();
    const std::size_t chunkIndex = *reader.u16BE();
    const std::size_t chunkCount = *reader.u16BE();
    const ByteView payload = reader.rest();
    if (chunkCount < 1 || chunkCount > maxChunkCount || chunkIndex >= chunkCount || isStale(msgID))
        return std::nullopt;
    if (chunkCount == 1)
        return release(msgID, Bytes(payload.begin(), payload.end()));
    // A chunk never carries more than 1360 bytes; a longer one is not of this format.
    if (payload.size() > fec::maxChunkPayload)
        return std::nullopt;
    const auto index = getOrCreateBucket(msgID, chunkCount);
    if (!index)
        return std::nullopt;
    AssemblyBucket& bucket = *buckets_[*index];
    if (!fillSlot(bucket, chunkIndex, payload))
        return std::nullopt;  // a duplicate completes nothing new
    recoverAround(bucket, chunkIndex);
    return finalizeIfComplete(*index);
}

bool ChunkReassembler::fillSlot(AssemblyBucket& bucket, std::size_t index, ByteView payload) {
    if (bucket.lengths[index] != 0)
        return false;
    bucket.place(index, payload);
    bucket.lengths[index] = static_cast<std::uint16_t>(payload.size());
    ++bucket.receivedChunks;
    bucket.totalBytes += payload.size();
    return true;
}

std::optional<std::size_t> ChunkReassembler::getOrCreateBucket(std::uint32_t msgID,
                                                               std::size_t chunkCount) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i]->messageID == msgID) {
            if (buckets_[i]->chunkCount != chunkCount)
                return std::nullopt;
            return i;
        }
    }
    if (chunkCount == 0 || chunkCount > maxChunkCount)
        return std::nullopt;
    if (buckets_.size() >= maxBuckets)
        buckets_.erase(buckets_.begin());
    buckets_.push_back(std::make_unique<AssemblyBucket>(msgID, chunkCount));
    return buckets_.size() - 1;
}

std::optional<std::size_t> ChunkReassembler::recoverWith(AssemblyBucket& bucket,
                                                         const FECParityBlock& block) {
    const std::size_t end = std::min(block.groupStart + block.groupLen, bucket.chunkCount);
    if (block.groupStart >= end)
        return std::nullopt;
    std::size_t missing = 0;
    std::size_t missingIndex = 0;
    std::size_t lengthXor = 0;
    for (std::size_t i = block.groupStart; i < end; ++i) {
        if (bucket.lengths[i] == 0) {
            ++missing;
            missingIndex = i;
        } else {
            lengthXor ^= bucket.lengths[i];
        }
    }
    if (missing != 1)
        return std::nullopt;
    const std::size_t len = lengthXor ^ block.xorPayloadLen;
    if (len == 0 || len > block.parityPayload.size() || len > fec::maxChunkPayload)
        return std::nullopt;
    Bytes rebuilt(block.parityPayload.begin(),
                  block.parityPayload.begin() + static_cast<std::ptrdiff_t>(len));
    for (std::size_t i = block.groupStart; i < end; ++i) {
        if (i == missingIndex)
            continue;
        const ByteView other = bucket.chunk(i);
        fec::xorInto(rebuilt.data(), other.first(std::min(other.size(), len)));
    }
    bucket.place(missingIndex, rebuilt);
    bucket.lengths[missingIndex] = static_cast<std::uint16_t>(len);
    ++bucket.receivedChunks;
    ++repaired_;
    bucket.totalBytes += len;
    return missingIndex;
}

void ChunkReassembler::recoverAround(AssemblyBucket& bucket, std::size_t changed) {
    // A group's state changes only when one of its chunks arrives, so only the parities covering
    // that chunk (and, in turn, those covering a chunk they rebuild) can have become useful.
    // That gives the same result as rescanning every parity, without the cost per chunk.
    // The list is kept between calls: this runs for every chunk, and should not allocate.
    std::vector<std::size_t>& pending = recoveryScratch_;
    pending.assign(1, changed);
    while (!pending.empty()) {
        const std::size_t index = pending.back();
        pending.pop_back();
        for (const FECParityBlock& block : bucket.parityBlocks) {
            if (index < block.groupStart || index >= block.groupStart + block.groupLen)
                continue;
            if (const auto rebuilt = recoverWith(bucket, block))
                pending.push_back(*rebuilt);
        }
    }
}

void ChunkReassembler::attemptFECRecovery(std::size_t bucketIdx) {
    if (bucketIdx >= buckets_.size())
        return;
    AssemblyBucket& bucket = *buckets_[bucketIdx];
    // A rebuilt chunk can complete another group covering it, so go round until nothing changes.
    bool rebuilt = true;
    while (rebuilt) {
        rebuilt = false;
        for (const FECParityBlock& block : bucket.parityBlocks)
            rebuilt = recoverWith(bucket, block).has_value() || rebuilt;
    }
}

std::optional<Bytes> ChunkReassembler::finalizeIfComplete(std::size_t bucketIdx) {
    if (bucketIdx >= buckets_.size())
        return std::nullopt;
    AssemblyBucket& bucket = *buckets_[bucketIdx];
    if (bucket.receivedChunks != bucket.chunkCount)
        return std::nullopt;
    // A short chunk in the middle (not from our sender) is closed up first.
    std::size_t written = 0;
    for (std::size_t i = 0; i < bucket.chunkCount; ++i) {
        const std::size_t offset = i * fec::maxChunkPayload;
        if (offset != written)
            std::memmove(bucket.storage.data() + written, bucket.storage.data() + offset,
                         bucket.lengths[i]);
        written += bucket.lengths[i];
    }
    Bytes message = std::move(bucket.storage);
    message.resize(written);
    const std::uint32_t msgID = bucket.messageID;
    buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(bucketIdx));
    return release(msgID, std::move(message));
}

bool ChunkReassembler::provenByHeldTag(std::uint32_t msgID, ByteView message) const {
    // Every tag held for the ID is tried: a forged one sent first must not hide the real one.
    return std::any_of(heldTags_.begin(), heldTags_.end(), [&](const auto& held) {
        return held.messageID == msgID &&
               protocol::MediaAuth::verifyMessage(*key_, msgID, held.tag, message);
    });
}

std::optional<Bytes> ChunkReassembler::release(std::uint32_t msgID, Bytes message) {
    if (!key_) {
        markDelivered(msgID);
        return message;
    }
    if (provenByHeldTag(msgID, message)) {
        std::erase_if(heldTags_, [&](const auto& held) { return held.messageID == msgID; });
        markDelivered(msgID);
        return message;
    }
    // The tag may still come (the sender repeats it after the chunks): keep the message a while.
    std::erase_if(awaiting_, [&](const Awaiting& a) { return a.messageID == msgID; });
    if (awaiting_.size() >= maxAwaitingTag) {
        awaiting_.pop_front();
        ++tagDrops_;
    }
    awaiting_.push_back({msgID, std::move(message)});
    return std::nullopt;
}

std::optional<Bytes> ChunkReassembler::handleTag(const protocol::MediaAuth::MessageTag& tag) {
    if (isStale(tag.messageID))
        return std::nullopt;
    const bool known = std::any_of(heldTags_.begin(), heldTags_.end(), [&](const auto& held) {
        return held.messageID == tag.messageID && held.tag == tag.tag;
    });
    if (!known) {
        if (heldTags_.size() >= maxHeldTags)
            heldTags_.pop_front();
        heldTags_.push_back(tag);
    }
    const auto it = std::find_if(awaiting_.begin(), awaiting_.end(),
                                 [&](const Awaiting& a) { return a.messageID == tag.messageID; });
    if (it == awaiting_.end() || !provenByHeldTag(it->messageID, it->message))
        return std::nullopt;
    Bytes message = std::move(it->message);
    awaiting_.erase(it);
    std::erase_if(heldTags_, [&](const auto& held) { return held.messageID == tag.messageID; });
    markDelivered(tag.messageID);
    return message;
}

void ChunkReassembler::dropStaleAwaiting() {
    const auto before = awaiting_.size();
    std::erase_if(awaiting_, [&](const Awaiting& a) { return isStale(a.messageID); });
    tagDrops_ += before - awaiting_.size();
    std::erase_if(heldTags_, [&](const auto& held) { return isStale(held.messageID); });
}

void ChunkReassembler::markDelivered(std::uint32_t msgID) {
    if (lastDelivered_) {
        const std::uint32_t ahead = msgID - *lastDelivered_;  // wraps; never a stale distance
        if (ahead > maxAdvance) {
            const bool continuesRun =
                farAnchor_ && static_cast<std::uint32_t>(msgID - *farAnchor_ - 1) < maxAdvance;
            farRun_ = continuesRun ? farRun_ + 1 : 1;
            if (!continuesRun)
                farRunStart_ = msgID;
            farAnchor_ = msgID;
            lastFarDelivered_ = msgID;
            if (farRun_ < farConfirmations)
                return;
            // The stream is over there now: what lay between was lost (the far run itself
            // was delivered), unless the jump is too far to be the same sender.
            if (static_cast<std::uint32_t>(farRunStart_ - *lastDelivered_) <= staleWindow)
                skipped_ += ahead - static_cast<std::uint32_t>(farRun_);
        } else if (ahead > 1) {
            skipped_ += ahead - 1;
        }
    }
    farAnchor_.reset();
    farRun_ = 0;
    lastDelivered_ = msgID;
    std::erase_if(buckets_, [&](const auto& bucket) { return isStale(bucket->messageID); });
    if (key_)
        dropStaleAwaiting();
}

}  // namespace kalvora::distribution
