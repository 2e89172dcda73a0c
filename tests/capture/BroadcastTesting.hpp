#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/ScreenBroadcaster.hpp"
#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::testing {

using namespace std::chrono_literals;

// What a broadcaster sends, per tier, for the test thread to wait on.
class Packets {
  public:
    void add(protocol::StreamTier tier, const runtime::SharedBytes& packet) {
        std::lock_guard lock(mutex_);
        (tier == protocol::StreamTier::primary ? primary_ : secondary_).push_back(packet);
        changed_.notify_all();
    }
    bool waitFor(protocol::StreamTier tier, std::size_t count, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return list(tier).size() >= count; });
    }
    std::vector<runtime::SharedBytes> all(protocol::StreamTier tier) {
        std::lock_guard lock(mutex_);
        return list(tier);
    }

  private:
    std::vector<runtime::SharedBytes>& list(protocol::StreamTier tier) {
        return tier == protocol::StreamTier::primary ? primary_ : secondary_;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<runtime::SharedBytes> primary_;
    std::vector<runtime::SharedBytes> secondary_;
};

// Starts a broadcast for one unicast receiver and waits for the outcome: empty once capture runs,
// the error otherwise; none when neither came within 30 s.
inline std::optional<std::string> startAndWait(capture::ScreenBroadcaster& broadcaster) {
    auto result = std::make_shared<std::promise<std::string>>();
    broadcaster.start(
        1, false, [result] { result->set_value(""); },
        [result](const std::string& error) { result->set_value(error); });
    auto future = result->get_future();
    if (future.wait_for(30s) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

}  // namespace kalvora::testing
