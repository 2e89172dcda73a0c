// The teachers' view of this machine's screen: which links watch it, and the pictures that go
// to them.
#include <algorithm>

#include "node/StudentNode.hpp"
#include "protocol/RemoteInput.hpp"

namespace kalvora::node {

using protocol::CommandMessage;
using protocol::WatchMode;

void StudentNode::watchScreen(const std::shared_ptr<net::PeerConnection>& connection,
                              const CommandMessage& message) {
    const auto request = protocol::ScreenWatchRequest::decode(message.payload);
    if (!request) {
        print("refused watchScreen (unreadable request)");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(connection);
        // Only a link that counts as the teacher's may look at the screen.
        if (it == connections_.end() || !it->second.greeted)
            return;
        it->second.watch = request->mode;
        it->second.shownToClass = request->shownToClass;
    }
    applyWatch(request->keyframe);
}

void StudentNode::remoteInput(const std::shared_ptr<net::PeerConnection>& connection,
                              const CommandMessage& message) {
    const auto input = protocol::RemoteInput::decode(message.payload);
    if (!input) {
        print("refused remoteInput (unreadable)");
        return;
    }
    const double now = loop_.now();
    bool resumed = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(connection);
        if (it == connections_.end() || !it->second.greeted || it->second.watch != WatchMode::view) {
            print("refused remoteInput (this screen is not in that teacher's full view)");
            return;
        }
        resumed = now - it->second.lastInputAt > remoteInputPause;
        it->second.lastInputAt = now;
    }
    if (actions_->ownState().locked) {
        // Said once per stretch of input: the lock is the teacher's to lift first.
        if (resumed) {
            print("refused remoteInput (locked)");
            noteRefusal(protocol::CommandType::remoteInput, protocol::StudentState::Refusal::notAllowed,
                        teacherOf(message), connection);
        }
        return;
    }
    if (resumed)
        print("remote input from " + teacherOf(message));
    actions_->remoteInput(input->events);
}

void StudentNode::applyWatch(bool keyframe) {
    protocol::ScreenWatchRequest request{WatchMode::off, keyframe};
    {
        std::lock_guard lock(mutex_);
        for (const auto& [connection, peer] : connections_) {
            request.mode = std::max(request.mode, peer.watch);
            request.shownToClass = request.shownToClass || peer.shownToClass;
        }
    }
    actions_->watchScreen(request);
}

void StudentNode::sendScreen(const runtime::SharedBytes& message) {
    if (!message || message->size() <= protocol::StudentScreenPacket::headerSize)
        return;
    const bool keyframe = protocol::StudentScreenPacket::carriesKeyframe(*message);
    std::vector<std::shared_ptr<net::PeerConnection>> watchers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [connection, peer] : connections_)
            if (peer.watch != WatchMode::off)
                watchers.push_back(connection);
    }
    // Under the links' flow control: a link that cannot keep up drops deltas until the next
    // keyframe, which the console asks for when it sees the gap.
    for (const auto& connection : watchers)
        connection->sendPrepackedFrame(message, keyframe, true);
}

}  // namespace kalvora::node
