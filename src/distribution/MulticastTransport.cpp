#include "distribution/MulticastTransport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <random>

#include "distribution/ChunkReassembler.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/ThreadName.hpp"

namespace kalvora::distribution {

using runtime::Bytes;
using runtime::ByteView;
using runtime::DiagLog;
using runtime::SharedBytes;
using runtime::UniqueFd;

namespace {

constexpr std::array<int, 3> sendBufferSizes = {2097152, 1048576, 524288};
constexpr std::array<int, 3> receiveBufferSizes = {4194304, 2097152, 786432};
constexpr auto paceDelay = std::chrono::microseconds(40);
// A KVT2 message's key flag: the inner KVHV's byte 4 behind the 17-byte relay header.
constexpr std::size_t relayFrameKeyOffset = 21;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// A dotted IPv4 address other than the limited broadcast, in network byte order.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    in_addr addr{};
    const std::string copy(text);
    if (copy.empty() || inet_pton(AF_INET, copy.c_str(), &addr) != 1 ||
        addr.s_addr == INADDR_BROADCAST)
        return std::nullopt;
    return addr.s_addr;
}

std::uint32_t randomMessageID() {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> distribution(1, 0xFFFFFFFFu);
    return distribution(device);
}

template <std::size_t N>
void setFirstAcceptedBuffer(int fd, int option, const std::array<int, N>& sizes) {
    for (int size : sizes) {
        if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0)
            return;
    }
}

// Closes a socket on the send queue, behind every send that may still be writing to it, so its
// number cannot be reused under a write in progress.
void closeOnQueue(const runtime::SerialQueue& queue, UniqueFd fd) {
    if (!fd.valid())
        return;
    auto holder = std::make_shared<UniqueFd>(std::move(fd));
    queue.post([holder] { holder->reset(); });
}

}  // namespace

// One started receiver: its socket, the read end of its wake pipe and its thread. Shared by the
// transport and the thread, so whichever of them finishes last releases it.
struct MulticastTransport::ReceiverContext {
    ~ReceiverContext() {
        if (thread.joinable())
            thread.detach();
    }

    // Closes both descriptors once, whether the thread or stop() gets there first.
    void closeDescriptors() {
        std::lock_guard lock(fdLock);
        if (fdClosed)
            return;
        fd.reset();
        wakeReadFD.reset();
        fdClosed = true;
    }

    void signalDone() {
        {
            std::lock_guard lock(doneLock);
            done = true;
        }
        doneSignal.notify_all();
    }

    bool waitDone(std::chrono::milliseconds limit) {
        std::unique_lock lock(doneLock);
        return doneSignal.wait_for(lock, limit, [this] { return done; });
    }

    std::uint64_t generation = 0;
    UniqueFd fd;
    UniqueFd wakeReadFD;
    std::mutex fdLock;  // guards closing fd and wakeReadFD, and fdClosed
    bool fdClosed = false;
    std::mutex doneLock;  // guards done
    std::condition_variable doneSignal;
    bool done = false;
    // What the receive thread saw, for the machine's report; written by that thread only.
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> repaired{0};
    std::atomic<std::uint64_t> lost{0};
    // Set under the transport's recvLock_ when started; taken by the one stop() that removes
    // the context from the transport.
    std::thread thread;
};

std::shared_ptr<MulticastTransport> MulticastTransport::create(runtime::SettingsStore* settings) {
    return std::make_shared<MulticastTransport>(PassKey{}, settings);
}

MulticastTransport::MulticastTransport(PassKey, runtime::SettingsStore* settings)
    : settings_(settings != nullptr ? settings : &runtime::SettingsStore::standard()),
      sendQueue_("kalvora.multicast.send") {}

MulticastTransport::~MulticastTransport() {
    stop();
}

std::string MulticastTransport::groupFromSetting(const std::optional<std::string>& stored) {
    if (stored) {
        std::string text = trimmed(*stored);
        if (parseIPv4(text))
            return text;
    }
    return std::string(defaultGroup);
}

std::string MulticastTransport::group() const {
    {
        std::lock_guard lock(recvLock_);
        if (groupOverride_)
            return *groupOverride_;
    }
    return groupFromSetting(settings_->string(groupSettingKey));
}

std::optional<std::string> MulticastTransport::groupFromText(std::string_view text) {
    in_addr address{};
    const std::string copy = trimmed(text);
    if (copy.empty() || ::inet_aton(copy.c_str(), &address) == 0)
        return std::nullopt;
    const std::uint32_t host = ntohl(address.s_addr);
    if ((host >> 28) != 0xE)
        return std::nullopt;
    char dotted[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, dotted, sizeof dotted) == nullptr)
        return std::nullopt;
    return std::string(dotted);
}

void MulticastTransport::setGroup(std::optional<std::string> group) {
    // Another machine's word: only a multicast group is joined, never an address it names.
    const auto readable = group ? groupFromText(*group) : std::nullopt;
    std::lock_guard lock(recvLock_);
    groupOverride_ = readable;
}

MulticastTransport::ReceiveCounts MulticastTransport::receiveCounts() const {
    std::lock_guard lock(recvLock_);
    if (!recvContext_)
        return {};
    return {recvContext_->datagrams.load(), recvContext_->repaired.load(),
            recvContext_->lost.load()};
}

// ---------------------------------------------------------------------------------------------
// Sending

void MulticastTransport::startSender(std::uint16_t port, std::optional<std::string> group,
                                     std::optional<std::string> ifaceIP) {
    stop();
    {
        std::lock_guard lock(sendLock_);
        ++sendGeneration_;
        pendingSendCount_ = 0;
        nextMessageID_ = randomMessageID();
    }
    const std::string groupText = group ? trimmed(*group) : this->group();
    const auto groupAddr = parseIPv4(groupText);
    auto fd = groupAddr ? makeSender(ifaceIP, senderTTL) : std::nullopt;
    if (!fd) {
        DiagLog::log("組播發送端建立失敗（埠 " + std::to_string(port) + "）");
        return;
    }
    UniqueFd replaced;
    {
        std::lock_guard lock(sendLock_);
        replaced = std::exchange(sendFD_, std::move(*fd));
        sendAddr_ = *groupAddr;
        sendPort_ = port;
    }
    closeOnQueue(sendQueue_, std::move(replaced));
}

bool MulticastTransport::isDeltaFrame(ByteView message) {
    if (runtime::startsWith(message, videoMagic))
        return message.size() >= videoMagic.size() + 1 && message[videoMagic.size()] != 1;
    if (runtime::startsWith(message, relayFrameMagic) && message.size() >= relayFrameKeyOffset + 1)
        return message[relayFrameKeyOffset] != 1;
    return false;
}

void MulticastTransport::send(ByteView data) {
    if (data.empty())
        return;
    send(std::make_shared<const Bytes>(data.begin(), data.end()));
}

void MulticastTransport::send(SharedBytes data) {
    if (!data || data->empty())
        return;
    const bool delta = isDeltaFrame(*data);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(sendLock_);
        if (!sendFD_.valid())
            return;
        if (pendingSendCount_ >= (delta ? maxPendingVideoSends : maxPendingTotalSends))
            return;
        ++pendingSendCount_;
        generation = sendGeneration_;
    }
    sendQueue_.post([weak = weak_from_this(), data = std::move(data), generation] {
        if (auto self = weak.lock())
            self->sendOnQueue(data, generation);
    });
}

void MulticastTransport::sendOnQueue(const SharedBytes& data, std::uint64_t generation) {
    int fd = -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::uint32_t messageID = 0;
    MulticastFec::ParityLayout layout;
    std::optional<protocol::MediaKey> key;
    const ByteView message(*data);
    const bool direct =
        runtime::startsWith(message, chunkMagic) || runtime::startsWith(message, fecMagic) ||
        (!runtime::startsWith(message, videoMagic) &&
         !runtime::startsWith(message, relayFrameMagic) && message.size() <= directSendLimit);
    {
        std::lock_guard lock(sendLock_);
        if (pendingSendCount_ > 0)
            --pendingSendCount_;
        if (generation != sendGeneration_ || !sendFD_.valid())
            return;
        // The socket stays open until this task ends: stop() closes it on this queue.
        fd = sendFD_.get();
        to.sin_addr.s_addr = sendAddr_;
        to.sin_port = htons(sendPort_);
        if (!direct)
            messageID = nextMessageID_++;
        layout = parityLayout_;
        key = sendKey_;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&to);
    if (direct) {
        if (sendto(fd, message.data(), message.size(), 0, address, sizeof to) < 0) {
            const int error = errno;
            DiagLog::log("組播發送失敗: errno=" + std::to_string(error) +
                         " size=" + std::to_string(message.size()));
        }
        return;
    }
    // Sent before the chunks and again after them: a receiver that loses one copy still proves
    // the message, at 48 bytes a copy. An untagged message (the cipher failed) is dropped by
    // the receivers holding the key, which is all that can be done with it.
    Bytes tagDatagram;
    if (key && message.size() <= MulticastFec::maxMessageSize) {
        if (const auto tag = protocol::MediaAuth::tagMessage(*key, messageID, message)) {
            tagDatagram = protocol::MediaAuth::packMessageTag(
                {messageID, static_cast<std::uint16_t>(MulticastFec::chunkCountFor(message.size())),
                 *tag});
        }
    }
    const auto sendTag = [&] {
        if (!tagDatagram.empty())
            (void)sendto(fd, tagDatagram.data(), tagDatagram.size(), 0, address, sizeof to);
    };
    sendTag();
    // Chunk and parity send errors are not reported: a lost datagram is what the parity is for,
    // and one log line per datagram of a keyframe would flood the log.
    MulticastFec::encode(
        messageID, message,
        [&](const MulticastFec::Datagram& datagram) {
            std::array<iovec, 2> parts{{
                {const_cast<std::uint8_t*>(datagram.header.data()), datagram.header.size()},
                {const_cast<std::uint8_t*>(datagram.payload.data()), datagram.payload.size()},
            }};
            msghdr header{};
            header.msg_name = const_cast<sockaddr*>(address);
            header.msg_namelen = sizeof to;
            header.msg_iov = parts.data();
            header.msg_iovlen = parts.size();
            (void)sendmsg(fd, &header, 0);
            if (datagram.pauseAfter)
                std::this_thread::sleep_for(paceDelay);
        },
        layout);
    sendTag();
}

void MulticastTransport::setMediaKey(std::optional<protocol::MediaKey> key) {
    {
        std::lock_guard lock(sendLock_);
        sendKey_ = key;
    }
    std::lock_guard lock(recvLock_);
    receiveKey_ = std::move(key);
    ++receiveKeyVersion_;
}

void MulticastTransport::setOnTagDrop(TagDropHandler handler) {
    std::lock_guard lock(recvLock_);
    onTagDrop_ = std::move(handler);
}

MulticastTransport::TagDropHandler MulticastTransport::tagDropHandler() const {
    std::lock_guard lock(recvLock_);
    return onTagDrop_;
}

void MulticastTransport::refreshReceiveKey(ChunkReassembler& reassembler,
                                           std::uint64_t& version) const {
    std::lock_guard lock(recvLock_);
    if (version == receiveKeyVersion_)
        return;
    version = receiveKeyVersion_;
    reassembler.setMediaKey(receiveKey_);
}

void MulticastTransport::setParityLayout(MulticastFec::ParityLayout layout) {
    std::lock_guard lock(sendLock_);
    parityLayout_ = layout;
}

MulticastFec::ParityLayout MulticastTransport::parityLayout() const {
    std::lock_guard lock(sendLock_);
    return parityLayout_;
}

void MulticastTransport::stopSender() {
    UniqueFd old;
    {
        std::lock_guard lock(sendLock_);
        ++sendGeneration_;
        pendingSendCount_ = 0;
        old = std::move(sendFD_);
    }
    closeOnQueue(sendQueue_, std::move(old));
}

void MulticastTransport::stop() {
    stopSender();
    stopReceiver();
}

int MulticastTransport::pendingSendCount() const {
    std::lock_guard lock(sendLock_);
    return pendingSendCount_;
}

bool MulticastTransport::isSending() const {
    std::lock_guard lock(sendLock_);
    return sendFD_.valid();
}

std::optional<UniqueFd> MulticastTransport::makeSender(const std::optional<std::string>& ifaceIP,
                                                       std::uint8_t ttl) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return std::nullopt;
    const unsigned char hops = ttl;
    const unsigned char loop = 1;
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    setFirstAcceptedBuffer(fd.get(), SO_SNDBUF, sendBufferSizes);
    const std::uint32_t local = resolveLANInterfaceAddr(ifaceIP);
    if (local != 0) {
        in_addr interface {};
        interface.s_addr = local;
        setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = local;
        // An address that is not this machine's cannot be sent from: say so now, instead of
        // sending from whatever interface the system picks.
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
            return std::nullopt;
    }
    return fd;
}

std::uint32_t MulticastTransport::resolveLANInterfaceAddr(
    const std::optional<std::string>& explicitIP) {
    if (explicitIP) {
        if (const auto addr = parseIPv4(trimmed(*explicitIP)))
            return *addr;
    }
    const auto candidates = platform::listLANInterfaceCandidates();
    if (!candidates)
        return 0;
    return selectBestLANInterfaceAddr(*candidates);
}

std::uint32_t MulticastTransport::selectBestLANInterfaceAddr(
    const std::vector<platform::LANInterfaceCandidate>& candidates) {
    return platform::selectBestLANInterfaceAddr(candidates);
}

// ---------------------------------------------------------------------------------------------
// Receiving

std::optional<UniqueFd> MulticastTransport::makeReceiver(
    const std::string& group, std::uint16_t port, const std::optional<std::string>& ifaceIP,
    const std::optional<std::string>& sourceIP) const {
    in_addr groupAddress{};
    if (inet_pton(AF_INET, group.c_str(), &groupAddress) != 1) {
        DiagLog::log("組播加入群組失敗 (" + group + ":" + std::to_string(port) +
                     "): errno=" + std::to_string(EINVAL));
        return std::nullopt;
    }
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return std::nullopt;
    // Several receivers on one machine (a student app and a probe) may share the port.
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setFirstAcceptedBuffer(fd.get(), SO_RCVBUF, receiveBufferSizes);
    // Bound to the group, not to every address: a unicast datagram to this machine's port is
    // not the teacher's stream and must never reach the reassembler.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = groupAddress;
    local.sin_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return std::nullopt;
    const std::uint32_t interfaceAddress = resolveLANInterfaceAddr(ifaceIP);
    in_addr source{};
    if (sourceIP && inet_pton(AF_INET, sourceIP->c_str(), &source) == 1) {
        ip_mreq_source membership{};
        membership.imr_multiaddr = groupAddress;
        membership.imr_interface.s_addr = interfaceAddress;
        membership.imr_sourceaddr = source;
        if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &membership,
                       sizeof membership) == 0)
            return fd;
    } else {
        ip_mreq membership{};
        membership.imr_multiaddr = groupAddress;
        membership.imr_interface.s_addr = interfaceAddress;
        if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) ==
            0)
            return fd;
    }
    const int error = errno;
    DiagLog::log("組播加入群組失敗 (" + group + ":" + std::to_string(port) +
                 "): errno=" + std::to_string(error));
    return std::nullopt;
}

void MulticastTransport::startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP,
                                       DataHandler onData, std::optional<std::string> sourceIP,
                                       LossHandler onLoss) {
    std::lock_guard lifecycle(lifecycleLock_);
    stop();
    auto socketFd = makeReceiver(group(), port, ifaceIP, sourceIP);
    if (!socketFd) {
        DiagLog::log("組播接收啟動失敗（埠 " + std::to_string(port) + "）");
        return;
    }
    // The write end is never written: closing it is the wake-up (the read end sees a hang-up),
    // so no write can raise SIGPIPE.
    std::array<int, 2> pipeEnds{};
    if (pipe2(pipeEnds.data(), O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    UniqueFd wakeRead(pipeEnds[0]);
    UniqueFd wakeWrite(pipeEnds[1]);

    std::lock_guard lock(recvLock_);
    auto context = std::make_shared<ReceiverContext>();
    context->generation = ++recvGeneration_;
    context->fd = std::move(*socketFd);
    context->wakeReadFD = std::move(wakeRead);
    recvContext_ = context;
    recvWakeWriteFD_ = std::move(wakeWrite);
    onData_ = std::move(onData);
    onLoss_ = std::move(onLoss);
    recvRunning_ = true;
    // The thread's first look at the running flag waits for recvLock_, so it starts only once
    // everything above is in place.
    context->thread = std::thread(&MulticastTransport::receiveLoop, weak_from_this(), context);
    // Named here as well as by the thread, so it carries its name from the moment we return.
    pthread_setname_np(context->thread.native_handle(),
                       std::string(receiveThreadName).substr(0, 15).c_str());
}

bool MulticastTransport::receiverCurrent(std::uint64_t generation) const {
    std::lock_guard lock(recvLock_);
    return recvRunning_ && recvGeneration_ == generation;
}

MulticastTransport::DataHandler MulticastTransport::handlerFor(std::uint64_t generation) const {
    std::lock_guard lock(recvLock_);
    if (!recvRunning_ || recvGeneration_ != generation)
        return nullptr;
    return onData_;
}

MulticastTransport::LossHandler MulticastTransport::lossHandlerFor(std::uint64_t generation) const {
    std::lock_guard lock(recvLock_);
    if (!recvRunning_ || recvGeneration_ != generation)
        return nullptr;
    return onLoss_;
}

bool MulticastTransport::isReceiving() const {
    std::lock_guard lock(recvLock_);
    return recvRunning_;
}

void MulticastTransport::receiveLoop(std::weak_ptr<MulticastTransport> weakSelf,
                                     std::shared_ptr<ReceiverContext> context) {
    runtime::setCurrentThreadName(std::string(receiveThreadName));
    std::vector<std::uint8_t> buffer(receiveBufferSize);
    ChunkReassembler reassembler;
    std::uint64_t keyVersion = 0;
    // Only this thread closes the descriptors (at the end), so it may use them without fdLock.
    const int fd = context->fd.get();
    const int wakeFd = context->wakeReadFD.get();
    for (;;) {
        {
            // Held only for the check: the transport must be free to go while we wait.
            const auto self = weakSelf.lock();
            if (!self || !self->receiverCurrent(context->generation))
                break;
            self->refreshReceiveKey(reassembler, keyVersion);
        }
        std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents != 0 || (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            break;
        if ((watched[0].revents & POLLIN) == 0)
            continue;
        const ssize_t received = recv(fd, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // An empty datagram is legal UDP that anyone on the network can send: it carries no
        // message and must not end the receiver. A shutdown by stop() is noticed at the top.
        if (received == 0)
            continue;
        context->datagrams.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t skippedBefore = reassembler.skippedMessages();
        const std::uint64_t repairedBefore = reassembler.repairedChunks();
        const std::uint64_t tagDropsBefore = reassembler.tagDrops();
        auto message =
            reassembler.handleDatagram(ByteView(buffer.data(), static_cast<std::size_t>(received)));
        if (const std::uint64_t dropped = reassembler.tagDrops() - tagDropsBefore; dropped > 0) {
            if (const auto self = weakSelf.lock();
                self && self->receiverCurrent(context->generation))
                if (auto onTagDrop = self->tagDropHandler())
                    onTagDrop(dropped);
        }
        context->repaired.fetch_add(reassembler.repairedChunks() - repairedBefore,
                                    std::memory_order_relaxed);
        if (!message)
            continue;
        const std::uint64_t lost = reassembler.skippedMessages() - skippedBefore;
        context->lost.fetch_add(lost, std::memory_order_relaxed);
        DataHandler handler;
        LossHandler lossHandler;
        if (const auto self = weakSelf.lock()) {
            handler = self->handlerFor(context->generation);
            if (lost > 0)
                lossHandler = self->lossHandlerFor(context->generation);
        }
        if (lossHandler)
            lossHandler(lost);
        if (handler)
            handler(std::move(*message));
    }
    context->closeDescriptors();
    context->signalDone();
}

void MulticastTransport::stopReceiver() {
    std::shared_ptr<ReceiverContext> context;
    UniqueFd wakeWrite;
    {
        std::lock_guard lock(recvLock_);
        recvRunning_ = false;
        onData_ = nullptr;
        onLoss_ = nullptr;
        context = std::move(recvContext_);
        wakeWrite = std::move(recvWakeWriteFD_);
    }
    if (context) {
        std::lock_guard lock(context->fdLock);
        if (!context->fdClosed)
            shutdown(context->fd.get(), SHUT_RDWR);
    }
    wakeWrite.reset();
    if (!context)
        return;
    std::thread thread = std::move(context->thread);
    if (!thread.joinable())
        return;
    // A callback may drop the last owner and so stop from the receive thread itself; and a
    // callback that blocks must not hang the caller: after the wait the thread is left to finish
    // on its own (it holds its context and only a weak reference to us).
    if (thread.get_id() != std::this_thread::get_id() && context->waitDone(stopWait)) {
        thread.join();
    } else {
        thread.detach();
    }
}

}  // namespace kalvora::distribution
