#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kalvora::net {

// Counts the links one listener holds, in total and per peer address, and refuses new ones past
// the limits: every link costs a descriptor and memory before its peer has proved anything, so
// one machine on the network must not be able to take them all. A link holds its place through
// the token it was given; the place is free again when the last copy of the token goes.
//
// The teacher always gets in: past the total limit a few more links are taken on probation; one
// that proves itself the teacher's (prove()) takes the place of the oldest link that has not,
// which is let go (its eviction action runs). A probation link that has not proved itself after
// probationSeconds gives its place to the next newcomer. The per-address limit holds throughout.
//
// Thread safety: any thread. One mutex guards the counts; tokens may outlive the admission.
class LinkAdmission : public std::enable_shared_from_this<LinkAdmission> {
  public:
    // A class is at most 50 students; a relay node takes its teacher's two links and its
    // students', so a listener never needs more than a few dozen.
    static constexpr std::size_t defaultMaxLinks = 256;
    // The teacher opens a control and an audio link; a reconnect may briefly add a second pair.
    static constexpr std::size_t defaultMaxLinksPerAddress = 16;
    // Links taken past the total limit, waiting to prove themselves.
    static constexpr std::size_t probationPlaces = 16;
    // A teacher proves its link within a round trip or two of its hello.
    static constexpr double probationSeconds = 2.0;

    using Token = std::shared_ptr<void>;
    using Clock = std::function<double()>;  // monotonic seconds

    static std::shared_ptr<LinkAdmission> create(
        std::size_t maxLinks = defaultMaxLinks,
        std::size_t maxLinksPerAddress = defaultMaxLinksPerAddress, Clock clock = {});

    // A token while the limits allow another link from `address`; nothing when they do not.
    Token admit(const std::string& address);

    // What letting the link of `token` go means (closing it). Any thread; once.
    static void setEvictAction(const Token& token, std::function<void()> evict);
    // The link of `token` is the teacher's: it is never let go for another, and if it came in
    // on probation the oldest link that has not proved itself is let go for it.
    static void prove(const Token& token);

    std::size_t linkCount() const;
    std::size_t linkCount(const std::string& address) const;
    // Links refused so far, and links let go for a teacher's.
    std::uint64_t refusedCount() const;
    std::uint64_t evictedCount() const;

  private:
    struct PassKey {};
    struct Place;

  public:
    LinkAdmission(PassKey, std::size_t maxLinks, std::size_t maxLinksPerAddress, Clock clock);

  private:
    struct Entry {
        std::string address;
        double admittedAt = 0;
        bool proven = false;
        bool probation = false;
        std::function<void()> evict;
    };
    void release(std::uint64_t serial);
    void proveSerial(std::uint64_t serial);
    void setEvict(std::uint64_t serial, std::function<void()> evict);

    const std::size_t maxLinks_;
    const std::size_t maxLinksPerAddress_;
    const Clock clock_;
    mutable std::mutex mutex_;                // guards everything below
    std::map<std::uint64_t, Entry> entries_;  // by serial: oldest first
    std::uint64_t nextSerial_ = 1;
    std::size_t regular_ = 0;    // places inside the total limit
    std::size_t probation_ = 0;  // places past it
    std::map<std::string, std::size_t> perAddress_;
    std::uint64_t refused_ = 0;
    std::uint64_t evicted_ = 0;
};

}  // namespace kalvora::net
