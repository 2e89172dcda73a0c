#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "distribution/MulticastFec.hpp"
#include "platform/linux/NetworkInterfaces.hpp"
#include "protocol/MediaAuth.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::distribution {

class ChunkReassembler;

// Sends messages (video frames, probe packets) to an IPv4 multicast group over UDP and receives
// them. Video and anything larger than one datagram goes out as KVMC chunks with a KVFE parity
// per group of up to 8 (MulticastFec.hpp); small non-video messages go out as one datagram. The
// receive side puts chunked messages back together (ChunkReassembler) on a thread of its own.
//
// Always held by a shared_ptr (create()): queued sends and the receive thread hold it weakly,
// so dropping the last owner stops everything.
//
// Thread safety: every operation may be called from any thread. `sendLock_` guards the send
// state; all datagrams are written on the serial queue "kalvora.multicast.send", so the chunks of
// one message are never interleaved with another's. `recvLock_` guards the receive state.
class MulticastTransport : public std::enable_shared_from_this<MulticastTransport> {
    struct PassKey {};

  public:
    static constexpr std::uint16_t videoPort = 7100;
    static constexpr std::uint16_t audioPort = 7200;
    static constexpr std::uint16_t probePort = 7000;
    static constexpr std::string_view defaultGroup = "239.255.42.99";
    static constexpr std::string_view groupSettingKey = "kalvora.multicast.group";
    static constexpr std::string_view chunkMagic = MulticastFec::chunkMagic;
    static constexpr std::string_view fecMagic = MulticastFec::fecMagic;
    static constexpr std::string_view videoMagic = "KVHV";
    static constexpr std::string_view probeMagic = "KVMP";
    static constexpr std::string_view relayFrameMagic = "KVT2";
    static constexpr std::size_t chunkHeaderSize = MulticastFec::chunkHeaderSize;
    static constexpr std::size_t fecHeaderSize = MulticastFec::fecHeaderSize;
    static constexpr std::size_t fecGroupSize = MulticastFec::fecGroupSize;
    static constexpr std::size_t maxChunkPayload = MulticastFec::maxChunkPayload;
    static constexpr std::size_t directSendLimit = 1472;
    // Delta frames are dropped first: a late delta is worthless once the next keyframe is near,
    // while a dropped keyframe costs the receivers seconds of picture.
    static constexpr int maxPendingVideoSends = 4;
    static constexpr int maxPendingTotalSends = 16;
    // The stream never leaves the local network segment.
    static constexpr std::uint8_t senderTTL = 1;
    static constexpr std::size_t receiveBufferSize = 65536;
    // How long stop() waits for the receive thread to finish.
    static constexpr std::chrono::milliseconds stopWait{300};
    static constexpr std::string_view receiveThreadName = "kalvora.multicast.recv";

    using DataHandler = std::function<void(runtime::Bytes message)>;
    // Messages of the stream that will never come (see ChunkReassembler::skippedMessages), told
    // just before the message that revealed the gap is handed over.
    using LossHandler = std::function<void(std::uint64_t lostMessages)>;
    // Complete messages the receiver dropped for want of a valid tag (see setMediaKey).
    using TagDropHandler = std::function<void(std::uint64_t droppedMessages)>;

    // `settings` holds the group setting; the user's standard store when none is given.
    static std::shared_ptr<MulticastTransport> create(runtime::SettingsStore* settings = nullptr);
    MulticastTransport(PassKey, runtime::SettingsStore* settings);
    ~MulticastTransport();
    MulticastTransport(const MulticastTransport&) = delete;
    MulticastTransport& operator=(const MulticastTransport&) = delete;

    // The group to use now: the setting "kalvora.multicast.group", read afresh on every call,
    // when it holds a dotted IPv4 address other than 255.255.255.255; else the default group.
    std::string group() const;
    // Sends to and receives from this group rather than the setting's (a student told the
    // teacher's group); nothing, or anything but an IPv4 multicast group: the setting's again.
    // Any thread.
    void setGroup(std::optional<std::string> group);
    static std::string groupFromSetting(const std::optional<std::string>& stored);
    // A group as a person types it ("239.1.2.3", or a short form inet_aton reads), in dotted-quad
    // form; nothing when it is not an IPv4 multicast address.
    static std::optional<std::string> groupFromText(std::string_view text);

    // (Re)opens the sender; stops a running receiver too. Never fails outright: a failure is
    // logged and later sends are dropped. `group` defaults to group(); `ifaceIP` picks the
    // interface (else the best LAN port, else the system's choice).
    void startSender(std::uint16_t port, std::optional<std::string> group = std::nullopt,
                     std::optional<std::string> ifaceIP = std::nullopt);
    // Queues one message and returns at once. Dropped silently when stopped or over the limits.
    void send(runtime::SharedBytes data);
    void send(runtime::ByteView data);
    // Closes sender and receiver; messages still queued are discarded. Idempotent, any thread.
    void stop();
    // The parity that messages sent from now on carry; the standard 8+1 until set. Any thread.
    void setParityLayout(MulticastFec::ParityLayout layout);
    MulticastFec::ParityLayout parityLayout() const;

    // The broadcast's media key, or none. Sending: every chunked message is then preceded and
    // followed by its tag datagram (MediaAuth), which readers of the formats drop unread.
    // Receiving: a message is delivered only with a valid tag; the rest go to onTagDrop. Kept
    // across stop and restarts; any thread.
    void setMediaKey(std::optional<protocol::MediaKey> key);
    void setOnTagDrop(TagDropHandler handler);

    // (Re)starts receiving on the port, joined to group() on the chosen interface. `onData` runs
    // on the receive thread, one message at a time, in the order messages complete. Failures are
    // logged, not returned.
    // The socket is bound to the group's address, so datagrams sent to this machine's own
    // address never reach the reassembler. With `sourceIP` (the teacher's IPv4 address, known
    // from its control link) the join is source-specific: the kernel delivers the group's
    // datagrams from that sender only, and anyone else on the segment cannot poison the
    // reassembler's message window.
    void startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP, DataHandler onData,
                       std::optional<std::string> sourceIP = std::nullopt,
                       LossHandler onLoss = nullptr);

    static std::optional<runtime::UniqueFd> makeSender(const std::optional<std::string>& ifaceIP,
                                                       std::uint8_t ttl);
    std::optional<runtime::UniqueFd> makeReceiver(
        const std::string& group, std::uint16_t port, const std::optional<std::string>& ifaceIP,
        const std::optional<std::string>& sourceIP = std::nullopt) const;
    // The local IPv4 address (network byte order) to send and join from; 0 lets the system choose.
    static std::uint32_t resolveLANInterfaceAddr(const std::optional<std::string>& explicitIP);
    static std::uint32_t selectBestLANInterfaceAddr(
        const std::vector<platform::LANInterfaceCandidate>& candidates);

    // A delta video frame (KVHV, or KVT2 around KVHV, whose key flag is not 1); the admission
    // limits treat everything else like a keyframe.
    static bool isDeltaFrame(runtime::ByteView message);

    // For diagnostics and tests: messages accepted and not yet taken up by the send queue.
    int pendingSendCount() const;
    bool isSending() const;
    bool isReceiving() const;
    // What the running receiver saw since it started: datagrams, chunks rebuilt from parity,
    // and messages lost beyond repair. Any thread.
    struct ReceiveCounts {
        std::uint64_t datagrams = 0;
        std::uint64_t repaired = 0;
        std::uint64_t lost = 0;
    };
    ReceiveCounts receiveCounts() const;
    // The queue every datagram is written on; work posted here runs after the sends queued before.
    const runtime::SerialQueue& sendQueue() const { return sendQueue_; }

  private:
    struct ReceiverContext;

    void sendOnQueue(const runtime::SharedBytes& data, std::uint64_t generation);
    void stopSender();
    void stopReceiver();
    static void receiveLoop(std::weak_ptr<MulticastTransport> weakSelf,
                            std::shared_ptr<ReceiverContext> context);
    // The handler to call for a message of receiver generation `generation`, if it still runs.
    DataHandler handlerFor(std::uint64_t generation) const;
    LossHandler lossHandlerFor(std::uint64_t generation) const;
    bool receiverCurrent(std::uint64_t generation) const;
    // Gives the reassembler the key when it changed since `version`.
    void refreshReceiveKey(ChunkReassembler& reassembler, std::uint64_t& version) const;
    TagDropHandler tagDropHandler() const;

    runtime::SettingsStore* settings_;

    // Send side. `sendLock_` guards everything down to `sendQueue_`; it is never held while a
    // datagram is written.
    mutable std::mutex sendLock_;
    runtime::UniqueFd sendFD_;
    std::uint32_t sendAddr_ = 0;  // group, network byte order
    std::uint16_t sendPort_ = 0;
    std::uint32_t nextMessageID_ = 1;
    MulticastFec::ParityLayout parityLayout_;
    std::optional<protocol::MediaKey> sendKey_;
    // Every startSender and stop moves it on, so work queued before is discarded unsent.
    std::uint64_t sendGeneration_ = 0;
    int pendingSendCount_ = 0;
    runtime::SerialQueue sendQueue_;

    // Receive side. `lifecycleLock_` keeps two startReceiver calls from interleaving;
    // `recvLock_` guards the fields below it (taken after lifecycleLock_, never the reverse).
    std::mutex lifecycleLock_;
    mutable std::mutex recvLock_;
    // Every startReceiver moves it on: a receive thread of an older generation stops delivering.
    std::uint64_t recvGeneration_ = 0;
    std::shared_ptr<ReceiverContext> recvContext_;
    runtime::UniqueFd recvWakeWriteFD_;
    bool recvRunning_ = false;
    DataHandler onData_;
    LossHandler onLoss_;
    std::optional<protocol::MediaKey> receiveKey_;
    std::uint64_t receiveKeyVersion_ = 0;  // moved on by every setMediaKey
    TagDropHandler onTagDrop_;
    std::optional<std::string> groupOverride_;
};

}  // namespace kalvora::distribution
