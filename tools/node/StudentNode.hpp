#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/PeerAdvertiser.hpp"
#include "net/PeerConnection.hpp"
#include "runtime/Executor.hpp"

namespace kalvora::node {

// One test machine of the class: it advertises itself, accepts the teacher's connection, answers
// the handshake and pings, and prints every command it receives. It never executes shutdown,
// restart, wipe or password commands: it is a stand-in for a student machine, not one.
class StudentNode : public std::enable_shared_from_this<StudentNode> {
public:
    struct Options {
        std::string name;
        protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
        std::optional<std::uint16_t> port = net::PeerTransport::defaultPort;
    };
    using Output = std::function<void(const std::string& line)>;

    static constexpr std::string_view wipeReply = "測試節點：未刪除任何檔案（kalvora-node 不執行清空指令）";

    static std::shared_ptr<StudentNode> create(Options options, runtime::Executor queue, Output output);
    ~StudentNode();

    // Starts listening and advertising; false (with a printed reason) when the listener fails.
    bool start();
    void stop();
    const std::string& name() const { return options_.name; }
    const std::string& nodeID() const { return nodeID_; }
    std::optional<std::uint16_t> port() const;

private:
    StudentNode(Options options, runtime::Executor queue, Output output);
    void accept(net::AcceptedConnection connection);
    void handle(const std::shared_ptr<net::PeerConnection>& connection, const protocol::CommandMessage& message);
    void print(const std::string& text) const;

    const Options options_;
    const std::string nodeID_;
    const runtime::Executor queue_;
    const Output output_;
    std::shared_ptr<net::PeerAdvertiser> advertiser_;
    std::mutex mutex_;  // guards connections_
    std::set<std::shared_ptr<net::PeerConnection>> connections_;
};

}  // namespace kalvora::node
