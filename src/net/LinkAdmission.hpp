#pragma once

#include <cstddef>
#include <cstdint>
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
// Thread safety: any thread. One mutex guards the counts; tokens may outlive the admission.
class LinkAdmission : public std::enable_shared_from_this<LinkAdmission> {
  public:
    // A class is at most 50 students; a relay node takes its teacher's two links and its
    // students', so a listener never needs more than a few dozen.
    static constexpr std::size_t defaultMaxLinks = 256;
    // The teacher opens a control and an audio link; a reconnect may briefly add a second pair.
    static constexpr std::size_t defaultMaxLinksPerAddress = 16;

    using Token = std::shared_ptr<void>;

    static std::shared_ptr<LinkAdmission> create(
        std::size_t maxLinks = defaultMaxLinks,
        std::size_t maxLinksPerAddress = defaultMaxLinksPerAddress);

    // A token while the limits allow another link from `address`; nothing when they do not.
    Token admit(const std::string& address);

    std::size_t linkCount() const;
    std::size_t linkCount(const std::string& address) const;
    // Links refused so far.
    std::uint64_t refusedCount() const;

  private:
    struct PassKey {};

  public:
    LinkAdmission(PassKey, std::size_t maxLinks, std::size_t maxLinksPerAddress);

  private:
    void release(const std::string& address);

    const std::size_t maxLinks_;
    const std::size_t maxLinksPerAddress_;
    mutable std::mutex mutex_;  // guards the three below
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> perAddress_;
    std::uint64_t refused_ = 0;
};

}  // namespace kalvora::net
